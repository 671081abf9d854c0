import { memo, useState } from "react";
import { ChevronDown, ChevronUp, Terminal } from "lucide-react";
import { inWords } from "@/lib/inWords";
import { SHOWN_LOG_LINES } from "./robotLogs";
import { useRobotLogCapture, useRobotLogEvents } from "./robotLogCapture";

// One line as it is shown; a line already in view is not shaped again when another arrives.
const LogLine = memo(function LogLine({ line }: { line: string }) {
  return <div className="whitespace-pre-wrap break-all">{inWords(line)}</div>;
});

// The live output of a robot's teleoperation or inference child and its link events, from the
// start's request on; the lines of a run stay after it has ended, with how it ended, until the
// next start. nickname is the bare nickname; "" shows every robot's lines.
export function RobotLogs({
  isControlling,
  nickname,
  embedded = false,
}: {
  isControlling: boolean;
  nickname: string;
  embedded?: boolean;
}) {
  useRobotLogEvents();
  const { lines, ended } = useRobotLogCapture(nickname);
  const [expanded, setExpanded] = useState(isControlling);
  // Only a change of the live state moves the panel: a run that ends keeps its lines in view; an
  // idle panel without lines stays folded.
  const [liveState, setLiveState] = useState(isControlling);
  if (liveState !== isControlling) {
    setLiveState(isControlling);
    setExpanded((open) => isControlling || (open && lines.length > 0));
  }

  const shown = lines.slice(-SHOWN_LOG_LINES);
  return (
    <div
      data-testid="robot-logs"
      className={`border border-slate-700 bg-slate-900/80 ${embedded ? "rounded-lg" : "rounded-2xl backdrop-blur"}`}
    >
      <div className={`flex flex-wrap items-center justify-between gap-2 ${embedded ? "px-3 py-2" : "px-4 py-3"}`}>
        <div className="flex min-w-0 flex-wrap items-center gap-2 text-white">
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
          {!isControlling && ended && (
            <span className="text-xs text-slate-300" data-testid="robot-logs-ended">
              {`Last run: ${ended}`}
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
          <div className="h-[500px] max-h-[60vh] overflow-y-auto bg-black/40 px-3 py-2 font-mono text-xs text-slate-200" data-testid="robot-logs-lines">
            {lines.length === 0 ? (
              <div className="text-slate-500">{isControlling ? "Waiting for robot output..." : "Log stream is inactive"}</div>
            ) : (
              shown.map((line, i) => (
                <LogLine key={`${lines.length - shown.length + i}`} line={line} />
              ))
            )}
          </div>
          <div className="px-3 py-1 text-xs text-slate-400">ENTRIES: {lines.length}</div>
        </>
      )}
    </div>
  );
}
