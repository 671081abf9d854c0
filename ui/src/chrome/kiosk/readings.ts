import { useEffect } from "react";
import { useQuery } from "@tanstack/react-query";
import { isInShell } from "@/lib/bridge";
import { core } from "@/lib/commands";
import { setSystemInfo, toSystemInfoView } from "@/store/systemInfo";
import type { KioskUpdateStatus } from "@/lib/records";

export const KIOSK_UPDATE_STATUS_KEY = ["kiosk", "update-status"] as const;
const HOUR_MS = 3_600_000;

// Reads the system information into the shared store at once and then every period.
export function useSystemInfoWriter(periodMs: number): void {
  useEffect(() => {
    const read = () =>
      core.get_system_info().then(
        (info) => setSystemInfo(toSystemInfoView(info)),
        (error) => console.error("Failed to get system info:", error),
      );
    void read();
    const timer = window.setInterval(() => void read(), periodMs);
    return () => window.clearInterval(timer);
  }, [periodMs]);
}

const NO_UPDATE: KioskUpdateStatus = { updateAvailable: false, appUpdateAvailable: false, lerobotUpdateAvailable: false };

export function useKioskUpdateStatus() {
  return useQuery({
    queryKey: KIOSK_UPDATE_STATUS_KEY,
    queryFn: () => (isInShell() ? core.kiosk_update_check() : Promise.resolve(NO_UPDATE)),
    staleTime: HOUR_MS,
    refetchInterval: HOUR_MS,
    refetchOnMount: true,
    refetchOnWindowFocus: false,
    retry: 1,
  });
}

// The address as the WiFi button and the home page show it.
export function addressText(address: string | undefined): string {
  const trimmed = (address ?? "").trim();
  if (trimmed === "" || trimmed.toLowerCase() === "unknown" || trimmed === "...") return "Disconnected";
  return address as string;
}

// A percent below 0 means no reading.
export const hasBatteryReading = (percent: number) => percent >= 0;
export const batteryText = (percent: number) => (hasBatteryReading(percent) ? `${percent}%` : "--");
