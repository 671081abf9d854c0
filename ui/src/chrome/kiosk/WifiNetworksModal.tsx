import { useCallback, useEffect, useRef, useState } from "react";
import { AlertTriangle, Check, Lock, LockOpen } from "lucide-react";
import { Spinner } from "@/components/Spinner";
import { errorText } from "@/lib/bridge";
import { core } from "@/lib/commands";
import type { SystemInfoView } from "@/store/systemInfo";
import { addSavedWiFiSSID, removeSavedWiFiSSID } from "@/store/networkSettings";
import { Dialog } from "./Dialog";
import { isAccessDenied, needsPassword, networkCountLine, signalBars, uniqueNetworks } from "./wifi";
import type { WifiNetwork } from "@/lib/records";

const RESCAN_MS = 3000;

// Stays mounted with the top bar, so its list, selection and messages outlive a closing.
export function WifiNetworksModal({ isOpen, onClose, systemInfo }: { isOpen: boolean; onClose: () => void; systemInfo: SystemInfoView }) {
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
      const text = errorText(failure);
      console.error("WiFi scan error:", failure);
      setError(
        isAccessDenied(text)
          ? "Access denied. On Windows, this app needs to run as Administrator to scan WiFi networks. Please restart the app as Administrator."
          : `Failed to scan networks: ${text}`,
      );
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
      const text = errorText(failure);
      console.error("WiFi connection error:", failure);
      setError(
        isAccessDenied(text)
          ? "Access denied. On Windows, this app needs to run as Administrator to connect to WiFi. Please restart the app as Administrator."
          : `Connection failed: ${text}`,
      );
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
      const text = errorText(failure);
      console.error("WiFi disconnect error:", failure);
      setError(
        isAccessDenied(text)
          ? "Access denied. On Windows, this app needs to run as Administrator to disconnect from WiFi. Please restart the app as Administrator."
          : `Disconnect failed: ${text}`,
      );
    } finally {
      setDisconnecting(false);
    }
  }

  if (!isOpen) return null;
  const needs = selected !== null && needsPassword(selected);
  return (
    <Dialog title={`WiFi Networks ${systemInfo.ipAddress || "Disconnected"}`} onClose={onClose} testId="wifi-modal">
      <div className="flex flex-col gap-4">
        {error && (
          <div className="flex items-start gap-3 rounded-lg border border-red-500 bg-red-500/10 p-3 text-red-300">
            <AlertTriangle className="h-5 w-5 shrink-0" aria-hidden /> {error}
          </div>
        )}
        {success && (
          <div className="flex items-start gap-3 rounded-lg border border-green-500 bg-green-500/10 p-3 text-green-300">
            <Check className="h-5 w-5 shrink-0" aria-hidden /> {success}
          </div>
        )}
        {current && (
          <div className="flex items-center gap-4 rounded-lg border border-green-600 bg-green-600/10 p-4">
            <span className="h-3 w-3 animate-pulse rounded-full bg-green-500" />
            <div className="flex-1">
              <div className="font-semibold text-white">Connected to {current.ssid}</div>
              <div className="text-sm text-slate-300">
                Signal: {current.signal_strength}%{current.signal_strength > 0 && <span className="ml-2 font-mono">{signalBars(current.signal_strength)}</span>}
              </div>
            </div>
            <button
              type="button"
              disabled={disconnecting}
              onClick={() => void disconnect()}
              className="flex items-center gap-2 rounded-lg bg-red-600 px-5 py-3 font-semibold text-white disabled:opacity-60"
            >
              {disconnecting ? (
                <>
                  <Spinner /> Disconnecting...
                </>
              ) : (
                "Disconnect"
              )}
            </button>
          </div>
        )}
        <div className="flex items-center justify-between">
          <span className="text-slate-300">{networkCountLine(networks.length)}</span>
          <button
            type="button"
            disabled={scanning}
            onClick={() => void scan()}
            className="flex items-center gap-2 rounded-lg bg-slate-700 px-5 py-3 font-medium text-white disabled:opacity-60"
          >
            {scanning ? (
              <>
                <Spinner /> Scanning...
              </>
            ) : (
              "Scan"
            )}
          </button>
        </div>
        {selected && !current && (
          <div className="flex flex-col gap-3 rounded-lg border border-blue-500 bg-blue-500/10 p-4">
            <h3 className="font-semibold text-white">Connect to “{selected.ssid}”</h3>
            {needs ? (
              <label className="flex flex-col gap-1 text-slate-300">
                Password
                <input
                  id="wifi-password"
                  type="password"
                  placeholder="Enter WiFi password"
                  value={password}
                  disabled={connecting}
                  onChange={(event) => setPassword(event.target.value)}
                  onKeyDown={(event) => {
                    if (event.key === "Enter" && password !== "") void connect();
                  }}
                  className="rounded-lg border border-slate-500 bg-slate-900 px-4 py-3 text-white"
                />
              </label>
            ) : (
              <p className="text-slate-300">This is an open network (no password required)</p>
            )}
            <div className="flex gap-3">
              <button
                type="button"
                disabled={connecting || (needs && password === "")}
                onClick={() => void connect()}
                className="flex items-center gap-2 rounded-lg bg-blue-600 px-5 py-3 font-semibold text-white disabled:opacity-60"
              >
                {connecting ? (
                  <>
                    <Spinner /> Connecting...
                  </>
                ) : (
                  "Connect"
                )}
              </button>
              <button
                type="button"
                onClick={() => {
                  setSelected(null);
                  setPassword("");
                  setError(null);
                }}
                className="rounded-lg bg-slate-700 px-5 py-3 font-medium text-white"
              >
                Clear
              </button>
            </div>
          </div>
        )}
        <ul className="flex flex-col gap-2">
          {networks.length === 0 && !scanning && (
            <li className="py-6 text-center text-slate-400">No networks found. Click “Scan” to search for WiFi networks.</li>
          )}
          {networks.map((network) => {
            const connected = current?.ssid === network.ssid;
            const isSelected = selected?.ssid === network.ssid;
            const tint = connected ? "border-green-600 bg-green-600/10" : isSelected ? "border-blue-500 bg-blue-500/10" : "border-slate-600";
            return (
              <li key={network.ssid}>
                <button
                  type="button"
                  data-ssid={network.ssid}
                  onClick={() => {
                    setSelected(network);
                    setPassword("");
                    setError(null);
                    setSuccess(null);
                  }}
                  className={`flex w-full items-center gap-4 rounded-lg border p-4 text-left ${tint}`}
                >
                  {connected ? (
                    <span className="h-3 w-3 animate-pulse rounded-full bg-green-500" />
                  ) : needsPassword(network) ? (
                    <Lock className="h-5 w-5 text-amber-400" aria-hidden />
                  ) : (
                    <LockOpen className="h-5 w-5 text-green-400" aria-hidden />
                  )}
                  <span className="flex-1">
                    <span className="font-medium text-white">{network.ssid}</span>
                    {connected && <span className="ml-2 rounded bg-green-600 px-2 py-0.5 text-xs text-white">Connected</span>}
                    <span className="block text-sm text-slate-400">{network.security}</span>
                  </span>
                  <span className="font-mono text-slate-300">{signalBars(network.signal_strength)}</span>
                  <span className="w-14 text-right text-slate-300">{network.signal_strength}%</span>
                </button>
              </li>
            );
          })}
        </ul>
      </div>
    </Dialog>
  );
}
