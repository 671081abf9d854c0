import { useCallback, useLayoutEffect, useRef, useState, type ButtonHTMLAttributes, type KeyboardEvent, type MouseEvent } from "react";

// A control that starts or stops a run (teleoperation, a model, a robot host) takes one action
// per deliberate press:
// - while an action is pending it takes none;
// - a Start that took the place of a Stop takes no click, tap or key for a moment after it
//   showed, wherever the pointer is and whatever the device: a user who clicked twice on Stop,
//   near one spot or not, close enough for the platform to count a double or not, meant to stop;
// - a Stop takes a press at once, apart from one that comes so soon after its Start was taken
//   that it is that click's double: a robot that starts at once must not be stopped by the
//   second half of a double click on Start;
// - the second and later clicks of a multi-click (the platform's own double and triple click,
//   `detail` above 1) take none, however fast the action finished in between;
// - a press that began before the control changed what it shows (its label, or pending) takes
//   none when it is released: the user aimed at what the control was, not at what it became;
//   a click that carries no pointer press of its own (a key's, an assistive tool's, a script's)
//   is judged by its own key press or by none, never by a pointer press whose click the engine
//   dropped;
// - a held key's repeats take none, and a key pressed within a moment after the label changed
//   takes none (a key has no double press of its own: Enter pressed twice on Stop would start
//   again as soon as the stop had answered).
// Nothing here waits on a timer: the decisions come from the order of the input events, the
// control's own changes and the time between a change and the press, read on the page's clock.

export interface RunControlOptions {
  // What the control does and shows now; a change of face is a change of label.
  face: "start" | "stop";
  // An action started elsewhere is in flight.
  pending?: boolean;
  // The control cannot act now and is shown disabled.
  blocked?: boolean;
  // The action; the control stays pending until what it returns settles.
  onAction: () => unknown;
  // The clock the moments are read on.
  now?: () => number;
  // Which run the control starts and stops (a robot's teleoperation, its model, its host): the
  // moments follow the run, not the control shown for it, so that a control mounted again (the
  // page left and opened again, a panel shown anew) or one that moved to another robot's run
  // holds what that run's control held.
  run?: string;
}

// As long as a platform's usual double-click time: a second key press this soon after the change
// is taken for the first one's double.
export const KEY_SETTLE_MS = 500;
// How long a Start that took the place of a Stop takes nothing: longer than the slowest double
// click a platform lets a user set, and than two taps on a touch screen.
export const START_HOLD_MS = 1000;
// How soon after a Start was taken a click on its Stop is that click's double. A deliberate Stop
// comes later than this; one that comes sooner is taken once the user clicks again.
export const DOUBLE_PRESS_MS = 600;

type Handlers = Required<Pick<ButtonHTMLAttributes<HTMLButtonElement>, "onPointerDown" | "onKeyDown" | "onClick">>;

export interface RunControl {
  // An action of this control, or one started elsewhere, is in flight.
  pending: boolean;
  handlers: Handlers & { "aria-disabled": boolean; "data-run-face": string };
}

const REFUSED = -1;
const ACTIVATING_KEYS = new Set(["Enter", " ", "Spacebar"]);

// What a run's control showed last, whether a Stop showed since the last Start did, when the Start
// that followed it showed, and when the last Start was taken.
interface RunMoments {
  shown: string | null;
  stopShown: boolean;
  startHeldFrom: number;
  startTakenAt: number;
}

const freshMoments = (): RunMoments => ({ shown: null, stopShown: false, startHeldFrom: Number.NEGATIVE_INFINITY, startTakenAt: Number.NEGATIVE_INFINITY });

// The moments of each named run for as long as the page lives: a few numbers per run.
const runMoments = new Map<string, RunMoments>();

// A new page forgets every run's moments; the unit tests' pages share one module.
export function forgetRunMoments(): void {
  runMoments.clear();
}

function momentsOf(run: string): RunMoments {
  let moments = runMoments.get(run);
  if (!moments) {
    moments = freshMoments();
    runMoments.set(run, moments);
  }
  return moments;
}

export function useRunControl({ face, pending = false, blocked = false, onAction, now = () => performance.now(), run }: RunControlOptions): RunControl {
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
  const ownMoments = useRef<RunMoments>(freshMoments());
  const moments = useRef(ownMoments.current);
  moments.current = run === undefined ? ownMoments.current : momentsOf(run);
  useLayoutEffect(() => {
    const at = clock.current();
    phase.current += 1;
    changedAt.current = at;
    const seen = moments.current;
    // A control mounted again on its run's face changed nothing for the run.
    if (seen.shown === shown) return;
    seen.shown = shown;
    if (shown === "stop") seen.stopShown = true;
    if (shown === "start" && seen.stopShown) {
      seen.stopShown = false;
      seen.startHeldFrom = at;
    }
  }, [shown, run]);
  // The count the pointer's press in progress began at, and the key's (REFUSED for a key pressed
  // too soon).
  const pointerPress = useRef<number | null>(null);
  const keyPress = useRef<number | null>(null);

  const action = useRef(onAction);
  action.current = onAction;
  const current = useRef({ isPending, blocked, shown });
  current.current = { isPending, blocked, shown };

  // Whether the face shown now takes an activation at this moment.
  const heldNow = useCallback(() => {
    const at = clock.current();
    const { shown: showing } = current.current;
    if (showing === "start") return at - moments.current.startHeldFrom < START_HOLD_MS;
    if (showing === "stop") return at - moments.current.startTakenAt < DOUBLE_PRESS_MS;
    return false;
  }, []);

  const onPointerDown = useCallback(() => {
    pointerPress.current = phase.current;
  }, []);

  const onKeyDown = useCallback(
    (event: KeyboardEvent<HTMLButtonElement>) => {
      if (!ACTIVATING_KEYS.has(event.key)) return;
      if (event.repeat || clock.current() - changedAt.current < KEY_SETTLE_MS || heldNow()) {
        // A held Enter would click again with every repeat.
        event.preventDefault();
        keyPress.current = REFUSED;
        return;
      }
      keyPress.current = phase.current;
    },
    [heldNow],
  );

  const onClick = useCallback(
    (event: MouseEvent<HTMLButtonElement>) => {
      // A pointer's click counts its presses (`detail` 1 and up); a key's and an assistive tool's
      // carry none.
      const began = event.detail > 0 ? pointerPress.current : keyPress.current;
      pointerPress.current = null;
      keyPress.current = null;
      const stale = began !== null && began !== phase.current;
      const { isPending: waiting, blocked: cannot, shown: showing } = current.current;
      if (inFlight.current || waiting || cannot || event.detail > 1 || stale || heldNow()) {
        event.preventDefault();
        return;
      }
      if (showing === "start") moments.current.startTakenAt = clock.current();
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
    },
    [heldNow],
  );

  return { pending: isPending, handlers: { onPointerDown, onKeyDown, onClick, "aria-disabled": isPending || blocked, "data-run-face": shown } };
}
