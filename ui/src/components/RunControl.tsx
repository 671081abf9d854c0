import { useCallback, useLayoutEffect, useRef, useState, type ButtonHTMLAttributes, type KeyboardEvent, type MouseEvent } from "react";

// A control that starts or stops a run (teleoperation, a model, a robot host) takes one action
// per deliberate press:
// - while an action is pending it takes none;
// - the second and later clicks of a multi-click (the platform's own double and triple click,
//   `detail` above 1) take none, however fast the action finished in between;
// - a press that began before the control changed what it shows (its label, or pending) takes
//   none when it is released: the user aimed at what the control was, not at what it became;
// - a held key's repeats take none, and a key pressed within a moment after the label changed
//   takes none (a key has no double press of its own: Enter pressed twice on Stop would start
//   again as soon as the stop had answered).
// Nothing here waits on a timer: the pointer's decisions come from the order of the input events
// and the control's own changes; the key's moment is the time between the change and the press.

export interface RunControlOptions {
  // What the control does and shows now (such as "start" or "stop"); a change of face is a
  // change of label.
  face: string;
  // An action started elsewhere is in flight.
  pending?: boolean;
  // The control cannot act now and is shown disabled.
  blocked?: boolean;
  // The action; the control stays pending until what it returns settles.
  onAction: () => unknown;
  // The clock of the key's moment.
  now?: () => number;
}

// As long as a platform's usual double-click time: a second key press this soon after the change
// is taken for the first one's double.
export const KEY_SETTLE_MS = 500;

type Handlers = Required<Pick<ButtonHTMLAttributes<HTMLButtonElement>, "onPointerDown" | "onKeyDown" | "onClick">>;

export interface RunControl {
  // An action of this control, or one started elsewhere, is in flight.
  pending: boolean;
  handlers: Handlers & { "aria-disabled": boolean; "data-run-face": string };
}

const REFUSED = -1;
const ACTIVATING_KEYS = new Set(["Enter", " ", "Spacebar"]);

export function useRunControl({ face, pending = false, blocked = false, onAction, now = () => performance.now() }: RunControlOptions): RunControl {
  const [own, setOwn] = useState(false);
  const inFlight = useRef(false);
  const isPending = pending || own;
  const shown = isPending ? "pending" : blocked ? "blocked" : face;

  // Counts the changes of what the control shows; a press remembers the count it began at.
  // Layout effects run when the change is committed, before the next input event is handled.
  const phase = useRef(0);
  const changedAt = useRef(Number.NEGATIVE_INFINITY);
  const clock = useRef(now);
  clock.current = now;
  useLayoutEffect(() => {
    phase.current += 1;
    changedAt.current = clock.current();
  }, [shown]);
  // The count the press in progress began at; REFUSED for a key pressed too soon.
  const press = useRef<number | null>(null);

  const action = useRef(onAction);
  action.current = onAction;
  const refused = useRef({ isPending, blocked });
  refused.current = { isPending, blocked };

  const onPointerDown = useCallback(() => {
    press.current = phase.current;
  }, []);

  const onKeyDown = useCallback((event: KeyboardEvent<HTMLButtonElement>) => {
    if (!ACTIVATING_KEYS.has(event.key)) return;
    if (event.repeat || clock.current() - changedAt.current < KEY_SETTLE_MS) {
      // A held Enter would click again with every repeat.
      event.preventDefault();
      press.current = REFUSED;
      return;
    }
    press.current = phase.current;
  }, []);

  const onClick = useCallback((event: MouseEvent<HTMLButtonElement>) => {
    const began = press.current;
    press.current = null;
    const stale = began !== null && began !== phase.current;
    if (inFlight.current || refused.current.isPending || refused.current.blocked || event.detail > 1 || stale) {
      event.preventDefault();
      return;
    }
    inFlight.current = true;
    setOwn(true);
    const settle = () => {
      inFlight.current = false;
      setOwn(false);
    };
    let result: unknown;
    try {
      result = action.current();
    } catch (error) {
      settle();
      throw error;
    }
    void Promise.resolve(result).finally(settle);
  }, []);

  return { pending: isPending, handlers: { onPointerDown, onKeyDown, onClick, "aria-disabled": isPending || blocked, "data-run-face": shown } };
}
