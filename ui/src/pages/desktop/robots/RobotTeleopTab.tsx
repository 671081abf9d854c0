import type { ReactNode } from "react";
import { Gamepad2, Play, Square } from "lucide-react";
import { errorText } from "@/lib/bridge";
import { core } from "@/lib/commands";
import { inWords } from "@/lib/inWords";
import { toast, toastErrorDefaults, toastSuccessDefaults } from "@/lib/toast";
import { HoverTooltip } from "@/components/HoverTooltip";
import { RUN_BUTTON, RunRefusal, useRunControl } from "@/components/RunControl";
import { Spinner } from "@/components/Spinner";
import { bareNickname } from "@/robots/ownedRobots";
import { useGetCalibration } from "@/robots/calibration";
import { useGetRemoteConfig } from "@/robots/remoteConfig";
import { LastRunNote } from "@/robots/lastRun";
import { sendStop } from "@/robots/lostStops";
import { RobotLogs } from "@/robots/RobotLogs";
import { beginCapture, endCapture, robotLogEventsReady } from "@/robots/robotLogCapture";
import { setRemoteRobotState, useGetRemoteRobotState } from "@/store/remoteRobotState";
import { buildRemoteTeleopConfig, isTeleopControlling, isTeleopLive, startBlocker, teleopStartedText } from "./teleop";
import type { OwnedRobotWithRobot } from "@/lib/records";

export function TeleopControlPanel({
  robot,
  onClose,
  logs,
}: {
  robot: OwnedRobotWithRobot;
  onClose: () => void;
  logs?: ReactNode;
}) {
  const stored = robot.nickname ?? "";
  const bare = bareNickname(stored);
  const robotType = robot.robot?.robot_type ?? "";
  const { data: state } = useGetRemoteRobotState(stored);
  const calibration = useGetCalibration({ robotType, nickname: stored });
  const remote = useGetRemoteConfig({ nickname: stored });
  const controlling = isTeleopControlling(state);
  const blocker = startBlocker({
    calibrated: calibration.data !== undefined,
    config: remote.data,
    configError: remote.isError && !remote.data ? inWords(errorText(remote.error)) : undefined,
  });
  // A Stop is never held back: only a Start waits for the calibration and the configuration.
  const blocked = !controlling && (calibration.isLoading || blocker !== undefined);

  const stop = async () => {
    try {
      const reply = await sendStop("teleop", bare, () => core.stop_remote_teleop({ nickname: bare }));
      toast.success(`Remote Teleop stopped: ${reply}`, toastSuccessDefaults);
      endCapture(bare, "stopped");
      setRemoteRobotState({ nickname: stored, status: "none", controlType: "none", controlledRobot: robot });
      onClose();
    } catch (error) {
      // The child may still run: the state stays as it is.
      console.error("Failed to toggle control:", error);
      toast.error(`Error: ${inWords(errorText(error))}`, toastErrorDefaults);
    }
  };

  const start = async (sent?: () => void): Promise<boolean> => {
    try {
      // The robot's lines are listened to before anything starts, so that none is lost.
      await robotLogEventsReady();
      beginCapture(bare);
      setRemoteRobotState({ nickname: stored, status: "starting", controlType: "teleop", controlledRobot: robot });
      if (!remote.data) throw new Error("The remote config has not loaded yet");
      const config = buildRemoteTeleopConfig(bare, remote.data);
      const answer = core.start_remote_teleop({ config });
      // A Stop pressed from now on goes to the core after this start.
      sent?.();
      const reply = await answer;
      toast.success(`Remote Teleop started: ${teleopStartedText(reply)}`, toastSuccessDefaults);
      setRemoteRobotState({ nickname: stored, status: "started", controlType: "teleop", controlledRobot: robot });
      return true;
    } catch (error) {
      console.error("Failed to toggle control:", error);
      const text = inWords(errorText(error));
      toast.error(`Error: ${text}`, toastErrorDefaults);
      endCapture(bare, `did not start: ${text}`);
      setRemoteRobotState({ nickname: stored, status: "none", controlType: "none", controlledRobot: robot });
      return false;
    }
  };

  const control = useRunControl({ face: controlling ? "stop" : "start", blocked, onStart: start, onStop: stop, run: `teleop:${bare}` });
  const busy = control.pending || (!controlling && calibration.isLoading);
  const disabled = busy || blocked;
  const tooltip = !disabled ? "" : controlling || !blocker ? "" : blocker;

  return (
    <div className="flex flex-col gap-4 rounded-2xl border border-slate-700 bg-slate-800/60 p-5" data-testid="teleop-panel">
      <div className="flex flex-wrap items-center justify-between gap-4">
        <div className="flex items-center gap-3 text-white">
          <Gamepad2 className="h-6 w-6 text-yellow-400" aria-hidden />
          <h2 className="text-lg font-semibold">Teleoperate Robot</h2>
        </div>
        <HoverTooltip id="teleop-control-tooltip" text={tooltip} className={disabled ? "cursor-not-allowed" : ""}>
          <button
            type="button"
            data-testid="teleop-toggle"
            {...control.handlers}
            disabled={blocked}
            aria-describedby={tooltip ? "teleop-control-tooltip" : undefined}
            className={`${RUN_BUTTON} flex w-44 items-center justify-center gap-2 rounded-lg px-4 py-2 text-sm font-semibold text-white ${
              blocked
                ? "pointer-events-none bg-slate-600 opacity-60"
                : busy
                  ? "cursor-wait bg-slate-600 opacity-60"
                  : controlling
                  ? "bg-red-600 hover:bg-red-500"
                  : "bg-green-600 hover:bg-green-500"
            }`}
          >
            {control.stopping ? (
              <>
                <Spinner color="white" /> Stopping…
              </>
            ) : busy ? (
              <>
                <Spinner color="white" /> Starting…
              </>
            ) : controlling ? (
              <>
                <Square className="h-4 w-4" aria-hidden /> Stop Control
              </>
            ) : (
              <>
                <Play className="h-4 w-4" aria-hidden /> Start Control
              </>
            )}
          </button>
        </HoverTooltip>
      </div>
      <RunRefusal control={control} className="self-end" />
      <LastRunNote kind="teleop" nickname={bare} active={isTeleopLive(state) || control.pending} />
      {logs}
    </div>
  );
}

export function RobotTeleopTab({ robot }: { robot: OwnedRobotWithRobot }) {
  const { data: state } = useGetRemoteRobotState(robot.nickname ?? "");
  return (
    <TeleopControlPanel
      robot={robot}
      onClose={() => {}}
      logs={<RobotLogs isControlling={isTeleopLive(state)} nickname={bareNickname(robot.nickname)} embedded />}
    />
  );
}
