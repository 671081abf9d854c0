import { toast } from "react-toastify";
import { toastInfoDefaults } from "@/lib/toast";
import { useCoreEvent } from "@/lib/useEvent";
import { queryClient } from "@/store/queryClient";
import { REMOTE_ROBOT_ALL_STATE_KEY } from "@/store/keys";
import { setRemoteRobotState, type RemoteControlType, type RemoteRobotState } from "@/store/remoteRobotState";
import { bareNickname } from "./ownedRobots";

export interface ProcessShutdownPayload {
  nickname?: string;
  message?: string;
  exit_code?: number | null;
}

// Clears the remote state of every robot whose bare nickname is the ended child's and whose
// control is of that kind; the stored nicknames it cleared.
export function clearEndedControl(nickname: string, controlType: RemoteControlType): string[] {
  const all = queryClient.getQueryData<Record<string, RemoteRobotState>>(REMOTE_ROBOT_ALL_STATE_KEY) ?? {};
  const cleared: string[] = [];
  for (const [stored, state] of Object.entries(all)) {
    if (bareNickname(stored) !== nickname || state.controlType !== controlType) continue;
    setRemoteRobotState({ nickname: stored, status: "none", controlType: "none" });
    cleared.push(stored);
  }
  return cleared;
}

function onShutdown(controlType: RemoteControlType, payload: ProcessShutdownPayload | null | undefined) {
  const nickname = payload?.nickname ?? "";
  if (!nickname) return;
  clearEndedControl(nickname, controlType);
  toast.info(`${payload?.message || "Process ended"}: ${nickname}`, toastInfoDefaults);
}

// While mounted (once per page load, in the desktop frame): a teleoperation or inference child
// that ends by itself clears its robot's remote state.
export function useProcessShutdownWatcher(): void {
  useCoreEvent<ProcessShutdownPayload>("teleop-process-shutdown", (event) => onShutdown("teleop", event.payload));
  useCoreEvent<ProcessShutdownPayload>("inference-process-shutdown", (event) => onShutdown("inference", event.payload));
}

export function ProcessShutdownWatcher() {
  useProcessShutdownWatcher();
  return null;
}
