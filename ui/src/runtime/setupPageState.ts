import { allSteps, SETUP_STEPS, stepStatusOf, type SetupProgress, type StepStatus } from "./steps";

// What one visit of the setup page knows. Every change is a pure function of the state, so that
// events and call answers can be applied in the order of their arrival.
export interface SetupPageState {
  ready: boolean;
  running: boolean;
  completed: boolean;
  installed: boolean;
  errorText: string | null;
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
  if (status === "error" && payload.message) return { ...next, errorText: payload.message };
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
  return { ...state, running: true, errorText: null, log: [], completed: false, stepStatus };
}

export function runSucceeded(state: SetupPageState, mode: RunMode, installedAtStart: boolean): SetupPageState {
  let next: SetupPageState = { ...state, running: false };
  if (mode === "repair" && installedAtStart) next = { ...next, stepStatus: { ...next.stepStatus, reset: "success" } };
  return markComplete(next, RUN_COMPLETE);
}

// A command's error text arrives as a plain text, so only the page's own errors show their
// message here; the installer's detailed message is already in the log from its error report.
export function runFailed(state: SetupPageState, error: unknown): SetupPageState {
  const text = error instanceof Error && error.message ? error.message : RUN_FAILED;
  return { ...state, running: false, errorText: text, log: [...state.log, text] };
}
