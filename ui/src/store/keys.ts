import type { QueryKey } from "@tanstack/react-query";

// True when both keys are present, have the same length and are equal element by element.
export function AreKeysEqual(a: QueryKey | null | undefined, b: QueryKey | null | undefined): boolean {
  try {
    if (!a || !b || a.length !== b.length) return false;
    return a.every((part, i) => part === b[i]);
  } catch {
    return false;
  }
}

export const APP_MODE_KEY = ["app-mode"] as const;
export const LEROBOT_UPDATE_STATUS_KEY = ["lerobot", "update-status"] as const;
export const SYSTEM_INFO_KEY = ["system-info", "data"] as const;
export const REMOTE_ROBOT_ALL_STATE_KEY = ["remote-robot-state-config", "all-state"] as const;
export const remoteRobotStateKey = (nickname: string) => ["remote-robot-state-config", "state", nickname] as const;
export const PAIRED_ROBOT_CONNECTIONS_KEY = ["paired-robot-connections"] as const;
export const SELECTED_ROBOT_KEY = ["selected-robot"] as const;
export const modalKey = (id: string) => ["modal", "state", id] as const;
export const SAVED_WIFI_SSIDS_KEY = ["wifi", "saved-ssids"] as const;
export const ACCESS_POINT_ENABLED_KEY = ["access-point", "enabled"] as const;
export const ACCESS_POINT_SSID_KEY = ["access-point", "ssid"] as const;
export const ACCESS_POINT_PASSWORD_KEY = ["access-point", "password"] as const;
export const DESKTOP_EXTRAS_KEY = ["setup", "desktop-extras"] as const;
export const SETUP_STATUS_KEY = ["setup", "status"] as const;

// The entries that survive a restart; no other entry is written to local storage.
export const PERSISTED_KEYS: readonly QueryKey[] = [
  SAVED_WIFI_SSIDS_KEY,
  ACCESS_POINT_ENABLED_KEY,
  ACCESS_POINT_SSID_KEY,
  ACCESS_POINT_PASSWORD_KEY,
  SELECTED_ROBOT_KEY,
  PAIRED_ROBOT_CONNECTIONS_KEY,
  DESKTOP_EXTRAS_KEY,
];

export function isPersistedKey(key: QueryKey): boolean {
  return PERSISTED_KEYS.some((persisted) => AreKeysEqual(persisted, key));
}
