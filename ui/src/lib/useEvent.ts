import { useEffect, useRef } from "react";
import { listen, type EventHandler } from "./bridge";

// Registers for the named events while the component is mounted. A registration that completes
// after the component went away is undone at once, so no handler is left behind.
export function useCoreEvent<T = unknown>(event: string, handler: EventHandler<T>, enabled = true): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!enabled) return;
    let mounted = true;
    let unlisten: (() => void) | undefined;
    listen<T>(event, (e) => latest.current(e)).then(
      (stop) => {
        if (mounted) unlisten = stop;
        else stop();
      },
      (error) => console.error(`Failed to listen to ${event}:`, error),
    );
    return () => {
      mounted = false;
      unlisten?.();
    };
  }, [event, enabled]);
}
