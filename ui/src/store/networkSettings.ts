import { useQuery } from "@tanstack/react-query";
import { invoke, isInShell } from "@/lib/bridge";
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
    queryFn: () => (isInShell() ? invoke<boolean>("is_access_point_active") : false),
  });
}

export function setAccessPointSSID(ssid: string): void {
  queryClient.setQueryData(ACCESS_POINT_SSID_KEY, ssid);
}

export function useGetAccessPointSSID() {
  const read = () => queryClient.getQueryData<string>(ACCESS_POINT_SSID_KEY) ?? DEFAULT_ACCESS_POINT_SSID;
  return useQuery({ queryKey: ACCESS_POINT_SSID_KEY, queryFn: read, initialData: read });
}

// A random default password, drawn once per page load.
const ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
let drawnPassword: string | undefined;
export function defaultAccessPointPassword(): string {
  if (drawnPassword === undefined) {
    const bytes = new Uint8Array(12);
    crypto.getRandomValues(bytes);
    drawnPassword = Array.from(bytes, (b) => ALPHABET[b % ALPHABET.length]).join("");
  }
  return drawnPassword;
}

export function setAccessPointPassword(password: string): void {
  queryClient.setQueryData(ACCESS_POINT_PASSWORD_KEY, password);
}

export function useGetAccessPointPassword() {
  const read = () => queryClient.getQueryData<string>(ACCESS_POINT_PASSWORD_KEY) ?? defaultAccessPointPassword();
  return useQuery({ queryKey: ACCESS_POINT_PASSWORD_KEY, queryFn: read, initialData: read });
}
