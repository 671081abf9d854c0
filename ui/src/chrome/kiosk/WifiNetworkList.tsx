import { Lock, LockOpen } from "lucide-react";
import type { WifiNetwork } from "@/lib/records";
import { needsPassword, signalBars } from "./wifi";

// The networks found, each a button that picks it: the one the kiosk is on and the picked one
// tinted.
export function WifiNetworkList({
  networks,
  current,
  selected,
  scanning,
  onSelect,
}: {
  networks: WifiNetwork[];
  current: WifiNetwork | null;
  selected: WifiNetwork | null;
  scanning: boolean;
  onSelect: (network: WifiNetwork) => void;
}) {
  return (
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
              onClick={() => onSelect(network)}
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
  );
}
