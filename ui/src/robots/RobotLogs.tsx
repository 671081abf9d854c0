import { useEffect, useState } from "react";
import { ChevronDown, ChevronUp, Terminal } from "lucide-react";
import { listen, type UnlistenFn } from "@/lib/bridge";
import {
  LINK_EVENTS,
  OUTPUT_EVENTS,
  SHOWN_LOG_LINES,
  appendLogLine,
  linkEventLine,
  outputEventLine,
  type LinkPayload,
} from "./robotLogs";

// The live output of a robot's teleoperation or inference child and its link events, while the
// robot is controlled. nickname is the bare nickname; "" shows every robot's lines.
export function RobotLogs({
  isControlling,
  nickname,
  embedded = false,
}: {
  isControlling: boolean;
  nickname: string;
  embedded?: boolean;
}) {
  const [lines, setLines] = useState<string[]>([]);
  const [expanded, setExpanded] = useState(isControlling);

  useEffect(() => {
    setExpanded(isControlling);
    if (!isControlling) setLines([]);
  }, [isControlling]);

  useEffect(() => {
    if (!isControlling) return;
    let active = true;
    const subscriptions: UnlistenFn[] = [];
    const add = (line: string | undefined) => {
      if (active && line !== undefined) setLines((buffer) => appendLogLine(buffer, line));
    };
    (async () => {
      const names = [...LINK_EVENTS.map((e) => e.event), ...OUTPUT_EVENTS];
      for (const name of names) {
        try {
          const unlisten = await listen(name, (event) =>
            add(
              OUTPUT_EVENTS.includes(name)
                ? outputEventLine(event.payload, nickname)
                : linkEventLine(name, event.payload as LinkPayload, nickname),
            ),
          );
          if (!active) {
            unlisten();
            return;
          }
          subscriptions.push(unlisten);
        } catch (error) {
          console.error(`Failed to listen to ${name}:`, error);
        }
      }
    })();
    return () => {
      active = false;
      subscriptions.forEach((unlisten) => unlisten());
    };
  }, [isControlling, nickname]);

  const shown = lines.slice(-SHOWN_LOG_LINES);
  return (
    <div
      data-testid="robot-logs"
      className={`border border-slate-700 bg-slate-900/80 ${embedded ? "rounded-lg" : "rounded-2xl backdrop-blur"}`}
    >
      <div className={`flex items-center justify-between ${embedded ? "px-3 py-2" : "px-4 py-3"}`}>
        <div className="flex items-center gap-2 text-white">
          <Terminal className="h-4 w-4" aria-hidden />
          <span className="font-semibold">Robot Logs</span>
          {isControlling ? (
            <span className="flex items-center gap-1 text-xs text-green-400" data-testid="robot-logs-status">
              <span className="h-2 w-2 animate-pulse rounded-full bg-green-400" />
              Live
            </span>
          ) : (
            <span className="flex items-center gap-1 text-xs text-red-400" data-testid="robot-logs-status">
              <span className="h-2 w-2 rounded-full bg-red-500" />
              Inactive
            </span>
          )}
        </div>
        <button
          type="button"
          className="flex items-center gap-1 text-sm text-slate-300 hover:text-white"
          onClick={() => setExpanded((value) => !value)}
        >
          {expanded ? <ChevronUp className="h-4 w-4" aria-hidden /> : <ChevronDown className="h-4 w-4" aria-hidden />}
          {expanded ? "Hide" : "Show"}
        </button>
      </div>
      {expanded && (
        <>
          <div className="h-[500px] overflow-y-auto bg-black/40 px-3 py-2 font-mono text-xs text-slate-200" data-testid="robot-logs-lines">
            {lines.length === 0 ? (
              <div className="text-slate-500">{isControlling ? "Waiting for robot output..." : "Log stream is inactive"}</div>
            ) : (
              shown.map((line, i) => (
                <div key={`${lines.length - shown.length + i}`} className="whitespace-pre-wrap break-all">
                  {line}
                </div>
              ))
            )}
          </div>
          <div className="px-3 py-1 text-xs text-slate-400">ENTRIES: {lines.length}</div>
        </>
      )}
    </div>
  );
}
