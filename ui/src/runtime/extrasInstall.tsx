import { useState } from "react";
import { FailureText } from "@/components/FailureDetails";
import { isInShell } from "@/lib/bridge";
import { failureLine, lineToShow, shownFailure } from "@/lib/failure";
import { toast, toastErrorDefaults, toastSuccessDefaults } from "@/lib/toast";
import { useCoreEvent } from "@/lib/useEvent";
import { StepProgressBar } from "./StepProgressBar";
import { useInstallDesktopExtras } from "./desktopExtras";
import { EXTRAS_STEPS, STATUS_COLOURS, stepStatusOf, type StepStatus } from "./steps";

export const INSTALL_FAILED = "Failed to install AI runtime modules.";

export interface InstallFailure {
  // The page's sentence, the cause in one line of words, and the whole text when it says more.
  summary: string;
  cause: string | null;
  details: string | null;
}

export function installFailure(error: unknown): InstallFailure {
  const { summary, cause } = shownFailure(error, INSTALL_FAILED);
  if (cause === null) return { summary, cause: null, details: null };
  const line = failureLine(cause);
  return { summary, cause: line, details: line !== cause ? cause : null };
}

// The step a failed run ended in: the core reports some failures as the step's error, others
// only as the command's answer, while the step it was in still reads started.
export function withFailedStep(steps: Record<string, StepStatus>): Record<string, StepStatus> {
  if (Object.values(steps).includes("error")) return steps;
  const started = EXTRAS_STEPS.find((step) => steps[step.id] === "started");
  const failed = started ?? EXTRAS_STEPS.find((step) => steps[step.id] !== "success");
  return failed ? { ...steps, [failed.id]: "error" } : steps;
}

// An install of the desktop AI runtime modules with its live steps and log; a failed run keeps
// its steps, the failed one marked, with the cause in words.
export function useExtrasInstall(afterInstall: () => Promise<unknown>) {
  const install = useInstallDesktopExtras();
  const [log, setLog] = useState<string[]>([]);
  const [steps, setSteps] = useState<Record<string, StepStatus>>({});
  const [failure, setFailure] = useState<InstallFailure | null>(null);

  useCoreEvent(
    "setup:desktop-extras-progress",
    (event) => {
      const payload = event.payload;
      if (!payload || typeof payload.step !== "string") return;
      setSteps((s) => ({ ...s, [payload.step]: stepStatusOf(payload.status) }));
      if (payload.message) setLog((l) => [...l, payload.message as string]);
    },
    isInShell(),
  );

  const run = async (firstSteps: Record<string, StepStatus>) => {
    setLog([]);
    setSteps(firstSteps);
    setFailure(null);
    try {
      await install.mutateAsync();
      await afterInstall();
      toast.success("AI runtime modules installed.", toastSuccessDefaults);
    } catch (error) {
      console.error("Failed to install AI runtime modules:", error);
      const failed = installFailure(error);
      setFailure(failed);
      setSteps(withFailedStep);
      toast.error(failed.cause ? `${failed.summary} ${lineToShow(failed.cause)}` : failed.summary, toastErrorDefaults);
    }
  };

  return { run, pending: install.isPending, log, steps, failure };
}

// The install's steps while it runs and after it failed.
export function ExtrasInstallSteps({ state }: { state: ReturnType<typeof useExtrasInstall> }) {
  const { pending, steps, log, failure } = state;
  if (!pending && !failure) return null;
  return (
    <div className="mt-4" data-extras-install>
      {pending && <p className="text-sm text-slate-300">Installing desktop extras. This can take a few minutes.</p>}
      {failure && (
        <div className="text-sm" role="alert" data-extras-failure>
          <FailureText text={failure.summary} className="font-medium text-red-400" />
          {failure.cause && <FailureText text={failure.cause} details={failure.details} className="mt-1 text-red-300" data-extras-cause />}
        </div>
      )}
      <div className="mt-3 rounded-lg border border-slate-700 bg-slate-900/60 p-4">
        <h3 className="text-sm font-semibold text-white">Install steps</h3>
        <StepProgressBar steps={EXTRAS_STEPS} statuses={steps} className="mt-2" />
        <ul className="mt-2 flex flex-col gap-1">
          {EXTRAS_STEPS.map((step) => {
            const status = steps[step.id] ?? "pending";
            return (
              <li key={step.id} data-extras-step={step.id} data-status={status} className="flex items-center justify-between text-sm">
                <span className="text-slate-200">{step.label}</span>
                <span className={`text-xs font-semibold uppercase tracking-widest ${STATUS_COLOURS[status]}`}>{status}</span>
              </li>
            );
          })}
        </ul>
        {log.length > 0 && (
          <>
            <h3 className="mt-3 text-sm font-semibold text-white">Install log</h3>
            <div className="mt-1 flex max-h-40 flex-col gap-1 overflow-y-auto font-mono text-xs text-slate-300">
              {log.map((line, i) => (
                <div key={i}>{line}</div>
              ))}
            </div>
          </>
        )}
      </div>
    </div>
  );
}
