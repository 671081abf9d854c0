import { useState, type ReactNode } from "react";
import { toast } from "react-toastify";
import { Gamepad2, Play, Square } from "lucide-react";
import { errorText, invoke } from "@/lib/bridge";
import { toastErrorDefaults, toastSuccessDefaults } from "@/lib/toast";
import { Spinner } from "@/components/Spinner";
import { bareNickname, type OwnedRobotWithRobot } from "@/robots/ownedRobots";
import { hasCalibration, useGetCalibration } from "@/robots/calibration";
import { useGetRemoteConfig } from "@/robots/remoteConfig";
import { RobotLogs } from "@/robots/RobotLogs";
import { setRemoteRobotState, useGetRemoteRobotState } from "@/store/remoteRobotState";
import { buildRemoteTeleopConfig, isTeleopControlling, isTeleopLive, startBlocker } from "./teleop";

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
  const [toggling, setToggling] = useState(false);
  const { data: state } = useGetRemoteRobotState(stored);
  const calibration = useGetCalibration({ robotType, nickname: stored });
  const remote = useGetRemoteConfig({ nickname: stored });
  const controlling = isTeleopControlling(state);
  const busy = toggling || calibration.isLoading;
  const blocker = startBlocker({
    calibrated: hasCalibration(calibration.data),
    config: remote.data,
    configError: remote.isError && !remote.data ? errorText(remote.error) : undefined,
  });
  const disabled = busy || (!controlling && blocker !== undefined);
  const tooltip = !disabled ? "" : controlling || !blocker ? "" : blocker;

  const toggle = async () => {
    if (disabled) return;
    setToggling(true);
    if (controlling) {
      try {
        const reply = await invoke<string>("stop_remote_teleop", { nickname: bare });
        toast.success(`Remote Teleop stopped: ${reply}`, toastSuccessDefaults);
        setRemoteRobotState({ nickname: stored, status: "none", controlType: "none", controlledRobot: robot });
        onClose();
      } catch (error) {
        // The child may still run: the state stays as it is.
        console.error("Failed to toggle control:", error);
        toast.error(`Error: ${errorText(error)}`, toastErrorDefaults);
      } finally {
        setToggling(false);
      }
      return;
    }
    try {
      setRemoteRobotState({ nickname: stored, status: "starting", controlType: "teleop", controlledRobot: robot });
      if (!remote.data) throw new Error("The remote config has not loaded yet");
      const config = buildRemoteTeleopConfig(bare, remote.data);
      const reply = await invoke<string>("start_remote_teleop", { config });
      toast.success(`Remote Teleop started: ${reply}`, toastSuccessDefaults);
      setRemoteRobotState({ nickname: stored, status: "started", controlType: "teleop", controlledRobot: robot });
    } catch (error) {
      console.error("Failed to toggle control:", error);
      toast.error(`Error: ${errorText(error)}`, toastErrorDefaults);
      setRemoteRobotState({ nickname: stored, status: "none", controlType: "none", controlledRobot: robot });
    } finally {
      setToggling(false);
    }
  };

  return (
    <div className="flex flex-col gap-4 rounded-2xl border border-slate-700 bg-slate-800/60 p-5">
      <div className="flex items-center justify-between gap-4">
        <div className="flex items-center gap-3 text-white">
          <Gamepad2 className="h-6 w-6 text-yellow-400" aria-hidden />
          <h2 className="text-lg font-semibold">Teleoperate Robot</h2>
        </div>
        <div className="group relative">
          <button
            type="button"
            data-testid="teleop-toggle"
            aria-disabled={disabled}
            disabled={disabled}
            aria-describedby={tooltip ? "teleop-control-tooltip" : undefined}
            onClick={toggle}
            className={`flex w-44 items-center justify-center gap-2 rounded-lg px-4 py-2 text-sm font-semibold text-white ${
              disabled ? "cursor-not-allowed bg-slate-600 opacity-60" : controlling ? "bg-red-600 hover:bg-red-500" : "bg-green-600 hover:bg-green-500"
            }`}
          >
            {busy ? (
              <Spinner color="white" />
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
          {tooltip && (
            <div
              id="teleop-control-tooltip"
              role="tooltip"
              className="pointer-events-none absolute bottom-full right-0 z-20 mb-2 hidden w-56 rounded-md border-2 border-slate-500 bg-slate-950 px-3 py-2 text-xs text-white group-hover:block"
            >
              {tooltip}
              <span className="absolute right-6 top-full border-8 border-transparent border-t-slate-500" />
            </div>
          )}
        </div>
      </div>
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
