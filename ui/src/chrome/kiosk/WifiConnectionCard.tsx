import { BusyLabel } from "@/components/Spinner";
import type { WifiNetwork } from "@/lib/records";
import { signalBars } from "./wifi";

// The network the kiosk is on, its signal and the button that leaves it.
export function WifiConnectionCard({
  current,
  disconnecting,
  onDisconnect,
}: {
  current: WifiNetwork;
  disconnecting: boolean;
  onDisconnect: () => void;
}) {
  return (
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
        onClick={onDisconnect}
        className="flex items-center gap-2 rounded-lg bg-red-600 px-5 py-3 font-semibold text-white disabled:opacity-60"
      >
        <BusyLabel busy={disconnecting} busyText="Disconnecting..." text="Disconnect" />
      </button>
    </div>
  );
}
