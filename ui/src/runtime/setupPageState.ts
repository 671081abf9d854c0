import { shownFailure } from "@/lib/failure";
import type { SetupProgress } from "@/lib/records";
import { allSteps, SETUP_STEPS, stepStatusOf, type StepStatus } from "./steps";

// What one visit of the setup page knows. Every change is a pure function of the state, so that
// events and call answers can be applied in the order of their arrival.
export interface SetupPageState {
  ready: boolean;
  running: boolean;
  completed: boolean;
  installed: boolean;
  errorText: string | null;
  // The cause beside a failed run's summary: the core's error text.
  errorCause: string | null;
  log: string[];
  stepStatus: Record<string, StepStatus>;
  completionMarked: boolean;
}

export type RunMode = "repair" | "update";

export const ALREADY_COMPLETE = "Setup already complete.";
export const RUN_COMPLETE = "Setup complete. Ready to continue.";
export const RUN_FAILED = "Setup failed.";

export const initialSetupState: SetupPageState = {
  ready: false,
  running: false,
  completed: false,
  installed: false,
  errorText: null,
  errorCause: null,
  log: [],
  stepStatus: allSteps(SETUP_STEPS, "pending"),
  completionMarked: false,
};

function recordStep(state: SetupPageState, step: string, status: StepStatus, message?: string | null): SetupPageState {
  return {
    ...state,
    stepStatus: { ...state.stepStatus, [step]: status },
    log: message ? [...state.log, message] : state.log,
    completed: state.completed || (step === "complete" && status === "success"),
  };
}

// One setup:progress report. An error report shows its message at once; the run stays busy
// until its call has answered, so that no second run starts while the core still works.
export function applyProgress(state: SetupPageState, payload: SetupProgress): SetupPageState {
  const status = stepStatusOf(payload.status);
  const next = recordStep(state, payload.step, status, payload.message);
  if (status === "error" && payload.message) return { ...next, errorText: payload.message, errorCause: null };
  return next;
}

// The one-time completion of a visit: every step done, and the text as the only log line when
// nothing else was logged.
export function markComplete(state: SetupPageState, text: string): SetupPageState {
  if (state.completionMarked) return state;
  return {
    ...state,
    completionMarked: true,
    installed: true,
    completed: true,
    stepStatus: allSteps(SETUP_STEPS, "success"),
    log: state.log.length === 0 ? [text] : state.log,
  };
}

export function checked(state: SetupPageState, installed: boolean): SetupPageState {
  let next: SetupPageState = { ...state, installed: installed === true };
  if (installed === true) next = markComplete(next, ALREADY_COMPLETE);
  return { ...next, ready: true };
}

export function runStarted(state: SetupPageState, mode: RunMode): SetupPageState {
  const stepStatus = allSteps(SETUP_STEPS, "pending");
  // A repair keeps the modules: there is nothing to reset.
  if (mode === "repair" && state.installed) stepStatus.reset = "success";
  return { ...state, running: true, errorText: null, errorCause: null, log: [], completed: false, stepStatus };
}

export function runSucceeded(state: SetupPageState, mode: RunMode, installedAtStart: boolean): SetupPageState {
  let next: SetupPageState = { ...state, running: false };
  if (mode === "repair" && installedAtStart) next = { ...next, stepStatus: { ...next.stepStatus, reset: "success" } };
  return markComplete(next, RUN_COMPLETE);
}

// A command's failure shows "Setup failed." with the core's error text beside it; the page's own
// errors show their message. The cause goes into the log too unless the installer's error
// report has put it there already.
export function runFailed(state: SetupPageState, error: unknown): SetupPageState {
  const { summary, cause } = shownFailure(error, RUN_FAILED);
  const log = cause !== null && !state.log.includes(cause) ? [...state.log, cause, summary] : [...state.log, summary];
  return { ...state, running: false, errorText: summary, errorCause: cause, log };
}
