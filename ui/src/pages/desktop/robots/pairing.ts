import { core } from "@/lib/commands";
import { addOwnedRobot, getOwnedRobotByNickname, invalidateOwnedRobots, nicknameProblem } from "@/robots/ownedRobots";
import { storePairedHost } from "@/robots/remoteConfig";
import { setPairedRobotConnection } from "@/store/pairedRobots";
import { mergeRobotConnectionStatus } from "./connectionStatus";
import { chooseTemplate, type PairingTarget } from "./robotList";
import type { PairedKioskRobot } from "@/lib/records";

export const CLIENT_NAME = "Desktop App";

// Pairs with the kiosk through the code it shows, and registers its robot here: a template when
// none exists, an owned robot of the kiosk's nickname, the connection and its status. Resolves
// with the kiosk's reply; rejects with the failure.
export async function pairWithKiosk(target: PairingTarget, code: string): Promise<PairedKioskRobot> {
  // A kiosk whose nickname cannot name the robot's files here is not paired at all.
  const before = nicknameProblem(target.nickname);
  if (before) throw new Error(before);
  const reply = await core.pair_with_kiosk_robot({ host: target.host, code, clientName: CLIENT_NAME });
  const problem = nicknameProblem(reply.nickname);
  if (problem) throw new Error(problem);
  const templates = await core.get_all_robots();
  let template = chooseTemplate(templates ?? [], reply);
  if (!template?.id) {
    try {
      template = await core.upsert_robot_template({
        robotType: reply.robot_type,
        robotName: reply.robot_name,
      });
    } catch (error) {
      console.error("Failed to create local robot template:", error);
    }
  }
  if (!template?.id) throw new Error("No robot template available locally.");
  const existing = await getOwnedRobotByNickname({ nickname: reply.nickname });
  if (existing === null) await addOwnedRobot({ robotId: template.id, nickname: reply.nickname });
  setPairedRobotConnection(reply.nickname, {
    nickname: reply.nickname,
    host: target.host,
    port: reply.service_port,
    token: reply.token,
    robotType: reply.robot_type,
    robotName: reply.robot_name,
    pairedAt: Date.now(),
  });
  mergeRobotConnectionStatus({
    [reply.nickname]: { connected: true, started: false, checkedAt: Date.now(), message: "Paired and reachable" },
  });
  await storePairedHost(reply.nickname, target.host);
  await invalidateOwnedRobots();
  return reply;
}
