import { useCallback, useLayoutEffect, useRef, useState, type ButtonHTMLAttributes, type KeyboardEvent, type MouseEvent } from "react";

// A control that starts or stops a run (teleoperation, a model, a robot host). A Stop always wins:
// - a press on Stop (a click, a tap, Enter or Space, an assistive tool's or a script's click) is
//   taken at once, whatever the time since the Start, unless it provably was not aimed at the
//   Stop: a pointer press that began before the Stop showed on a face other than the run's
//   pending start (the user aimed at what the control was; a press on the pending start is
//   aimed at the run), or the platform's own second or later click of a multi-click (`detail`
//   above 1). A
//   refused press says why, next to the control, until the next press or change;
// - a press while the control's start is pending stops the run as soon as the start has
//   answered ("Stopping…"), or at once when the start is one the page did not make (the run
//   exists already); a start that did not start leaves nothing to stop;
// - a Start that took the place of a Stop takes no press for a moment after it showed, wherever
//   the pointer is and whatever the device: a user who pressed twice on Stop meant to stop. A
//   Start also takes no second click of a multi-click, no press that began before it showed and
//   no held key's repeats;
// - while a stop is pending the control takes nothing more.
// Every press the control decides on (taken or refused) is told on the control as a `run-press`
// event, so that whatever watches the page knows the press arrived. Nothing here waits on a
// timer: the decisions come from the order of the input events, the control's own changes and
// the time since a Start showed, read on the page's clock.

export type RunFace = "start" | "stop";

export interface RunControlOptions {
  // What the control does and shows now; a change of face is a change of label.
  face: RunFace;
  // A start or a stop started elsewhere is in flight.
  pending?: RunFace | false;
  // The control cannot act now and is shown disabled.
  blocked?: boolean;
  // The actions; the control stays pending until what each returns settles. A start that
  // settles with false did not start a run.
  onStart: () => unknown;
  onStop: () => unknown;
  // The clock the moments are read on.
  now?: () => number;
  // Which run the control starts and stops (a robot's teleoperation, its model, its host): the
  // moments follow the run, not the control shown for it, so that a control mounted again (the
  // page left and opened again, a panel shown anew) or one that moved to another robot's run
  // holds what that run's control held.
  run?: string;
}

// The class of a run control's button: what it shows inside takes no pointer events, so that every
// press lands on the button itself. A press on an icon or a spinner that the control swaps out
// before the release would otherwise give no click at all, and no word of why.
export const RUN_BUTTON = "[&_*]:pointer-events-none";

// How long a Start that took the place of a Stop takes nothing: longer than the slowest double
// click a platform lets a user set, and than two taps on a touch screen.
export const START_HOLD_MS = 1000;

type Handlers = Required<Pick<ButtonHTMLAttributes<HTMLButtonElement>, "onPointerDown" | "onKeyDown" | "onClick">>;

export interface RunPressDetail {
  taken: boolean;
  // The face the press met.
  face: string;
  // Why a press was refused.
  why?: string;
}

export interface RunControl {
  // An action of this control, or one started elsewhere, is in flight.
  pending: boolean;
  // A stop is wanted or in flight: the control says "Stopping…".
  stopping: boolean;
  // Why the last press on Stop was refused, while it is the last thing that happened.
  refusal: string | null;
  handlers: Handlers & { "aria-disabled": boolean; "data-run-face": string };
}

export const REFUSED_DOUBLE = "Not stopped: that was the second click of a double click. Press Stop again to stop.";
export const REFUSED_EARLY = "Not stopped: that press began before Stop showed. Press Stop again to stop.";

const ACTIVATING_KEYS = new Set(["Enter", " ", "Spacebar"]);

// What a run's control showed last, whether a Stop showed since the last Start did, and when the
// Start that followed it showed.
interface RunMoments {
  shown: string | null;
  stopShown: boolean;
  startHeldFrom: number;
}

const freshMoments = (): RunMoments => ({ shown: null, stopShown: false, startHeldFrom: Number.NEGATIVE_INFINITY });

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

function tell(target: EventTarget, detail: RunPressDetail): void {
  target.dispatchEvent(new CustomEvent<RunPressDetail>("run-press", { bubbles: true, detail }));
}

export function useRunControl({ face, pending = false, blocked = false, onStart, onStop, now = () => performance.now(), run }: RunControlOptions): RunControl {
  // The action of this control in flight, and whether a stop waits for its start to answer.
  const [own, setOwn] = useState<RunFace | null>(null);
  const [stopWanted, setStopWanted] = useState(false);
  const [refusal, setRefusal] = useState<string | null>(null);
  const inFlight = useRef<RunFace | null>(null);
  const wanted = useRef(false);
  const isPending = pending !== false || own !== null || stopWanted;
  const stopping = stopWanted || own === "stop" || (own === null && pending === "stop");
  const shown = stopping ? "stopping" : isPending ? "pending" : blocked ? "blocked" : face;

  // Counts the changes of what the control shows; a press remembers the count it began at.
  // Layout effects run when the change is committed, before the next input event is handled.
  const phase = useRef(0);
  const clock = useRef(now);
  clock.current = now;
  const ownMoments = useRef<RunMoments>(freshMoments());
  const moments = useRef(ownMoments.current);
  moments.current = run === undefined ? ownMoments.current : momentsOf(run);
  useLayoutEffect(() => {
    const at = clock.current();
    phase.current += 1;
    setRefusal(null);
    const seen = moments.current;
    // A control mounted again on its run's face changed nothing for the run.
    if (seen.shown === shown) return;
    seen.shown = shown;
    if (shown === "stop" || shown === "stopping") seen.stopShown = true;
    if (shown === "start" && seen.stopShown) {
      seen.stopShown = false;
      seen.startHeldFrom = at;
    }
  }, [shown, run]);
  // The count the pointer's press in progress began at.
  const pointerPress = useRef<number | null>(null);
  // Whether that press began on a start still pending: aimed at the run, so it stops it.
  const pressOnPendingStart = useRef(false);

  const actions = useRef({ onStart, onStop });
  actions.current = { onStart, onStop };
  const current = useRef({ pending, blocked, shown, face });
  current.current = { pending, blocked, shown, face };

  // Runs one action of the control; a stop wanted during a start follows once it answers.
  const take = useCallback((which: RunFace) => {
    inFlight.current = which;
    setOwn(which);
    const settle = (outcome: unknown) => {
      inFlight.current = null;
      setOwn(null);
      if (which === "start" && wanted.current) {
        wanted.current = false;
        setStopWanted(false);
        if (outcome !== false) take("stop");
      }
    };
    let result: unknown;
    try {
      result = which === "start" ? actions.current.onStart() : actions.current.onStop();
    } catch (error) {
      settle(false);
      throw error;
    }
    Promise.resolve(result).then(settle, () => settle(false));
  }, []);

  const onPointerDown = useCallback(() => {
    pointerPress.current = phase.current;
    const { pending: elsewhere } = current.current;
    pressOnPendingStart.current = inFlight.current === "start" || (inFlight.current === null && elsewhere === "start");
  }, []);

  const onKeyDown = useCallback((event: KeyboardEvent<HTMLButtonElement>) => {
    if (!ACTIVATING_KEYS.has(event.key) || !event.repeat) return;
    // A held key's repeats are the press that began before: a held Enter would click again with
    // every repeat.
    event.preventDefault();
    const showing = current.current.shown;
    if (showing === "stop") setRefusal(REFUSED_EARLY);
    tell(event.currentTarget, { taken: false, face: showing, why: "repeat" });
  }, []);

  const onClick = useCallback(
    (event: MouseEvent<HTMLButtonElement>) => {
      // A pointer's click counts its presses (`detail` 1 and up); a key's and an assistive tool's
      // carry none, and no pointer press is theirs.
      const began = event.detail > 0 ? pointerPress.current : null;
      const onPendingStart = began !== null && pressOnPendingStart.current;
      pointerPress.current = null;
      pressOnPendingStart.current = false;
      const { pending: elsewhere, blocked: cannot, shown: showing } = current.current;
      const target = event.currentTarget;
      const refuse = (why: string, words?: string) => {
        event.preventDefault();
        if (words) setRefusal(words);
        tell(target, { taken: false, face: showing, why });
      };
      if (showing === "stopping" || inFlight.current === "stop" || (inFlight.current === null && elsewhere === "stop")) return refuse("stopping");
      if (event.detail > 1) return refuse("double", showing === "stop" ? REFUSED_DOUBLE : undefined);
      // A press that began on the run's pending start and ends on its Stop is a Stop: the user
      // pressed the run while it said it was starting.
      if (began !== null && began !== phase.current && !(onPendingStart && showing === "stop"))
        return refuse("began before", showing === "stop" ? REFUSED_EARLY : undefined);
      if (inFlight.current === "start" || (inFlight.current === null && elsewhere === "start")) {
        // The control's start is pending: the run stops as soon as it has started.
        setRefusal(null);
        tell(target, { taken: true, face: showing });
        if (inFlight.current === "start") {
          wanted.current = true;
          setStopWanted(true);
        } else {
          take("stop");
        }
        return undefined;
      }
      if (cannot) return refuse("blocked");
      if (showing === "start" && clock.current() - moments.current.startHeldFrom < START_HOLD_MS) return refuse("held");
      setRefusal(null);
      tell(target, { taken: true, face: showing });
      take(showing === "stop" ? "stop" : "start");
      return undefined;
    },
    [take],
  );

  return {
    pending: isPending,
    stopping,
    refusal,
    handlers: { onPointerDown, onKeyDown, onClick, "aria-disabled": isPending || blocked, "data-run-face": shown },
  };
}

// Why the control's last press on Stop was refused, in words next to it.
export function RunRefusal({ control, className = "" }: { control: RunControl; className?: string }) {
  if (!control.refusal) return null;
  return (
    <p role="status" data-run-refusal className={`text-sm font-medium text-amber-300 ${className}`}>
      {control.refusal}
    </p>
  );
}
