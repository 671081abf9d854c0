import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState, type ButtonHTMLAttributes, type KeyboardEvent, type MouseEvent } from "react";

// A control that starts or stops a run (teleoperation, a model, a robot host). A Stop always wins:
// - a press on Stop (a click, a tap, Enter or Space, an assistive tool's or a script's click) is
//   taken at once, whatever the time since the Start, unless it provably was not aimed at the
//   Stop: a pointer press that began before the Stop showed on a face other than the run's
//   pending start (the user aimed at what the control was; a press on the pending start is
//   aimed at the run), or the platform's own second or later click of a multi-click (`detail`
//   above 1). Space, which clicks only when it comes up, stops as it goes down. A refused
//   press says why, next to the control, until the next press or change;
// - a press while the control's start is pending, or while it still shows a start that has
//   just settled, sends the stop to the core as soon as the
//   start's call has gone to it (at once, as a rule), without waiting for the start's answer:
//   the core takes a run's calls in the order they came, so the stop ends what the start
//   started, and a page loaded anew meanwhile loses nothing. The control says "Stopping…" until
//   the stop has answered. A start made elsewhere (the run exists already) is stopped at once;
//   a start whose call never went out leaves nothing to stop;
// - a Start that took the place of a Stop takes no press for a moment after it showed, wherever
//   the pointer is and whatever the device: a user who pressed twice on Stop meant to stop. A
//   Start also takes no second click of a multi-click, no press or key that began before it
//   showed and no held key's repeats;
// - while a stop is pending the control takes nothing more, and says the Stop was sent.
// The actions in flight belong to the run, like its moments: a control of the run shown anew
// meanwhile (the page left and opened again, a panel that mounts again) shows them.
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
  // settles with false did not start a run. A start calls `sent` once its call has gone to the
  // core (a Stop pressed before then goes right after it); one that never calls it is taken to
  // have sent its call when it settles.
  onStart: (sent: () => void) => unknown;
  onStop: () => unknown;
  // The clock the moments are read on.
  now?: () => number;
  // Which run the control starts and stops (a robot's teleoperation, its model, its host): the
  // moments follow the run, not the control shown for it, so that a control mounted again (the
  // page left and opened again, a panel shown anew) or one that moved to another robot's run
  // holds what that run's control held.
  run?: string;
}

// The class of a run control's button: a layer of the button's own lies over all it shows, and what
// it shows takes no pointer events, so that every press lands on the button itself. A press on
// an icon, a spinner or words that the control swaps out before the release (a Stop that showed
// while the pointer was down on "Starting...") would otherwise give no click at all, and no word
// of why; and a finger that drifts on the button never turns its tap into a scroll.
export const RUN_BUTTON = "relative touch-none [&_*]:pointer-events-none after:absolute after:inset-0 after:content-['']";

// How long a Start that took the place of a Stop takes nothing: longer than the slowest double
// click a platform lets a user set, and than two taps on a touch screen.
export const START_HOLD_MS = 1000;

type Handlers = Required<Pick<ButtonHTMLAttributes<HTMLButtonElement>, "onPointerDown" | "onKeyDown" | "onKeyUp" | "onClick">>;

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
  handlers: Handlers & { "aria-disabled": boolean; "aria-busy": boolean; "data-run-face": string };
}

export const REFUSED_DOUBLE = "Not stopped: that was the second click of a double click. Press Stop again to stop.";
export const REFUSED_EARLY = "Not stopped: that press began before Stop showed. Press Stop again to stop.";
export const REFUSED_STOPPING = "Already stopping: the Stop was sent.";

const ACTIVATING_KEYS = new Set(["Enter", " ", "Spacebar"]);

// What a run's control showed last, whether a Stop showed since the last Start did, and when the
// Start that followed it showed; and the control's own actions in flight for the run.
interface RunMoments {
  shown: string | null;
  stopShown: boolean;
  startHeldFrom: number;
  // A start of a control of the run is in flight, and its call has gone to the core.
  starting: boolean;
  startSent: boolean;
  // A stop was pressed during that start before its call went out: it goes right after.
  stopWanted: boolean;
  // Stops of a control of the run in flight.
  stops: number;
  // The controls of the run shown now, told of each change of what is in flight, and the count
  // of those changes.
  watchers: Set<() => void>;
  changes: number;
}

const freshMoments = (): RunMoments => ({
  shown: null,
  stopShown: false,
  startHeldFrom: Number.NEGATIVE_INFINITY,
  starting: false,
  startSent: false,
  stopWanted: false,
  stops: 0,
  watchers: new Set(),
  changes: 0,
});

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

function changed(moments: RunMoments): void {
  moments.changes += 1;
  moments.watchers.forEach((watch) => watch());
}

function tell(target: EventTarget, detail: RunPressDetail): void {
  target.dispatchEvent(new CustomEvent<RunPressDetail>("run-press", { bubbles: true, detail }));
}

export function useRunControl({ face, pending = false, blocked = false, onStart, onStop, now = () => performance.now(), run }: RunControlOptions): RunControl {
  const [refusal, setRefusal] = useState<string | null>(null);
  const ownMoments = useRef<RunMoments>(freshMoments());
  const moments = useRef(ownMoments.current);
  moments.current = run === undefined ? ownMoments.current : momentsOf(run);
  const of = moments.current;
  // Shown anew whenever what is in flight for the run changes, whichever control changed it.
  const [, redraw] = useReducer((count: number) => count + 1, 0);
  const drawnAt = of.changes;
  useEffect(() => {
    of.watchers.add(redraw);
    // A change between this drawing and the watch.
    if (of.changes !== drawnAt) redraw();
    return () => void of.watchers.delete(redraw);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the watch is kept per run, not per drawing
  }, [of]);
  const ownStart = of.starting;
  const isPending = pending !== false || ownStart || of.stops > 0 || of.stopWanted;
  const stopping = of.stopWanted || of.stops > 0 || pending === "stop";
  const shown = stopping ? "stopping" : isPending ? "pending" : blocked ? "blocked" : face;

  // Counts the changes of what the control shows; a press remembers the count it began at.
  // Layout effects run when the change is committed, before the next input event is handled.
  const phase = useRef(0);
  const clock = useRef(now);
  clock.current = now;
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

  // Runs one action of the control for the run; a stop pressed during a start goes once the
  // start's call has gone out, or once the start has answered when it never said so.
  const take = useCallback((which: RunFace) => {
    const seen = moments.current;
    const { onStart: start, onStop: stop } = actions.current;
    const perform = (action: RunFace) => {
      if (action === "start") {
        seen.starting = true;
        seen.startSent = false;
      } else {
        seen.stops += 1;
      }
      changed(seen);
      const stopNow = () => {
        seen.stopWanted = false;
        perform("stop");
      };
      const sent = () => {
        if (action !== "start" || !seen.starting || seen.startSent) return;
        seen.startSent = true;
        if (seen.stopWanted) stopNow();
        else changed(seen);
      };
      const settle = (outcome: unknown) => {
        if (action === "stop") {
          seen.stops -= 1;
          return changed(seen);
        }
        seen.starting = false;
        seen.startSent = false;
        // A start that did not start leaves nothing to stop.
        if (seen.stopWanted && outcome !== false) return stopNow();
        seen.stopWanted = false;
        return changed(seen);
      };
      let result: unknown;
      try {
        result = action === "start" ? start(sent) : stop();
      } catch (error) {
        settle(false);
        throw error;
      }
      Promise.resolve(result).then(settle, () => settle(false));
    };
    perform(which);
  }, []);

  const onPointerDown = useCallback(() => {
    pointerPress.current = phase.current;
    const { pending: elsewhere, shown: showing } = current.current;
    pressOnPendingStart.current = moments.current.starting || elsewhere === "start" || showing === "pending";
  }, []);

  // The face a key press that clicks on its release (Space) began on, until its click.
  const keyPressFace = useRef<string | null>(null);
  // That key press was taken when it went down: its release clicks nothing more.
  const keyPressTaken = useRef(false);

  // Decides on one press: `detail` as a click counts it (0 for a key, an assistive tool, a
  // script), `began` the count its pointer's press began at, if it was a pointer's.
  const decide = useCallback(
    (target: EventTarget, detail: number, began: number | null, onPendingStart: boolean, prevent: () => void, keyFace: string | null) => {
      const { pending: elsewhere, blocked: cannot, shown: showing } = current.current;
      const seen = moments.current;
      const refuse = (why: string, words?: string) => {
        prevent();
        if (words) setRefusal(words);
        tell(target, { taken: false, face: showing, why });
      };
      if (showing === "stopping" || seen.stops > 0 || seen.stopWanted || elsewhere === "stop") return refuse("stopping", REFUSED_STOPPING);
      if (detail > 1) return refuse("double", showing === "stop" ? REFUSED_DOUBLE : undefined);
      // A press that began on the run's pending start and ends on its Stop is a Stop: the user
      // pressed the run while it said it was starting.
      if (began !== null && began !== phase.current && !(onPendingStart && showing === "stop"))
        return refuse("began before", showing === "stop" ? REFUSED_EARLY : undefined);
      // A key that went down on another face and comes up on a Start (a run that ended by itself
      // while Space was held on its Stop) was not aimed at the Start.
      if (keyFace !== null && keyFace !== "start" && showing === "start") return refuse("began before");
      // The run is starting, or the user saw it starting: a start that settled while its face
      // had not yet been drawn anew met a press aimed at the pending face, which is a Stop. The
      // stop goes to the core now, or right after the start's call.
      if (seen.starting || elsewhere === "start" || showing === "pending") {
        setRefusal(null);
        tell(target, { taken: true, face: showing });
        if (seen.starting && !seen.startSent) {
          seen.stopWanted = true;
          changed(seen);
        } else {
          take("stop");
        }
        return undefined;
      }
      if (cannot) return refuse("blocked");
      if (showing === "start" && clock.current() - seen.startHeldFrom < START_HOLD_MS) return refuse("held");
      setRefusal(null);
      tell(target, { taken: true, face: showing });
      // Only a Start shown starts; every other face a press can meet stops.
      take(showing === "start" ? "start" : "stop");
      return undefined;
    },
    [take],
  );

  const onKeyDown = useCallback(
    (event: KeyboardEvent<HTMLButtonElement>) => {
      if (!ACTIVATING_KEYS.has(event.key)) return;
      const showing = current.current.shown;
      if (event.repeat) {
        // A held key's repeats are the press that began before: a held Enter would click again
        // with every repeat.
        event.preventDefault();
        if (showing === "stop" && !keyPressTaken.current) setRefusal(REFUSED_EARLY);
        tell(event.currentTarget, { taken: false, face: showing, why: "repeat" });
        return;
      }
      if (event.key === "Enter") return;
      // Space clicks only when it comes up. On a Stop (or a start in progress) it stops as it goes
      // down, so that a run that ends while the key is held never meets its release as a Start.
      keyPressTaken.current = false;
      keyPressFace.current = showing;
      if (showing === "start" || showing === "blocked") return;
      keyPressTaken.current = true;
      keyPressFace.current = null;
      decide(event.currentTarget, 0, null, false, () => {}, null);
      event.preventDefault();
    },
    [decide],
  );

  const onKeyUp = useCallback((event: KeyboardEvent<HTMLButtonElement>) => {
    if (!ACTIVATING_KEYS.has(event.key) || !keyPressTaken.current) return;
    // The press was taken when the key went down: its release clicks nothing.
    keyPressTaken.current = false;
    event.preventDefault();
  }, []);

  const onClick = useCallback(
    (event: MouseEvent<HTMLButtonElement>) => {
      // A pointer's click counts its presses (`detail` 1 and up); a key's and an assistive tool's
      // carry none, and no pointer press is theirs.
      const began = event.detail > 0 ? pointerPress.current : null;
      const onPendingStart = began !== null && pressOnPendingStart.current;
      pointerPress.current = null;
      pressOnPendingStart.current = false;
      const keyFace = event.detail > 0 ? null : keyPressFace.current;
      keyPressFace.current = null;
      keyPressTaken.current = false;
      decide(event.currentTarget, event.detail, began, onPendingStart, () => event.preventDefault(), keyFace);
    },
    [decide],
  );

  return {
    pending: isPending,
    stopping,
    refusal,
    // A start in progress takes a press (it stops the run): it is busy, not disabled.
    handlers: { onPointerDown, onKeyDown, onKeyUp, onClick, "aria-disabled": stopping || (blocked && !isPending), "aria-busy": isPending, "data-run-face": shown },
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
