// The runs the core has, read when a page opens: a page reloaded, or opened after a run began,
// shows a teleoperation or a model that runs as running (Stop, the Remote Controls bar), so that
// no page sends a Start for a run that runs. The runs' ends are followed by their events.

import { core } from "@/lib/commands";
import type { OwnedRobotWithRobot } from "@/lib/records";
import { getRemoteRobotState, remoteStateWrites, setRemoteRobotState, type ControlledRobot, type RemoteControlType } from "@/store/remoteRobotState";
import { bareNickname, getOwnedRobots } from "./ownedRobots";
import { sendLostStopsAgain } from "./lostStops";
import { beginCapture, getRobotLogCapture } from "./robotLogCapture";

export async function readCoreRuns(): Promise<void> {
  // A Stop that an earlier load of the page sent is answered first: the runs read after it are
  // the ones it left.
  const lost = sendLostStopsAgain((kind, nickname) =>
    kind === "teleop" ? core.stop_remote_teleop({ nickname }) : core.stop_remote_inference({ nickname }),
  );
  if (lost) await lost;
  // A robot's entry that the page wrote while the core was asked (a Start or Stop of its own
  // answered) is newer than the answer, and stays.
  const asked = remoteStateWrites();
  const [teleops, inferences, robots] = await Promise.all([
    core.get_active_remote_teleops({}),
    core.get_active_remote_inferences({}),
    getOwnedRobots().catch((): OwnedRobotWithRobot[] => []),
  ]);
  const now = remoteStateWrites();
  const untouched = (stored: string) => (now.get(stored) ?? 0) === (asked.get(stored) ?? 0);
  const runs: [RemoteControlType, string[]][] = [
    ["teleop", teleops],
    ["inference", inferences],
  ];
  for (const [controlType, nicknames] of runs) {
    for (const bare of nicknames) {
      // Entries are keyed by the nickname as stored; the core knows the bare one.
      const owned: ControlledRobot[] = robots.filter((robot) => bareNickname(robot.nickname) === bare);
      for (const robot of owned.length > 0 ? owned : [{ nickname: bare }]) {
        const stored = robot.nickname ?? "";
        if (!untouched(stored) || getRemoteRobotState(stored).status !== "none") continue;
        setRemoteRobotState({ nickname: stored, status: "started", controlType, controlledRobot: robot });
        // Its lines from now on reach the robot's log panel.
        if (!getRobotLogCapture(bare).capturing) beginCapture(bare);
      }
    }
  }
}
