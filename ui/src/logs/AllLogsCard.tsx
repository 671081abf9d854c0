import { useState } from "react";
import type { useLogFiles } from "./useLogFiles";

type LogFiles = ReturnType<typeof useLogFiles>;

// The "All Logs" card of both logs pages: refresh, clear (after a confirmation) and the lines.
export function AllLogsCard({ logs }: { logs: LogFiles }) {
  const [confirming, setConfirming] = useState(false);
  return (
    <section className="rounded-2xl border border-slate-700 bg-slate-800 p-6" data-card="all-logs">
      <h2 className="text-lg font-semibold text-white">All Logs</h2>
      <p className="mt-1 text-sm text-slate-400">Combined logs from the app data folder, sorted by timestamp.</p>
      <div className="mt-4 flex flex-wrap items-center gap-3">
        <button
          type="button"
          data-action="refresh-logs"
          onClick={() => void logs.loadTail()}
          className="rounded-lg border border-slate-600 px-4 py-2 text-sm font-medium text-white hover:bg-slate-700"
        >
          {logs.loading ? "Loading..." : "Refresh"}
        </button>
        <button
          type="button"
          data-action="clear-logs"
          disabled={logs.clearing}
          onClick={() => setConfirming(true)}
          className="rounded-lg border border-red-500/60 px-4 py-2 text-sm font-medium text-red-300 hover:bg-red-500/10 disabled:opacity-50"
        >
          {logs.clearing ? "Clearing..." : "Clear Logs"}
        </button>
        {confirming && (
          <div className="flex items-center gap-2 text-sm" data-confirm="clear-logs">
            <span className="text-slate-300">Delete all log files?</span>
            <button
              type="button"
              data-action="confirm-clear-logs"
              onClick={() => {
                setConfirming(false);
                void logs.clearLogs();
              }}
              className="rounded-lg bg-red-500 px-3 py-1.5 font-medium text-white hover:bg-red-400"
            >
              Delete
            </button>
            <button
              type="button"
              data-action="cancel-clear-logs"
              onClick={() => setConfirming(false)}
              className="rounded-lg border border-slate-600 px-3 py-1.5 text-slate-200 hover:bg-slate-700"
            >
              Cancel
            </button>
          </div>
        )}
      </div>
      {logs.logsError && (
        <p className="mt-3 text-sm text-red-400" data-error="logs">
          {logs.logsError}
        </p>
      )}
      <div className="mt-4 h-96 overflow-auto rounded-lg border border-slate-700 bg-slate-900 p-3 font-mono text-xs" data-log-lines>
        {logs.lines.length === 0 ? (
          <p className="text-slate-500">No logs yet.</p>
        ) : (
          logs.lines.map((line, i) => (
            <div key={i} className="whitespace-pre text-slate-300" data-log-line>
              {line}
            </div>
          ))
        )}
      </div>
    </section>
  );
}

export function FolderPathBox({ path }: { path: string }) {
  if (!path) return null;
  return (
    <div className="mt-3 break-all rounded-lg border border-slate-700 bg-slate-900 px-3 py-2 font-mono text-xs text-slate-300" data-log-folder>
      {path}
    </div>
  );
}
