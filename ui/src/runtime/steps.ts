// Step lists and step statuses of the runtime installers, as the setup page and the AI runtime
// card show them.

export type StepStatus = "pending" | "started" | "success" | "error";

export interface Step {
  id: string;
  label: string;
}

export const SETUP_STEPS: Step[] = [
  { id: "reset", label: "Reset modules" },
  { id: "download", label: "Download lerobot-quorin" },
  { id: "extract", label: "Extract modules" },
  { id: "uv", label: "Install uv runtime" },
  { id: "venv", label: "Create environment" },
  { id: "deps", label: "Install dependencies" },
  { id: "protobuf", label: "Compile protobuf" },
  { id: "complete", label: "Finalize setup" },
];

export const EXTRAS_STEPS: Step[] = [
  { id: "check", label: "Verify base runtime" },
  { id: "uv", label: "Prepare uv runtime" },
  { id: "deps", label: "Install desktop extras" },
  { id: "xvla", label: "Verify XVLA bindings" },
  { id: "complete", label: "Finalize" },
];

// "started", "success" and "error" stand for themselves; anything else is still pending.
export function stepStatusOf(status: unknown): StepStatus {
  return status === "started" || status === "success" || status === "error" ? status : "pending";
}

export const STATUS_COLOURS: Record<StepStatus, string> = {
  pending: "text-slate-400",
  started: "text-amber-400",
  success: "text-green-400",
  error: "text-red-400",
};

export function allSteps(steps: Step[], status: StepStatus): Record<string, StepStatus> {
  return Object.fromEntries(steps.map((step) => [step.id, status]));
}
