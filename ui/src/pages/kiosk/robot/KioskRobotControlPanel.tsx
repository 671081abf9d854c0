import { Play, Square } from "lucide-react";
import { Spinner } from "@/components/Spinner";
import { RUN_BUTTON, RunRefusal, useRunControl } from "@/components/RunControl";
import { LastRunNote } from "@/robots/lastRun";
import { KioskHostLogPanel } from "./KioskHostLogPanel";

export interface HostControl {
  isRobotStarted: boolean;
  isStarting: boolean;
  isStopping: boolean;
  handleStartRobot: (sent?: () => void) => unknown;
  handleStopRobot: () => unknown;
}

export function KioskRobotControlPanel({ nickname, control }: { nickname: string; control: HostControl }) {
  const { isRobotStarted, isStarting, isStopping } = control;
  const run = useRunControl({
    face: isRobotStarted ? "stop" : "start",
    pending: isStarting ? "start" : isStopping ? "stop" : false,
    onStart: control.handleStartRobot,
    onStop: control.handleStopRobot,
    run: `host:${nickname}`,
  });
  const { pending: busy, handlers } = run;
  const look = busy
    ? "bg-slate-600 text-slate-300"
    : isRobotStarted
      ? "bg-red-600 text-white hover:bg-red-500"
      : "bg-green-600 text-white hover:bg-green-500";
  return (
    <div className="flex flex-col gap-6">
      <div className="flex items-start justify-between gap-4">
        <div>
          <h3 className="text-2xl font-bold text-white">Robot Control</h3>
          <p className="text-slate-300">Start or stop the robot host process. Logs will stream below.</p>
        </div>
        <span
          data-testid="host-badge"
          className={`rounded-full px-4 py-1.5 text-sm font-semibold ${isRobotStarted ? "bg-green-500/20 text-green-300" : "bg-slate-600 text-slate-300"}`}
        >
          {isRobotStarted ? "Running" : "Stopped"}
        </span>
      </div>
      <button
        type="button"
        data-testid="host-button"
        {...handlers}
        className={`${RUN_BUTTON} flex w-full items-center justify-center gap-3 rounded-xl px-6 py-6 text-2xl font-semibold ${busy ? "cursor-wait " : ""}${look}`}
      >
        {busy ? (
          <>
            <Spinner /> {run.stopping ? "Stopping..." : "Starting..."}
          </>
        ) : isRobotStarted ? (
          <>
            <Square className="h-6 w-6" aria-hidden /> Stop Robot
          </>
        ) : (
          <>
            <Play className="h-6 w-6" aria-hidden /> Start Robot
          </>
        )}
      </button>
      <RunRefusal control={run} className="text-base" />
      <LastRunNote kind="kiosk-host" nickname={nickname} active={isRobotStarted || busy} className="text-base" />
      <KioskHostLogPanel isControlling={isRobotStarted || busy} nickname={nickname} />
    </div>
  );
}
