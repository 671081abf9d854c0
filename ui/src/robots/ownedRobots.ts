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

// A robot's folder and calibration file ("<nickname>.json") are named after its nickname, and a
// file name takes at most 255 bytes; the core refuses a longer nickname in the same words.
export const MAX_NICKNAME_BYTES = 255 - ".json".length;

// Why the nickname cannot name the robot's files, or undefined when it can.
export function nicknameProblem(nickname: string): string | undefined {
  const bytes = new TextEncoder().encode(nickname).length;
  if (bytes <= MAX_NICKNAME_BYTES) return undefined;
  return `Nickname is too long: it takes ${bytes} bytes in UTF-8, and a robot's files are named after it, which allows at most ${MAX_NICKNAME_BYTES}`;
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
