import { useEffect, useState } from "react";
import { toast } from "react-toastify";
import { errorText, isInShell } from "@/lib/bridge";
import { core } from "@/lib/commands";
import { failureMessage } from "@/lib/failure";
import { openPath } from "@/lib/opener";
import { toastErrorDefaults, toastSuccessDefaults } from "@/lib/toast";
import { useCoreEvent } from "@/lib/useEvent";
import { LinkButton } from "@/components/LinkButton";
import { Spinner } from "@/components/Spinner";
import { StepProgressBar } from "./StepProgressBar";
import { useDesktopExtrasStatus, useGetLerobotQuorinDir, useInstallDesktopExtras } from "./desktopExtras";
import { EXTRAS_STEPS, STATUS_COLOURS, stepStatusOf, type SetupProgress, type StepStatus } from "./steps";

// The extras missing items that belong to the base runtime: without it nothing can be added.
export function baseItemsMissing(missing: readonly string[]): boolean {
  return missing.some((item) => item.includes("modules/lerobot-quorin") || item.includes(".venv"));
}

// The base runtime check of a view: installed outside the window; otherwise the core's answer,
// or not installed when the check fails.
export function useBaseRuntimeCheck() {
  const [checking, setChecking] = useState(true);
  const [installed, setInstalled] = useState(false);
  useEffect(() => {
    let mounted = true;
    if (!isInShell()) {
      setInstalled(true);
      setChecking(false);
      return;
    }
    core.setup_check()
      .then(
        (status) => status?.installed === true,
        (error) => {
          console.error("Failed to check base setup status:", error);
          return false;
        },
      )
      .then((answer) => {
        if (!mounted) return;
        setInstalled(answer);
        setChecking(false);
      });
    return () => {
      mounted = false;
    };
  }, []);
  return { checking, installed };
}

export interface AIRuntimeCardProps {
  title?: string;
  description?: string;
  showOpenModules?: boolean;
  showSettingsLink?: boolean;
  className?: string;
}

export function AIRuntimeCard({
  title = "AI Runtime",
  description = "Install or repair the AI runtime modules needed to download and run models locally.",
  showOpenModules = true,
  showSettingsLink = true,
  className = "",
}: AIRuntimeCardProps) {
  const extras = useDesktopExtrasStatus();
  const install = useInstallDesktopExtras();
  const modulesDir = useGetLerobotQuorinDir();
  const base = useBaseRuntimeCheck();
  const [log, setLog] = useState<string[]>([]);
  const [steps, setSteps] = useState<Record<string, StepStatus>>({});

  useCoreEvent<SetupProgress>(
    "setup:desktop-extras-progress",
    (event) => {
      const payload = event.payload;
      if (!payload || typeof payload.step !== "string") return;
      setSteps((s) => ({ ...s, [payload.step]: stepStatusOf(payload.status) }));
      if (payload.message) setLog((l) => [...l, payload.message as string]);
    },
    isInShell(),
  );

  const extrasInstalled = extras.data?.installed === true;
  const missing = extras.data?.missing ?? [];
  const baseMissing = baseItemsMissing(missing);
  const installDisabled = install.isPending || baseMissing || base.checking;

  const runInstall = async () => {
    setLog([]);
    setSteps({ check: base.installed && !baseMissing ? "success" : "pending" });
    try {
      await install.mutateAsync();
      await extras.refetch();
      toast.success("AI runtime modules installed.", toastSuccessDefaults);
    } catch (error) {
      toast.error(failureMessage(error) ?? "Failed to install AI runtime modules.", toastErrorDefaults);
    }
  };

  const openModules = async () => {
    const folder = modulesDir.data;
    if (!folder) {
      toast.error("Modules folder is not available yet.", toastErrorDefaults);
      return;
    }
    try {
      await openPath(folder);
    } catch (error) {
      console.error("Failed to open modules folder:", error);
      toast.error(failureMessage(error) ?? "Failed to open modules folder.", toastErrorDefaults);
    }
  };

  const statusText = base.checking
    ? "Checking base runtime..."
    : extras.isLoading
      ? "Checking status..."
      : extrasInstalled
        ? "Status: Installed"
        : "Status: Not installed";

  return (
    <section className={`rounded-2xl border border-slate-700 bg-slate-800 p-6 ${className}`} data-card="ai-runtime">
      <h2 className="text-xs font-semibold uppercase tracking-widest text-slate-400">{title}</h2>
      <p className="mt-2 text-sm text-slate-300">{description}</p>
      {base.checking && (
        <div className="mt-4 flex items-center gap-2 text-sm text-slate-300">
          <Spinner width="w-4" height="h-4" color="yellow" />
          Checking base runtime...
        </div>
      )}
      {!base.checking && !base.installed && (
        <p className="mt-4 text-sm text-amber-300">Clean re-run the base setup to access the AI runtime.</p>
      )}
      {(base.checking || base.installed) && (
        <>
          <div className="mt-4 flex flex-wrap items-center gap-3">
            <button
              type="button"
              disabled={installDisabled}
              onClick={() => void runInstall()}
              className="rounded-lg bg-orange-500 px-4 py-2 text-sm font-medium text-white hover:bg-orange-400 disabled:opacity-50"
            >
              {install.isPending ? "Installing..." : extrasInstalled ? "Reinstall AI Modules" : "Install AI Modules"}
            </button>
            <span className="text-sm text-slate-300" data-extras-status>
              {statusText}
            </span>
            <div className="flex-1" />
            {showOpenModules && extrasInstalled && !base.checking && (
              <button
                type="button"
                onClick={() => void openModules()}
                className="rounded-lg border border-slate-600 px-4 py-2 text-sm font-medium text-white hover:bg-slate-700"
              >
                Open Modules Folder
              </button>
            )}
          </div>
          {extras.isError && (
            <p className="mt-2 text-sm text-red-400">Failed to check AI runtime status: {errorText(extras.error)}</p>
          )}
          {missing.length > 0 && <p className="mt-2 text-sm text-slate-400">Missing: {missing.join(", ")}</p>}
          {baseMissing && (
            <div className="mt-2 flex flex-wrap items-center gap-3">
              <p className="text-sm text-amber-300">Default runtime is missing. Install the base venv from Settings.</p>
              {showSettingsLink && (
                <LinkButton href="/desktop/settings" className="rounded-lg border border-slate-600 px-3 py-1.5 text-sm text-white hover:bg-slate-700">
                  Open Settings
                </LinkButton>
              )}
            </div>
          )}
          {install.isPending && (
            <div className="mt-4">
              <p className="text-sm text-slate-300">Installing desktop extras. This can take a few minutes.</p>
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
          )}
        </>
      )}
    </section>
  );
}
