import { useQuery } from "@tanstack/react-query";
import { isInShell } from "@/lib/bridge";
import { core } from "@/lib/commands";
import { queryClient } from "@/store/queryClient";
import { getPairedRobotConnections, usePairedRobotConnections } from "@/store/pairedRobots";
import { bareNickname } from "./ownedRobots";
import type { RemoteConfig } from "@/lib/records";

// The robot password the interface's defaults carry: a setting of the build, none when unset.
const DEFAULT_ROBOT_PASSWORD: string = import.meta.env.VITE_DEFAULT_ROBOT_PASSWORD ?? "";

export function defaultRemoteConfig(remoteIp = ""): RemoteConfig {
  return {
    remote_ip: remoteIp,
    remote_port: "22",
    username: "kestrova",
    password: DEFAULT_ROBOT_PASSWORD,
    left_arm_port: "COM3",
    right_arm_port: "COM8",
    keyboard: "keyboard",
    fps: 30,
  };
}

export const remoteConfigKey = (nickname: string) => ["remote-control-config", "config", nickname] as const;

// The host a paired kiosk answered from, under the bare form of the nickname; "" when unpaired.
export function pairedHost(nickname: string | null | undefined, connections = getPairedRobotConnections()): string {
  return connections[bareNickname(nickname)]?.host ?? "";
}

export function usePairedHost(nickname: string | null | undefined): string {
  const { data } = usePairedRobotConnections();
  return pairedHost(nickname, data ?? {});
}

export function setRemoteConfig({ nickname, config }: { nickname: string; config: RemoteConfig }): void {
  queryClient.setQueryData(remoteConfigKey(nickname), config);
}

export function writeRemoteConfig({ nickname, config }: { nickname: string; config: RemoteConfig }): Promise<void> {
  return core.write_remote_config({ config, nickname });
}

// The robot's remote_config.json, with the paired kiosk's host as its address. A failed read
// fails the query: the views show the error instead of defaults that a save would write over
// the real file.
export async function loadRemoteConfig(nickname: string): Promise<RemoteConfig> {
  if (!isInShell()) {
    return queryClient.getQueryData<RemoteConfig>(remoteConfigKey(nickname)) ?? defaultRemoteConfig(pairedHost(nickname));
  }
  let config: RemoteConfig;
  try {
    config = await core.read_remote_config({ nickname });
  } catch (error) {
    console.error("Failed to load remote config:", error);
    throw error;
  }
  const host = pairedHost(nickname);
  return host ? { ...config, remote_ip: host } : config;
}

export function useGetRemoteConfig({ nickname }: { nickname: string | null | undefined }) {
  const name = nickname ?? "";
  return useQuery({
    queryKey: remoteConfigKey(name),
    queryFn: () => loadRemoteConfig(name),
    enabled: name !== "",
  });
}

// Writes the host of a freshly paired kiosk into the robot's remote configuration, once.
export async function storePairedHost(nickname: string, host: string): Promise<void> {
  try {
    const config = await core.read_remote_config({ nickname });
    const updated = { ...config, remote_ip: host };
    await writeRemoteConfig({ nickname, config: updated });
    setRemoteConfig({ nickname, config: updated });
  } catch (error) {
    console.error("Failed to sync paired host into remote config:", error);
  }
}

// Why a frame rate cannot be used; undefined when it can.
export function fpsProblem(fps: number): string | undefined {
  if (!Number.isInteger(fps) || fps < 1) return "FPS must be a whole number of at least 1.";
  if (fps > 0xffffffff) return "FPS is too large.";
  return undefined;
}
