import { errorText } from "@/lib/bridge";
import { openerFailure, openPath } from "@/lib/opener";
import { toast, toastErrorDefaults } from "@/lib/toast";
import { LinkButton } from "@/components/LinkButton";
import { Spinner } from "@/components/Spinner";
import { useDesktopExtrasStatus, useGetLerobotQuorinDir } from "./desktopExtras";
import { ExtrasInstallSteps, useExtrasInstall } from "./extrasInstall";
import { useSetupStatus } from "./setupStatus";

// The extras missing items that belong to the base runtime: without it nothing can be added.
export function baseItemsMissing(missing: readonly string[]): boolean {
  return missing.some((item) => item.includes("modules/lerobot-quorin") || item.includes(".venv"));
}

// The base runtime check of a view: installed outside the window; otherwise the core's answer,
// or not installed when the check fails.
export function useBaseRuntimeCheck() {
  const check = useSetupStatus("Failed to check base setup status:");
  return { checking: !check.answered, installed: check.status?.installed === true };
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
  const modulesDir = useGetLerobotQuorinDir();
  const base = useBaseRuntimeCheck();
  const install = useExtrasInstall(() => extras.refetch());

  const extrasInstalled = extras.data?.installed === true;
  const missing = extras.data?.missing ?? [];
  const baseMissing = baseItemsMissing(missing);
  const installDisabled = install.pending || baseMissing || base.checking;

  const runInstall = () => install.run({ check: base.installed && !baseMissing ? "success" : "pending" });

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
      toast.error(openerFailure(error, "the modules folder"), toastErrorDefaults);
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
              data-action="install-extras"
              className="rounded-lg bg-orange-500 px-4 py-2 text-sm font-medium text-white hover:bg-orange-400 disabled:opacity-50"
            >
              {install.pending ? "Installing..." : extrasInstalled ? "Reinstall AI Modules" : "Install AI Modules"}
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
          <ExtrasInstallSteps state={install} />
        </>
      )}
    </section>
  );
}
