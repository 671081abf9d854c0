import { useEffect, useRef, useState } from "react";
import type { EventHandler } from "./bridge";
import { listenEvent, type CoreEvents, type EventName } from "./events";

// Registers for the named events while the component is mounted. A registration that completes
// after the component went away is undone at once, so no handler is left behind. Answers whether
// the registration is in place (or none is wanted): a run whose progress comes as these events
// starts only then, or its first events would reach no one.
export function useCoreEvent<E extends EventName>(event: E, handler: EventHandler<CoreEvents[E]>, enabled = true): boolean {
  const latest = useRef(handler);
  latest.current = handler;
  const [listening, setListening] = useState(false);
  useEffect(() => {
    if (!enabled) return;
    let mounted = true;
    let unlisten: (() => void) | undefined;
    listenEvent(event, (e) => latest.current(e)).then(
      (stop) => {
        if (!mounted) {
          stop();
          return;
        }
        unlisten = stop;
        setListening(true);
      },
      (error) => console.error(`Failed to listen to ${event}:`, error),
    );
    return () => {
      mounted = false;
      unlisten?.();
      setListening(false);
    };
  }, [event, enabled]);
  return listening || !enabled;
}
