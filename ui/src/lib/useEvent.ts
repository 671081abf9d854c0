import { useEffect, useRef, useState } from "react";
import { listen, type EventHandler } from "./bridge";

// Registers for the named events while the component is mounted. A registration that completes
// after the component went away is undone at once, so no handler is left behind. Answers whether
// the registration is in place (or none is wanted): a run whose progress comes as these events
// starts only then, or its first events would reach no one.
export function useCoreEvent<T = unknown>(event: string, handler: EventHandler<T>, enabled = true): boolean {
  const latest = useRef(handler);
  latest.current = handler;
  const [listening, setListening] = useState(false);
  useEffect(() => {
    if (!enabled) return;
    let mounted = true;
    let unlisten: (() => void) | undefined;
    listen<T>(event, (e) => latest.current(e)).then(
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
