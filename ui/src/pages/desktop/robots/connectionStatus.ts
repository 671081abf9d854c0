import { useEffect } from "react";
import { useQuery } from "@tanstack/react-query";
import { core } from "@/lib/commands";
import { queryClient } from "@/store/queryClient";
import type { PairedRobotConnections } from "@/store/pairedRobots";

export interface RobotConnectionStatusEntry {
  connected: boolean;
  started: boolean;
  checkedAt: number;
  message: string;
}

export type RobotConnectionStatus = Record<string, RobotConnectionStatusEntry>;

export const ROBOT_CONNECTION_STATUS_KEY = ["robot-connection-status"] as const;
export const STATUS_POLL_MS = 10_000;

export function getRobotConnectionStatus(): RobotConnectionStatus {
  return queryClient.getQueryData<RobotConnectionStatus>(ROBOT_CONNECTION_STATUS_KEY) ?? {};
}

export function mergeRobotConnectionStatus(entries: RobotConnectionStatus): void {
  queryClient.setQueryData<RobotConnectionStatus>(ROBOT_CONNECTION_STATUS_KEY, { ...getRobotConnectionStatus(), ...entries });
}

export function removeRobotConnectionStatus(nickname: string): void {
  const { [nickname]: _removed, ...rest } = getRobotConnectionStatus();
  queryClient.setQueryData<RobotConnectionStatus>(ROBOT_CONNECTION_STATUS_KEY, rest);
}

export function useRobotConnectionStatus() {
  return useQuery({
    queryKey: ROBOT_CONNECTION_STATUS_KEY,
    queryFn: getRobotConnectionStatus,
    initialData: getRobotConnectionStatus,
    staleTime: Infinity,
    gcTime: Infinity,
  });
}

// The entry a status reply (a text) or a failure (undefined) gives.
export function statusEntry(reply: string | undefined, now: number): RobotConnectionStatusEntry {
  if (reply === undefined) return { connected: false, started: false, checkedAt: now, message: "Disconnected" };
  const started = reply.trim().toLowerCase() === "started";
  return { connected: true, started, checkedAt: now, message: started ? "Robot is started" : "Robot is stopped" };
}

// Asks every paired kiosk for its robot's status, one cycle at a time, the next cycle 10 s after
// the end of the last; restarted whenever the map of paired kiosks changes.
export function useRobotStatusPolling(connections: PairedRobotConnections): void {
  useEffect(() => {
    let cancelled = false;
    let running = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const cycle = async () => {
      if (running || cancelled) return;
      const paired = Object.entries(connections);
      if (paired.length === 0) return;
      running = true;
      try {
        const results = await Promise.allSettled(
          paired.map(([, c]) => core.get_kiosk_robot_status({ host: c.host, port: c.port, token: c.token })),
        );
        if (cancelled) return;
        const now = Date.now();
        const entries: RobotConnectionStatus = {};
        results.forEach((result, i) => {
          entries[paired[i][0]] = statusEntry(result.status === "fulfilled" ? String(result.value) : undefined, now);
        });
        if (Object.keys(entries).length > 0) mergeRobotConnectionStatus(entries);
      } finally {
        running = false;
        if (!cancelled) timer = setTimeout(cycle, STATUS_POLL_MS);
      }
    };
    void cycle();
    return () => {
      cancelled = true;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, [connections]);
}
