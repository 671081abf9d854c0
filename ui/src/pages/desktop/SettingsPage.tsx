import { LinkButton } from "@/components/LinkButton";
import { AIRuntimeCard } from "@/runtime/AIRuntimeCard";
import { useSetupStatus } from "@/runtime/setupStatus";

const CARD = "rounded-2xl border border-slate-700 bg-slate-800 p-6";
const BUTTON = "rounded-lg bg-orange-500 px-4 py-2 text-sm font-medium text-white hover:bg-orange-400";

export default function Page() {
  const base = useSetupStatus("Failed to check base setup status:");
  const missing = base.status?.missing ?? [];
  return (
    <div className="flex flex-col gap-6 p-8" data-page="Settings">
      <section className={CARD}>
        <h1 className="text-2xl font-bold text-white">Settings</h1>
        <p className="mt-1 text-sm text-slate-400">Access diagnostics and local resources for the Kestrova desktop app.</p>
      </section>
      <section className={CARD} data-card="logs">
        <h2 className="text-lg font-semibold text-white">Logs</h2>
        <p className="mt-1 text-sm text-slate-400">View recent telemetry and diagnostics from the desktop app.</p>
        <LinkButton href="/desktop/settings/logs" className={`mt-4 ${BUTTON}`}>
          Open Logs
        </LinkButton>
      </section>
      <section className={CARD} data-card="base-setup">
        <h2 className="text-lg font-semibold text-white">Base Setup</h2>
        <p className="mt-1 text-sm text-slate-400">Download lerobot-quorin, create the Python environment, and compile protobufs.</p>
        <div className="mt-4 flex flex-wrap items-center gap-3">
          <LinkButton href="/desktop/setup" className={BUTTON}>
            Open Base Setup
          </LinkButton>
          <span className="text-sm text-slate-300" data-base-status>
            {base.status?.installed === true ? "Status: Installed" : "Status: Not installed"}
          </span>
        </div>
        {missing.length > 0 && <p className="mt-2 text-sm text-slate-400">Missing: {missing.join(", ")}</p>}
        {base.failed && <p className="mt-2 text-sm text-red-400">Failed to check base setup status.</p>}
      </section>
      <AIRuntimeCard showSettingsLink={false} />
    </div>
  );
}
