import { useQuery } from "@tanstack/react-query";
import { queryClient } from "./queryClient";
import { SYSTEM_INFO_KEY } from "./keys";
import type { SystemInfo } from "@/lib/records";

export interface SystemInfoView {
  ipAddress: string;
  temperature: string;
  batteryData: { voltage: number; percent: number; charging: boolean };
}

export const SYSTEM_INFO_PLACEHOLDER: SystemInfoView = {
  ipAddress: "...",
  temperature: "...",
  batteryData: { voltage: -1, percent: -1, charging: false },
};

export function toSystemInfoView(info: SystemInfo): SystemInfoView {
  return { ipAddress: info.ip_address, temperature: info.temperature, batteryData: info.battery_data };
}

const read = () => queryClient.getQueryData<SystemInfoView>(SYSTEM_INFO_KEY) ?? SYSTEM_INFO_PLACEHOLDER;

export function setSystemInfo(view: SystemInfoView): void {
  queryClient.setQueryData(SYSTEM_INFO_KEY, view);
}

export function useGetSystemInfo() {
  return useQuery({ queryKey: SYSTEM_INFO_KEY, queryFn: read, initialData: read, staleTime: 10_000 });
}
