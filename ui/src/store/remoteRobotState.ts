import { useQuery } from "@tanstack/react-query";
import { queryClient } from "./queryClient";
import { REMOTE_ROBOT_ALL_STATE_KEY, remoteRobotStateKey } from "./keys";

export type RemoteRobotStatus =
  | "none"
  | "connecting"
  | "connected"
  | "disconnecting"
  | "starting"
  | "started"
  | "stopping";
export type RemoteControlType = "none" | "teleop" | "inference";

// The owned robot record a control runs for; pages fill the other fields.
export interface ControlledRobot {
  id?: string;
  nickname?: string | null;
  [field: string]: unknown;
}

export interface RemoteRobotState {
  status: RemoteRobotStatus;
  controlType: RemoteControlType;
  controlledRobot: ControlledRobot | null;
}

export const DEFAULT_REMOTE_ROBOT_STATE: RemoteRobotState = {
  status: "none",
  controlType: "none",
  controlledRobot: null,
};

export function getRemoteRobotState(nickname?: string | null): RemoteRobotState {
  return (
    queryClient.getQueryData<RemoteRobotState>(remoteRobotStateKey(nickname ?? "")) ?? DEFAULT_REMOTE_ROBOT_STATE
  );
}

// How many times each robot's entry was written in this page load: a reading of the core's runs
// that was asked before the page's own write is older than it.
const writes = new Map<string, number>();
export function remoteStateWrites(): ReadonlyMap<string, number> {
  return new Map(writes);
}

// Replaces each of status, controlType and controlledRobot that is given (null keeps the old
// value), in the robot's own entry and in the map of all robots.
export function setRemoteRobotState({
  nickname,
  status = null,
  controlType = null,
  controlledRobot = null,
}: {
  nickname?: string | null;
  status?: RemoteRobotStatus | null;
  controlType?: RemoteControlType | null;
  controlledRobot?: ControlledRobot | null;
}): RemoteRobotState {
  const name = nickname ?? "";
  const previous = getRemoteRobotState(name);
  const next: RemoteRobotState = {
    status: status ?? previous.status,
    controlType: controlType ?? previous.controlType,
    controlledRobot: controlledRobot ?? previous.controlledRobot,
  };
  writes.set(name, (writes.get(name) ?? 0) + 1);
  queryClient.setQueryData(remoteRobotStateKey(name), next);
  queryClient.setQueryData<Record<string, RemoteRobotState>>(REMOTE_ROBOT_ALL_STATE_KEY, (all) => ({
    ...(all ?? {}),
    [name]: next,
  }));
  return next;
}

export function useGetRemoteRobotState(nickname?: string | null) {
  const name = nickname ?? "";
  return useQuery({
    queryKey: remoteRobotStateKey(name),
    queryFn: () => getRemoteRobotState(name),
    initialData: () => getRemoteRobotState(name),
    // Written directly: a re-read in flight must not overwrite a newer write.
    staleTime: Infinity,
  });
}

export function useGetRemoteRobotsState() {
  return useQuery({
    queryKey: REMOTE_ROBOT_ALL_STATE_KEY,
    queryFn: () => queryClient.getQueryData<Record<string, RemoteRobotState>>(REMOTE_ROBOT_ALL_STATE_KEY) ?? {},
    initialData: () => queryClient.getQueryData<Record<string, RemoteRobotState>>(REMOTE_ROBOT_ALL_STATE_KEY) ?? {},
    staleTime: Infinity,
  });
}
