import type { Step, StepStatus } from "./steps";

// A bar of the steps done (status success) over all the steps.
export function StepProgressBar({
  steps,
  statuses,
  className = "",
}: {
  steps: Step[];
  statuses: Record<string, StepStatus | undefined>;
  className?: string;
}) {
  const done = steps.filter((step) => statuses[step.id] === "success").length;
  return (
    <div
      className={`h-2 overflow-hidden rounded-full bg-slate-700 ${className}`}
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={steps.length}
      aria-valuenow={done}
    >
      <div className="h-full bg-green-500 transition-all" style={{ width: `${steps.length ? (done / steps.length) * 100 : 0}%` }} />
    </div>
  );
}
