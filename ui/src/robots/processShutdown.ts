import { useEffect } from "react";
import { exitInWords } from "@/lib/inWords";
import type { ProcessShutdownPayload } from "@/lib/events";
import { useCoreEvent } from "@/lib/useEvent";
import type { RemoteControlType } from "@/store/remoteRobotState";
import { readCoreRuns } from "./coreRuns";
import { childEnded, robotLogEventsReady, useRobotLogEvents } from "./robotLogCapture";

function onShutdown(controlType: RemoteControlType, payload: ProcessShutdownPayload | null | undefined) {
  const nickname = payload?.nickname ?? "";
  if (!nickname) return;
  childEnded({ nickname, controlType, how: exitInWords(payload?.exit_code) }, payload?.message || "Process ended");
}

// While mounted (once per page load, in the desktop frame): the runs the core has are read once
// the run events are listened to (so that an end after the reading is seen), a teleoperation or
// inference child that ends by itself clears its robot's remote state, and the robot log events
// are listened to for the whole page load, so that a run's end is seen on every page.
export function useProcessShutdownWatcher(): void {
  useRobotLogEvents();
  useEffect(() => {
    void robotLogEventsReady()
      .then(readCoreRuns)
      .catch((error: unknown) => console.error("Failed to read the running runs:", error));
  }, []);
  useCoreEvent("teleop-process-shutdown", (event) => onShutdown("teleop", event.payload));
  useCoreEvent("inference-process-shutdown", (event) => onShutdown("inference", event.payload));
}

export function ProcessShutdownWatcher() {
  useProcessShutdownWatcher();
  return null;
}
