import { LinkButton } from "@/components/LinkButton";
import { AllLogsCard, FolderPathBox } from "@/logs/AllLogsCard";
import { useLogFiles } from "@/logs/useLogFiles";

export default function Page() {
  const logs = useLogFiles("desktop");
  return (
    <div className="flex flex-col gap-6 p-8" data-page="Logs">
      <section className="rounded-2xl border border-slate-700 bg-slate-800 p-6">
        <p className="text-xs font-semibold uppercase tracking-widest text-slate-400">Settings</p>
        <h1 className="mt-1 text-2xl font-bold text-white">Logs</h1>
        <p className="mt-1 text-sm text-slate-400">Review local log files and recent app output.</p>
        <LinkButton href="/desktop/settings" className="mt-3 text-sm font-medium text-orange-400 hover:text-orange-300">
          Back to Settings
        </LinkButton>
      </section>
      <section className="rounded-2xl border border-slate-700 bg-slate-800 p-6" data-card="logs-folder">
        <h2 className="text-lg font-semibold text-white">Logs Folder</h2>
        <p className="mt-1 text-sm text-slate-400">Open the local logs folder to inspect pairing and runtime errors.</p>
        <FolderPathBox path={logs.folderPath} />
        {logs.folderError && (
          <p className="mt-2 text-sm text-red-400" data-error="folder">
            {logs.folderError}
          </p>
        )}
        <button
          type="button"
          data-action="open-logs-folder"
          onClick={() => void logs.openFolder()}
          className="mt-4 rounded-lg bg-orange-500 px-4 py-2 text-sm font-medium text-white hover:bg-orange-400"
        >
          Open Logs Folder
        </button>
      </section>
      <AllLogsCard logs={logs} />
    </div>
  );
}
