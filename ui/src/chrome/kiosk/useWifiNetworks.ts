import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "@/lib/bridge";
import { core } from "@/lib/commands";
import type { WifiNetwork } from "@/lib/records";
import { addSavedWiFiSSID, removeSavedWiFiSSID } from "@/store/networkSettings";
import { isAccessDenied, needsPassword, uniqueNetworks } from "./wifi";

const RESCAN_MS = 3000;

// What the dialog says of a failed scan, connect or disconnect.
function failureLine(failure: unknown, what: string, failed: string): string {
  const text = errorText(failure);
  return isAccessDenied(text)
    ? `Access denied. On Windows, this app needs to run as Administrator to ${what}. Please restart the app as Administrator.`
    : `${failed}: ${text}`;
}

// The WiFi dialog's networks, the one picked, its password and the answers of the last action;
// scanning again a while after a connect or disconnect.
export function useWifiNetworks(isOpen: boolean) {
  const [networks, setNetworks] = useState<WifiNetwork[]>([]);
  const [current, setCurrent] = useState<WifiNetwork | null>(null);
  const [selected, setSelected] = useState<WifiNetwork | null>(null);
  const [password, setPassword] = useState("");
  const [scanning, setScanning] = useState(false);
  const [connecting, setConnecting] = useState(false);
  const [disconnecting, setDisconnecting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const timers = useRef<number[]>([]);

  const scan = useCallback(async () => {
    setScanning(true);
    setError(null);
    try {
      const [found, connection] = await Promise.all([
        core.scan_wifi_networks(),
        core.get_current_wifi_connection(),
      ]);
      setNetworks(uniqueNetworks(found ?? []));
      setCurrent(connection ?? null);
    } catch (failure) {
      console.error("WiFi scan error:", failure);
      setError(failureLine(failure, "scan WiFi networks", "Failed to scan networks"));
    } finally {
      setScanning(false);
    }
  }, []);

  useEffect(() => {
    if (isOpen) void scan();
  }, [isOpen, scan]);
  useEffect(() => () => timers.current.forEach((t) => window.clearTimeout(t)), []);

  const rescanLater = () => {
    timers.current.push(
      window.setTimeout(() => {
        void scan();
        setSuccess(null);
      }, RESCAN_MS),
    );
  };

  async function connect() {
    if (!selected) return;
    setConnecting(true);
    setError(null);
    setSuccess(null);
    try {
      const answer = await core.connect_to_wifi({
        ssid: selected.ssid,
        password: needsPassword(selected) ? password : "",
        security: selected.security,
      });
      setSuccess(answer);
      addSavedWiFiSSID(selected.ssid);
      setPassword("");
      setSelected(null);
      rescanLater();
    } catch (failure) {
      console.error("WiFi connection error:", failure);
      setError(failureLine(failure, "connect to WiFi", "Connection failed"));
    } finally {
      setConnecting(false);
    }
  }

  async function disconnect() {
    setDisconnecting(true);
    setError(null);
    setSuccess(null);
    try {
      const answer = await core.disconnect_from_wifi();
      setSuccess(answer);
      removeSavedWiFiSSID(current?.ssid ?? "");
      setCurrent(null);
      rescanLater();
    } catch (failure) {
      console.error("WiFi disconnect error:", failure);
      setError(failureLine(failure, "disconnect from WiFi", "Disconnect failed"));
    } finally {
      setDisconnecting(false);
    }
  }

  // Picks a network (or none), with an empty password and no message left.
  const select = (network: WifiNetwork | null) => {
    setSelected(network);
    setPassword("");
    setError(null);
    if (network) setSuccess(null);
  };

  return {
    networks,
    current,
    selected,
    password,
    setPassword,
    scanning,
    connecting,
    disconnecting,
    error,
    success,
    scan,
    connect,
    disconnect,
    select,
  };
}
