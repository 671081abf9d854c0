import { useRef, useState } from "react";
import { Spinner } from "@/components/Spinner";
import { core } from "@/lib/commands";
import { safeNavigate } from "@/lib/navigation";
import { useRouter } from "@/lib/router";
import { useCoreEvent } from "@/lib/useEvent";
import type { StepStatus } from "@/runtime/steps";
import { SETUP_STEPS, initialSetupState, setupStep, type SetupInput, type SetupMode } from "./setupSteps";

const COLOURS: Record<StepStatus, string> = {
  pending: "text-slate-400",
  started: "text-amber-400",
  success: "text-green-400",
  error: "text-red-400",
};

export function KioskSetupPage() {
  const router = useRouter();
  const [state, setState] = useState(initialSetupState);
  const current = useRef(state);
  const apply = (input: SetupInput) => {
    current.current = setupStep(current.current, input);
    setState(current.current);
  };

  const listening = useCoreEvent("kiosk:setup-progress", (event) => apply({ kind: "progress", progress: event.payload }));

  async function run(mode: SetupMode) {
    apply({ kind: "run", mode });
    try {
      await (mode === "repair" ? core.kiosk_setup_repair() : core.kiosk_setup_update());
      apply({ kind: "succeeded" });
    } catch (error) {
      apply({ kind: "failed", error });
    }
  }

  const { mode, statuses, running, error, log } = state;
  return (
    <div className="flex justify-center p-8" data-page="Setup">
      <div className="flex w-full max-w-3xl flex-col gap-6 rounded-2xl border border-slate-600 bg-slate-800 p-8">
        <div>
          <h1 className="text-3xl font-bold text-white">Kiosk Update</h1>
          <p className="text-slate-300">Use repair for a quick lerobot-quorin refresh. Use update to pull the latest kiosk code and run the full setup.</p>
        </div>
        <ol className="flex flex-col gap-2" data-testid="setup-steps">
          {SETUP_STEPS[mode].map((step, index) => {
            const status = statuses[step.id] ?? "pending";
            return (
              <li key={step.id} data-step={step.id} className="flex items-center gap-4 rounded-lg bg-slate-900 px-4 py-3">
                <span className="w-6 text-slate-400">{index + 1}</span>
                <span className="flex-1 text-white">{step.label}</span>
                <span className={`font-semibold ${COLOURS[status]}`} data-status={status}>
                  {status.toUpperCase()}
                </span>
              </li>
            );
          })}
        </ol>
        {error && (
          <div className="rounded-lg border border-red-500 bg-red-500/10 p-3 text-red-300" data-testid="setup-error">
            {error}
          </div>
        )}
        <div className="flex flex-wrap items-center gap-4">
          <button
            type="button"
            disabled={running || !listening}
            onClick={() => void run("repair")}
            className="rounded-lg bg-slate-600 px-6 py-4 text-lg font-semibold text-white disabled:opacity-50"
          >
            {running && mode === "repair" ? "Repairing..." : "Repair lerobot"}
          </button>
          <button
            type="button"
            disabled={running || !listening}
            onClick={() => void run("update")}
            className="rounded-lg bg-blue-600 px-6 py-4 text-lg font-semibold text-white disabled:opacity-50"
          >
            {running && mode === "update" ? "Updating..." : "Update kiosk"}
          </button>
          {running ? (
            <span className="flex items-center gap-2 text-yellow-300">
              <Spinner color="yellow" width="w-4" height="h-4" /> Running update steps
            </span>
          ) : (
            <button
              type="button"
              onClick={() => safeNavigate(router, "/kiosk/settings")}
              className="rounded-lg bg-slate-700 px-6 py-4 text-lg font-medium text-white"
            >
              Back to settings
            </button>
          )}
        </div>
        {log.length > 0 && (
          <div className="rounded-lg border border-slate-600 bg-slate-900 p-4">
            <h2 className="mb-2 font-semibold text-white">Setup log</h2>
            <ul className="max-h-48 overflow-y-auto font-mono text-sm text-slate-300" data-testid="setup-log">
              {log.map((message, index) => (
                <li key={index}>{message}</li>
              ))}
            </ul>
          </div>
        )}
      </div>
    </div>
  );
}
