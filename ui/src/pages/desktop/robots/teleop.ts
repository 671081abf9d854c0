import { fpsProblem } from "@/robots/remoteConfig";
import type { RemoteRobotState } from "@/store/remoteRobotState";
import type { RemoteConfig, RemoteTeleopConfig } from "@/lib/records";

export const CALIBRATION_REQUIRED = "Auto calibration required before controlling";

export function buildRemoteTeleopConfig(nickname: string, config: RemoteConfig): RemoteTeleopConfig {
  return {
    nickname,
    remote_ip: config.remote_ip,
    left_arm_port: config.left_arm_port,
    right_arm_port: config.right_arm_port,
    keyboard: config.keyboard,
    fps: config.fps,
  };
}

export const isTeleopControlling = (state: RemoteRobotState) => state.status === "started" && state.controlType === "teleop";
export const isTeleopLive = (state: RemoteRobotState) =>
  state.controlType === "teleop" && (state.status === "starting" || state.status === "started");

// Why teleoperation cannot start now; undefined when it can.
export function startBlocker({
  calibrated,
  config,
  configError,
}: {
  calibrated: boolean;
  config: RemoteConfig | undefined;
  configError: string | undefined;
}): string | undefined {
  if (!calibrated) return CALIBRATION_REQUIRED;
  if (configError !== undefined) return `Remote config could not be loaded: ${configError}`;
  if (!config) return "Loading the remote config...";
  if (config.remote_ip.trim() === "") return "Set the robot's Host in the Config tab before controlling";
  return fpsProblem(config.fps);
}

// The start's confirmation as the remote teleoperation toast says it: the core answers with the
// wording of its local teleoperation, which its callers match on.
export function teleopStartedText(reply: string): string {
  return reply.replace(/^Local Teleop script started/, "Teleop script started");
}
