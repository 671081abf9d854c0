import { bareNickname } from "@/robots/ownedRobots";
import type { PairedRobotConnections } from "@/store/pairedRobots";
import type { RobotConnectionStatusEntry } from "./connectionStatus";
import type { DiscoveredKioskRobot, OwnedRobotWithRobot, PairedKioskRobot, RobotTemplate } from "@/lib/records";

// One card of the robot list.
export interface RobotListItem {
  id: string;
  name: string;
  nickname: string;
  normalizedNickname: string;
  host: string;
}

// The kiosk the pairing dialog is open for.
export interface PairingTarget {
  host: string;
  servicePort: number;
  robotName: string;
  nickname: string;
  robotType: string;
}

export function toRobotListItem(robot: OwnedRobotWithRobot, connections: PairedRobotConnections): RobotListItem {
  const bare = bareNickname(robot.nickname);
  return {
    id: robot.id,
    name: robot.robot?.name || "Robot",
    nickname: bare ? `@${bare}` : "",
    normalizedNickname: bare,
    host: connections[bare]?.host ?? "",
  };
}

export function toPairingTarget(robot: DiscoveredKioskRobot): PairingTarget {
  return {
    host: robot.host,
    servicePort: robot.service_port,
    robotName: robot.robot_name,
    nickname: robot.nickname,
    robotType: robot.robot_type,
  };
}

const lower = (value: string | null | undefined) => (value ?? "").toLowerCase();

// The local template a paired kiosk's robot is registered under: one of the kiosk's robot type,
// else one of its robot name, else the first; none for an empty list.
export function chooseTemplate(templates: RobotTemplate[], reply: PairedKioskRobot): RobotTemplate | undefined {
  return (
    templates.find((t) => lower(t.robot_type) === lower(reply.robot_type)) ??
    templates.find((t) => lower(t.name) === lower(reply.robot_name)) ??
    templates[0]
  );
}

export const INCORRECT_PIN = "Incorrect pin code.";

// The message a failed pairing shows, and whether it is the wrong-code one.
export function pairingFailureMessage(text: string): { message: string; wrongCode: boolean } {
  const trimmed = text.trim();
  const folded = trimmed.toLowerCase();
  if (folded.includes("invalid pairing code") || folded.includes("invalid code") || folded.includes("pairing code")) {
    return { message: INCORRECT_PIN, wrongCode: true };
  }
  return { message: trimmed || "Failed to pair robot.", wrongCode: false };
}

// The address a kiosk that paused pairing sees this desktop at, as its refusal names it: the one
// to pick on the kiosk's screen. Null for any other failure.
export function pausedPairingAddress(text: string): string | null {
  const found = /pick this desktop's address, ([^,\s]+),/.exec(text);
  return found ? found[1] : null;
}

// The line beside the Discover button.
export function discoveryStatusText(count: number, discoveredOnce: boolean): string {
  if (count > 0) return `${count} new robot(s) found`;
  return discoveredOnce ? "No new robots found" : "";
}

export function unpairedName(item: RobotListItem): string {
  return item.name || item.nickname || "this robot";
}

// Whether a paired robot answers, as the card says it: the kiosk's answer of the last check
// (every 10 s while the list is shown), "Checking..." until the first one. A robot that is not
// paired is not checked.
export interface Reachability {
  state: "checking" | "reachable" | "unreachable";
  text: string;
}

export function reachabilityOf(item: RobotListItem, entry: RobotConnectionStatusEntry | undefined): Reachability | undefined {
  if (!item.host) return undefined;
  if (!entry) return { state: "checking", text: "Checking..." };
  if (!entry.connected) return { state: "unreachable", text: "Unreachable" };
  return { state: "reachable", text: `Reachable · ${entry.message}` };
}
