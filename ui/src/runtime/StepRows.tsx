import { STATUS_COLOURS, type Step, type StepStatus } from "./steps";

// One row per step: its number, its label and its status word.
export function StepRows({
  steps,
  statuses,
  numbered = false,
}: {
  steps: Step[];
  statuses: Record<string, StepStatus | undefined>;
  numbered?: boolean;
}) {
  return (
    <ol className="mt-4 flex flex-col gap-2">
      {steps.map((step, i) => {
        const status = statuses[step.id] ?? "pending";
        return (
          <li key={step.id} data-step={step.id} data-status={status} className="flex items-center gap-3 rounded-lg bg-slate-900/60 px-3 py-2 text-sm">
            {numbered && <span className="w-5 text-right text-slate-500">{i + 1}</span>}
            <span className="flex-1 text-slate-200">{step.label}</span>
            <span className={`text-xs font-semibold uppercase tracking-widest ${STATUS_COLOURS[status]}`}>{status}</span>
          </li>
        );
      })}
    </ol>
  );
}
