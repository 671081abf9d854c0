import type { SetupProgress } from "@/lib/records";
import { stepStatusOf, type Step, type StepStatus } from "@/runtime/steps";

export type SetupMode = "update" | "repair";

export const SETUP_STEPS: Record<SetupMode, Step[]> = {
  repair: [
    { id: "submodules", label: "Update lerobot-quorin" },
    { id: "complete", label: "Finalize" },
  ],
  update: [
    { id: "fetch", label: "Fetch latest code" },
    { id: "reset", label: "Reset repository" },
    { id: "submodules", label: "Update submodules" },
    { id: "setup", label: "Run kiosk setup script" },
    { id: "complete", label: "Finalize" },
  ],
};

export const COMPLETION_MESSAGE: Record<SetupMode, string> = {
  update: "Kiosk update complete.",
  repair: "Lerobot repair complete.",
};

export interface SetupState {
  mode: SetupMode;
  statuses: Record<string, StepStatus>;
  running: boolean;
  error: string | null;
  log: string[];
}

export function initialSetupState(): SetupState {
  return {
    mode: "update",
    statuses: Object.fromEntries(SETUP_STEPS.update.map((step) => [step.id, "pending" as StepStatus])),
    running: false,
    error: null,
    log: [],
  };
}

function record(state: SetupState, step: string, status: StepStatus, message?: string | null): SetupState {
  return {
    ...state,
    statuses: { ...state.statuses, [step]: status },
    log: message ? [...state.log, message] : state.log,
  };
}

export type SetupInput =
  | { kind: "run"; mode: SetupMode }
  | { kind: "progress"; progress: SetupProgress }
  | { kind: "succeeded" }
  | { kind: "failed"; error: unknown };

export function setupStep(state: SetupState, input: SetupInput): SetupState {
  switch (input.kind) {
    case "run": {
      const statuses = { ...state.statuses };
      for (const step of SETUP_STEPS[input.mode]) statuses[step.id] = "pending";
      return { mode: input.mode, statuses, running: true, error: null, log: [] };
    }
    case "progress": {
      const status = stepStatusOf(input.progress.status);
      const next = record(state, input.progress.step, status, input.progress.message);
      // The run's failure is shown at once; the buttons stay busy until the command settles.
      return status === "error" && input.progress.message ? { ...next, error: input.progress.message } : next;
    }
    case "succeeded":
      return { ...record(state, "complete", "success", COMPLETION_MESSAGE[state.mode]), running: false };
    case "failed": {
      const text = input.error instanceof Error ? input.error.message : "Kiosk setup failed.";
      return { ...record(state, "complete", "error", text), error: text, running: false };
    }
  }
}
