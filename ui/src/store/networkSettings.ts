import { useQuery } from "@tanstack/react-query";
import { isInShell } from "@/lib/bridge";
import { core } from "@/lib/commands";
import { generate_robot_password } from "@/lib/robotPassword";
import { queryClient } from "./queryClient";
import {
  ACCESS_POINT_ENABLED_KEY,
  ACCESS_POINT_PASSWORD_KEY,
  ACCESS_POINT_SSID_KEY,
  SAVED_WIFI_SSIDS_KEY,
} from "./keys";

export const DEFAULT_ACCESS_POINT_SSID = "kestrova";

// Saved Wi-Fi names, most recent first.
export function getSavedWiFiSSIDs(): string[] {
  return queryClient.getQueryData<string[]>(SAVED_WIFI_SSIDS_KEY) ?? [];
}

export function addSavedWiFiSSID(ssid: string): void {
  queryClient.setQueryData<string[]>(SAVED_WIFI_SSIDS_KEY, [ssid, ...getSavedWiFiSSIDs().filter((s) => s !== ssid)]);
}

export function removeSavedWiFiSSID(ssid: string): void {
  const saved = getSavedWiFiSSIDs();
  if (!saved.includes(ssid)) return;
  queryClient.setQueryData<string[]>(SAVED_WIFI_SSIDS_KEY, saved.filter((s) => s !== ssid));
}

export function setAccessPointEnabled(enabled: boolean): void {
  queryClient.setQueryData(ACCESS_POINT_ENABLED_KEY, enabled);
}

export function useGetAccessPointEnabled() {
  return useQuery({
    queryKey: ACCESS_POINT_ENABLED_KEY,
    queryFn: async () => {
      if (!isInShell()) return false;
      try {
        return (await core.is_access_point_active()) === true;
      } catch (error) {
        console.error("Failed to check if access point is active:", error);
        return false;
      }
    },
  });
}

export function setAccessPointSSID(ssid: string): void {
  queryClient.setQueryData(ACCESS_POINT_SSID_KEY, ssid);
}

export function useGetAccessPointSSID() {
  const read = () => queryClient.getQueryData<string>(ACCESS_POINT_SSID_KEY) ?? DEFAULT_ACCESS_POINT_SSID;
  return useQuery({ queryKey: ACCESS_POINT_SSID_KEY, queryFn: read, initialData: read });
}

// The default access-point password: drawn once per page load from the robot password
// generator, and kept in the persisted cache from its first read on.
let drawnPassword: string | undefined;
export function defaultAccessPointPassword(): string {
  if (drawnPassword === undefined) drawnPassword = generate_robot_password();
  return drawnPassword;
}

export function setAccessPointPassword(password: string): void {
  queryClient.setQueryData(ACCESS_POINT_PASSWORD_KEY, password);
}

export function useGetAccessPointPassword() {
  const read = () => queryClient.getQueryData<string>(ACCESS_POINT_PASSWORD_KEY) ?? defaultAccessPointPassword();
  return useQuery({ queryKey: ACCESS_POINT_PASSWORD_KEY, queryFn: read, initialData: read });
}
