import { LinkButton } from "@/components/LinkButton";
import { AllLogsCard, FolderPathBox } from "@/logs/AllLogsCard";
import { useLogFiles } from "@/logs/useLogFiles";

export default function Page() {
  const logs = useLogFiles("kiosk");
  return (
    <div className="flex flex-col gap-6 p-8" data-page="Logs">
      <div>
        <p className="text-xs font-semibold uppercase tracking-widest text-slate-400">Kiosk Settings</p>
        <h1 className="mt-1 text-2xl font-bold text-white">Logs</h1>
        <p className="mt-1 text-sm text-slate-400">Review local log files captured on the robot.</p>
        <LinkButton href="/kiosk/settings" className="mt-3 text-sm font-medium text-orange-400 hover:text-orange-300">
          Back to Settings
        </LinkButton>
        <FolderPathBox path={logs.folderPath} />
        {logs.folderError && (
          <p className="mt-2 text-sm text-red-400" data-error="folder">
            {logs.folderError}
          </p>
        )}
      </div>
      <AllLogsCard logs={logs} />
    </div>
  );
}
