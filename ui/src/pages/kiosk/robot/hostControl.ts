// The robot host as the kiosk robot page sees it: one state and one step function, so that every
// transition (a button, a command's answer, an event, a poll, a host line) is one call.

import { classifyHostLog } from "./hostLogClassifier";

export const START_HOLD_OFF_MS = 800;

export interface HostFlags {
  isRobotStarted: boolean;
  isStarting: boolean;
  isStopping: boolean;
  // A stop request was sent and its completion has not been seen.
  stopPending: boolean;
  // A start is under way that this page knows of (its own Start, or the core's start event):
  // only such a start waits for the host's ready line.
  startInFlight: boolean;
  startFailed: boolean;
  startConfirmed: boolean;
  // The host may run: this page sent or saw a start, or the core said it runs, and no end has
  // been seen since. A stop that fails then leaves the host shown running.
  mayRun: boolean;
  // The stop that a start's error line asked for is in flight, and a Stop pressed meanwhile,
  // which is sent when that stop fails.
  autoStop: boolean;
  stopAsked: boolean;
  // Start is ignored before this time (ms since the epoch).
  holdOffUntil: number;
  // The message of the last classification acted on during the current start attempt.
  lastToastMessage: string | null;
  // Start attempts so far (this page's Starts and the core's start events), how many of them
  // have answered, and how many times the host was seen to end: what a poll was asked after.
  starts: number;
  startsAnswered: number;
  ends: number;
}

// The host as the page knew it when a poll was asked. The answer tells nothing of a start
// whose host had not yet run then (asked before the start, or while its call had not
// answered), nor of a host that has ended since: it is dropped, and the next poll tells.
export interface PollAsked {
  startsAnswered: number;
  ends: number;
}

export const pollAsked = (flags: HostFlags): PollAsked => ({ startsAnswered: flags.startsAnswered, ends: flags.ends });

const isStale = (flags: HostFlags, asked: PollAsked | undefined) =>
  asked !== undefined && (asked.startsAnswered !== flags.starts || asked.ends !== flags.ends);

export function initialHostFlags(isRobotStarted = false): HostFlags {
  return {
    isRobotStarted,
    isStarting: false,
    isStopping: false,
    stopPending: false,
    startInFlight: false,
    startFailed: false,
    startConfirmed: false,
    mayRun: isRobotStarted,
    autoStop: false,
    stopAsked: false,
    holdOffUntil: 0,
    lastToastMessage: null,
    starts: 0,
    startsAnswered: 0,
    ends: 0,
  };
}

export type HostInput =
  | { kind: "start-pressed"; now: number }
  | { kind: "start-answered" }
  | { kind: "start-rejected"; error: unknown }
  | { kind: "stop-pressed" }
  | { kind: "stop-rejected"; error: unknown }
  | { kind: "start-event" }
  | { kind: "stop-event"; now: number }
  | { kind: "stop-error-event"; error?: unknown }
  // `asked` left out: asked just now.
  | { kind: "poll"; active: boolean; now: number; asked?: PollAsked }
  | { kind: "poll-rejected"; asked?: PollAsked }
  | { kind: "log"; line: string; nickname: string }
  | { kind: "auto-stop-rejected"; error: unknown }
  | { kind: "auto-stop-settled" };

export type HostEffect =
  | { kind: "toast"; style: "info" | "success" | "error"; text: string }
  | { kind: "console"; level: "error"; text: string; detail: unknown }
  | { kind: "call"; command: "start" | "stop" | "auto-stop" };

export interface HostStep {
  flags: HostFlags;
  effects: HostEffect[];
}

function markStopped(flags: HostFlags, now: number): HostFlags {
  return {
    ...flags,
    stopPending: false,
    isStopping: false,
    isStarting: false,
    isRobotStarted: false,
    startConfirmed: false,
    startInFlight: false,
    startFailed: false,
    mayRun: false,
    autoStop: false,
    stopAsked: false,
    holdOffUntil: now + START_HOLD_OFF_MS,
    ends: flags.ends + 1,
  };
}

const clearStopping = (flags: HostFlags): HostFlags => ({ ...flags, stopPending: false, isStopping: false });

// A stop that failed: a host that may run is shown running (or still starting), so that the
// page offers its Stop again and never a Start for it; only the core's "not active" or a stop
// event shows it stopped.
const stopFailed = (flags: HostFlags): HostFlags => {
  const next = clearStopping(flags);
  return next.mayRun && !next.isStarting ? { ...next, isRobotStarted: true } : next;
};

// The stop that a start's error line asked for failed (its call was refused, or the core said
// it could not stop): the start's failure no longer holds the polls off, and a Stop pressed
// meanwhile goes now; else the page shows the host as the failed stop left it.
function autoStopFailed(flags: HostFlags, effects: HostEffect[]): HostStep {
  const settled: HostFlags = { ...flags, autoStop: false, startFailed: false, stopAsked: false };
  if (flags.stopAsked && flags.mayRun) {
    return {
      flags: { ...settled, isRobotStarted: true, isStarting: false, startInFlight: false, stopPending: true, isStopping: true },
      effects: [...effects, { kind: "call", command: "stop" }],
    };
  }
  return { flags: stopFailed(settled), effects };
}

// The page shows the host stopped, with nothing of it under way.
const knownStopped = (flags: HostFlags) =>
  !flags.isRobotStarted && !flags.isStarting && !flags.isStopping && !flags.stopPending && !flags.startInFlight;

// Why a Start is not sent now, in words; null when it is.
function whyNoStart(flags: HostFlags, now: number): string | null {
  if (flags.isStopping || flags.stopPending) return "Not started: the robot host is still stopping. Press Start Robot again once it has stopped.";
  if (flags.isStarting) return "Not started again: the robot host is already starting.";
  if (flags.isRobotStarted) return "Not started again: the robot host is already running.";
  if (now < flags.holdOffUntil) return "Not started: the robot host stopped a moment ago. Press Start Robot again.";
  return null;
}

export function hostStep(flags: HostFlags, input: HostInput): HostStep {
  switch (input.kind) {
    case "start-pressed": {
      // A Start the run control took is sent, or the page says why not.
      const why = whyNoStart(flags, input.now);
      if (why !== null) return { flags, effects: [{ kind: "toast", style: "info", text: why }] };
      return {
        flags: {
          ...flags,
          isStarting: true,
          isStopping: false,
          isRobotStarted: false,
          startFailed: false,
          startConfirmed: false,
          startInFlight: true,
          mayRun: true,
          lastToastMessage: "Robot is starting...",
          starts: flags.starts + 1,
        },
        effects: [
          { kind: "toast", style: "info", text: "Robot is starting..." },
          { kind: "call", command: "start" },
        ],
      };
    }
    case "start-answered":
      return { flags: { ...flags, startsAnswered: flags.startsAnswered + 1 }, effects: [] };
    case "start-rejected":
      return {
        // The core ends a host whose start it then failed.
        flags: { ...flags, isRobotStarted: false, isStarting: false, startInFlight: false, mayRun: false, startsAnswered: flags.startsAnswered + 1 },
        effects: [
          { kind: "console", level: "error", text: "Failed to start robot:", detail: input.error },
          { kind: "toast", style: "error", text: "Failed to start robot. Check connection and try again." },
        ],
      };
    case "stop-pressed":
      // A Stop during a start is taken: the core ends the host as soon as its start is done. A
      // Stop during the stop a start's error line asked for is kept, and sent if that one fails.
      if (flags.isStopping || flags.stopPending) return { flags: flags.autoStop ? { ...flags, stopAsked: true } : flags, effects: [] };
      return {
        flags: { ...flags, stopPending: true, isStopping: true, isStarting: false, startInFlight: false },
        effects: [{ kind: "call", command: "stop" }],
      };
    case "stop-rejected":
      return {
        flags: stopFailed(flags),
        effects: [
          { kind: "console", level: "error", text: "Failed to stop robot:", detail: input.error },
          { kind: "toast", style: "error", text: "Failed to stop robot." },
        ],
      };
    case "start-event": {
      // A new host process: its lines form a new start attempt, one that has answered, as its
      // host runs. A Start of this page has already set the message to its own toast.
      const lastToastMessage = flags.startInFlight ? flags.lastToastMessage : null;
      // A host that starts while a stop is asked for is the one that stop ends.
      const stopping = flags.stopPending;
      return {
        flags: {
          ...flags,
          startFailed: false,
          isStarting: !stopping,
          isStopping: stopping,
          startInFlight: !stopping,
          mayRun: true,
          lastToastMessage,
          starts: flags.starts + 1,
          startsAnswered: flags.startsAnswered + 1,
        },
        effects: [],
      };
    }
    case "stop-event": {
      // The end of a host the page already shows stopped (a poll saw it first) starts no hold-off
      // of its own: the one after the first end seen stands, so that the run control's hold,
      // which began when Start showed, always covers it.
      const stopped = markStopped(flags, input.now);
      return {
        flags: knownStopped(flags) ? { ...stopped, holdOffUntil: flags.holdOffUntil } : stopped,
        effects: [{ kind: "toast", style: "success", text: "Robot stopped successfully" }],
      };
    }
    case "stop-error-event": {
      const text = typeof input.error === "string" && input.error.length > 0 ? input.error : "Failed to stop robot.";
      const effects: HostEffect[] = [{ kind: "toast", style: "error", text }];
      return flags.autoStop ? autoStopFailed(flags, effects) : { flags: stopFailed(flags), effects };
    }
    case "poll": {
      if (isStale(flags, input.asked)) return { flags, effects: [] };
      if (!input.active) {
        let next: HostFlags = { ...flags, startFailed: false, startConfirmed: false, startInFlight: false, mayRun: false, stopAsked: false };
        if (next.isRobotStarted || next.isStarting) next = { ...next, isRobotStarted: false, isStarting: false };
        if (next.isStopping) next = markStopped(next, input.now);
        else if (!next.stopPending) next = { ...next, isStopping: false };
        return { flags: next, effects: [] };
      }
      const running = { ...flags, mayRun: true };
      if (flags.isRobotStarted || flags.isStopping || flags.stopPending || flags.startFailed) return { flags: running, effects: [] };
      // A start of which this page knows waits for the ready line; a host found running
      // without one is simply running.
      if (flags.startInFlight) return { flags: { ...running, isStarting: true }, effects: [] };
      return { flags: { ...running, isRobotStarted: true, isStarting: false }, effects: [] };
    }
    case "poll-rejected":
      // The core did not say: the page goes on showing what it knew.
      return { flags, effects: [] };
    case "log":
      return classifyLine(flags, input.line, input.nickname);
    case "auto-stop-rejected": {
      const effects: HostEffect[] = [
        { kind: "console", level: "error", text: "Failed to auto-stop robot after start error:", detail: input.error },
      ];
      if (!flags.autoStop) return { flags, effects };
      if (!flags.stopAsked && flags.mayRun) effects.push({ kind: "toast", style: "error", text: "Failed to stop robot." });
      return autoStopFailed(flags, effects);
    }
    case "auto-stop-settled":
      // The stop answered: the host has ended. One that failed, or whose end was seen, has
      // been dealt with.
      if (!flags.autoStop) return { flags, effects: [] };
      return { flags: { ...clearStopping(flags), autoStop: false, startFailed: false, stopAsked: false }, effects: [] };
  }
}

function classifyLine(flags: HostFlags, line: string, nickname: string): HostStep {
  const classification = classifyHostLog(line);
  if (!classification || classification.message === flags.lastToastMessage) return { flags, effects: [] };
  let next: HostFlags = { ...flags, lastToastMessage: classification.message };
  if (classification.kind === "success") {
    if (next.isStarting) {
      next = { ...next, startConfirmed: true, isRobotStarted: true, isStarting: false, isStopping: false, startInFlight: false };
    }
    return { flags: next, effects: [{ kind: "toast", style: "success", text: classification.message }] };
  }
  const wasStarting = flags.isStarting;
  if (wasStarting) next = { ...next, startFailed: true, isRobotStarted: false, isStarting: false, startInFlight: false };
  const effects: HostEffect[] = [
    { kind: "console", level: "error", text: "Robot start error log:", detail: line },
    { kind: "toast", style: "error", text: classification.message },
  ];
  if (wasStarting && !flags.startConfirmed && nickname !== "") {
    next = { ...next, stopPending: true, isStopping: true, autoStop: true, stopAsked: false };
    effects.push({ kind: "call", command: "auto-stop" });
  }
  return { flags: next, effects };
}
