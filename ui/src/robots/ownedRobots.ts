import { keepPreviousData, useQuery } from "@tanstack/react-query";
import { core } from "@/lib/commands";
import { queryClient } from "@/store/queryClient";
import type { OwnedRobotWithRobot } from "@/lib/records";

export const BASE_OWNED_ROBOT_KEY = "owned-robot";
export const OWNED_ROBOTS_KEY = [BASE_OWNED_ROBOT_KEY] as const;
export const ownedRobotKey = (id: string) => [BASE_OWNED_ROBOT_KEY, "id", id] as const;
export const SELECTED_OWNED_ROBOT_KEY = ["selected-owned-robot"] as const;

const FRESH_MS = 30_000;

// A nickname with one leading "@" removed; "" when there is none.
export function bareNickname(nickname: string | null | undefined): string {
  if (!nickname) return "";
  return nickname.startsWith("@") ? nickname.slice(1) : nickname;
}

export async function getOwnedRobots(): Promise<OwnedRobotWithRobot[]> {
  try {
    return await core.get_owned_robots({});
  } catch (error) {
    console.error("getOwnedRobots error:", error);
    throw error;
  }
}

export function getOwnedRobotById({ id }: { id: string }): Promise<OwnedRobotWithRobot | null> {
  return core.get_owned_robot_by_id({ id });
}

export function getOwnedRobotByNickname({ nickname }: { nickname: string }): Promise<OwnedRobotWithRobot | null> {
  return core.get_owned_robot_by_nickname({ nickname });
}

// A robot's folder and calibration file ("<nickname>.json") are named after its nickname; a file
// name takes at most 255 bytes, and the calibration file is written through a temporary file
// whose name adds up to 24 bytes more. The core refuses what this refuses, in the same words.
export const MAX_NICKNAME_BYTES = 255 - ".json".length - 24;

const WINDOWS_RESERVED = '<>:"|?*';
// Windows counts the superscripts "¹", "²" and "³" as digits of COM and LPT.
const WINDOWS_DEVICE = /^(CON|PRN|AUX|NUL|CONIN\$|CONOUT\$|COM[0-9¹²³]|LPT[0-9¹²³])$/i;

const codePoint = (code: number) => `U+${code.toString(16).toUpperCase().padStart(4, "0")}`;

// Why the nickname cannot be a file name on Linux or on Windows, or undefined when it can: in
// the core's order, with the core's reasons.
function fileNameProblem(nickname: string): string | undefined {
  if (nickname === "") return "it is empty";
  // A surrogate that stands alone has no UTF-8 form: the core would be sent a name it cannot read.
  if (/\p{Cs}/u.test(nickname)) return "it is not whole UTF-8 text";
  if (nickname === "." || nickname === "..") return '"." and ".." name folders';
  for (const char of nickname) {
    const code = char.codePointAt(0) ?? 0;
    if (char === "/" || char === "\\") return `it holds the separator "${char}"`;
    if (code < 0x20 || code === 0x7f || (code >= 0x80 && code <= 0x9f)) return `it holds the control character ${codePoint(code)}`;
    if (WINDOWS_RESERVED.includes(char)) return `it holds "${char}", which Windows keeps out of file names`;
  }
  if (nickname.endsWith(".") || nickname.endsWith(" ")) return "it ends with a dot or a space, which Windows drops from file names";
  const stem = nickname.split(".")[0].replace(/ +$/, "");
  if (WINDOWS_DEVICE.test(stem)) return `"${stem}" is a device name on Windows`;
  return undefined;
}

// Why the nickname cannot name the robot's files, or undefined when it can.
export function nicknameProblem(nickname: string): string | undefined {
  const bytes = new TextEncoder().encode(nickname).length;
  if (bytes > MAX_NICKNAME_BYTES) {
    return `Nickname is too long: it takes ${bytes} bytes in UTF-8, and a robot's files are named after it, which allows at most ${MAX_NICKNAME_BYTES}`;
  }
  const why = fileNameProblem(nickname);
  return why === undefined ? undefined : `Nickname cannot name the robot's files: ${why}`;
}

export function addOwnedRobot({ robotId, nickname }: { robotId: string; nickname: string }) {
  return core.add_owned_robot({ request: { robot_id: robotId, nickname } });
}

export function deleteOwnedRobot({ id }: { id: string }): Promise<void> {
  return core.delete_owned_robot({ id });
}

export function useGetOwnedRobots({ enabled = true }: { enabled?: boolean } = {}) {
  return useQuery({
    queryKey: OWNED_ROBOTS_KEY,
    queryFn: getOwnedRobots,
    enabled,
    staleTime: FRESH_MS,
    refetchOnWindowFocus: false,
    placeholderData: keepPreviousData,
  });
}

export function useGetOwnedRobot({ id, enabled = true }: { id: string; enabled?: boolean }) {
  return useQuery({
    queryKey: ownedRobotKey(id),
    queryFn: () => (id ? getOwnedRobotById({ id }) : Promise.resolve(null)),
    enabled: enabled && id !== "",
    staleTime: FRESH_MS,
    refetchOnWindowFocus: false,
  });
}

const readSelected = () => queryClient.getQueryData<OwnedRobotWithRobot | null>(SELECTED_OWNED_ROBOT_KEY) ?? null;

export function useSelectedOwnedRobot() {
  return useQuery({
    queryKey: SELECTED_OWNED_ROBOT_KEY,
    queryFn: readSelected,
    initialData: readSelected,
    staleTime: Infinity,
    gcTime: Infinity,
  });
}

export function setSelectedOwnedRobot(record: OwnedRobotWithRobot | null): void {
  queryClient.setQueryData(SELECTED_OWNED_ROBOT_KEY, record);
}

export function invalidateOwnedRobots(): Promise<void> {
  return queryClient.invalidateQueries({ queryKey: OWNED_ROBOTS_KEY });
}
