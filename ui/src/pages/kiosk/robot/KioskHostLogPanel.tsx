import { useEffect, useState } from "react";
import { ChevronDown, ChevronUp, Terminal } from "lucide-react";
import { isLineOfRobot, kioskHostEvents } from "./kioskHostEvents";

export const MAX_KEPT_LINES = 100;
export const MAX_SHOWN_LINES = 50;

// The kept lines after new ones arrived: blank lines dropped, only the last 100 kept.
export function filterLogs(kept: string[], incoming: string[]): string[] {
  const next = kept.concat(incoming.filter((line) => line.trim() !== ""));
  return next.length > MAX_KEPT_LINES ? next.slice(next.length - MAX_KEPT_LINES) : next;
}

export function KioskHostLogPanel({ isControlling, nickname }: { isControlling: boolean; nickname: string }) {
  const [lines, setLines] = useState<string[]>([]);
  const [expanded, setExpanded] = useState(isControlling);

  useEffect(() => {
    setExpanded(isControlling);
    if (!isControlling) {
      setLines([]);
      return;
    }
    return kioskHostEvents.listenHostLog((line) => {
      if (isLineOfRobot(line, nickname)) setLines((kept) => filterLogs(kept, [line]));
    });
  }, [isControlling, nickname]);

  const shown = lines.slice(-MAX_SHOWN_LINES);
  return (
    <div className="rounded-xl border border-slate-600 bg-slate-900" data-testid="host-log-panel">
      <div className="flex items-center gap-3 border-b border-slate-700 px-4 py-3">
        <Terminal className="h-5 w-5 text-slate-300" aria-hidden />
        <span className="font-semibold text-white">Robot Logs</span>
        {isControlling ? (
          <span className="flex items-center gap-2 text-sm text-green-400">
            <span className="h-2.5 w-2.5 animate-pulse rounded-full bg-green-500" /> Live
          </span>
        ) : (
          <span className="flex items-center gap-2 text-sm text-red-400">
            <span className="h-2.5 w-2.5 rounded-full bg-red-500" /> Inactive
          </span>
        )}
        <div className="flex-1" />
        <button
          type="button"
          onClick={() => setExpanded((value) => !value)}
          className="flex items-center gap-2 rounded-lg px-4 py-2 text-slate-200 hover:bg-slate-700"
        >
          {expanded ? (
            <>
              <ChevronUp className="h-5 w-5" aria-hidden /> Hide
            </>
          ) : (
            <>
              <ChevronDown className="h-5 w-5" aria-hidden /> Show
            </>
          )}
        </button>
      </div>
      {expanded && (
        <>
          <div className="h-[500px] overflow-y-auto p-4 font-mono text-sm text-slate-200" data-testid="host-log-lines">
            {shown.length > 0 ? (
              shown.map((line, index) => (
                <div key={index} className="whitespace-pre-wrap break-all">
                  {line}
                </div>
              ))
            ) : (
              <div className="text-slate-500">{isControlling ? "Waiting for host output..." : "Robot host is not running yet"}</div>
            )}
          </div>
          <div className="border-t border-slate-700 px-4 py-2 font-mono text-xs text-slate-400">ENTRIES: {lines.length}</div>
        </>
      )}
    </div>
  );
}
