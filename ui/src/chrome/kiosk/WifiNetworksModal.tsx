import { AlertTriangle, Check } from "lucide-react";
import { BusyLabel } from "@/components/Spinner";
import type { SystemInfoView } from "@/store/systemInfo";
import { Dialog } from "./Dialog";
import { networkCountLine } from "./wifi";
import { useWifiNetworks } from "./useWifiNetworks";
import { WifiConnectForm } from "./WifiConnectForm";
import { WifiConnectionCard } from "./WifiConnectionCard";
import { WifiNetworkList } from "./WifiNetworkList";

// Stays mounted with the top bar, so its list, selection and messages outlive a closing.
export function WifiNetworksModal({ isOpen, onClose, systemInfo }: { isOpen: boolean; onClose: () => void; systemInfo: SystemInfoView }) {
  const wifi = useWifiNetworks(isOpen);
  if (!isOpen) return null;
  return (
    <Dialog title={`WiFi Networks ${systemInfo.ipAddress || "Disconnected"}`} onClose={onClose} testId="wifi-modal">
      <div className="flex flex-col gap-4">
        {wifi.error && (
          <div className="flex items-start gap-3 rounded-lg border border-red-500 bg-red-500/10 p-3 text-red-300">
            <AlertTriangle className="h-5 w-5 shrink-0" aria-hidden /> {wifi.error}
          </div>
        )}
        {wifi.success && (
          <div className="flex items-start gap-3 rounded-lg border border-green-500 bg-green-500/10 p-3 text-green-300">
            <Check className="h-5 w-5 shrink-0" aria-hidden /> {wifi.success}
          </div>
        )}
        {wifi.current && (
          <WifiConnectionCard current={wifi.current} disconnecting={wifi.disconnecting} onDisconnect={() => void wifi.disconnect()} />
        )}
        <div className="flex items-center justify-between">
          <span className="text-slate-300">{networkCountLine(wifi.networks.length)}</span>
          <button
            type="button"
            disabled={wifi.scanning}
            onClick={() => void wifi.scan()}
            className="flex items-center gap-2 rounded-lg bg-slate-700 px-5 py-3 font-medium text-white disabled:opacity-60"
          >
            <BusyLabel busy={wifi.scanning} busyText="Scanning..." text="Scan" />
          </button>
        </div>
        {wifi.selected && !wifi.current && (
          <WifiConnectForm
            selected={wifi.selected}
            password={wifi.password}
            onPassword={wifi.setPassword}
            connecting={wifi.connecting}
            onConnect={() => void wifi.connect()}
            onClear={() => wifi.select(null)}
          />
        )}
        <WifiNetworkList
          networks={wifi.networks}
          current={wifi.current}
          selected={wifi.selected}
          scanning={wifi.scanning}
          onSelect={(network) => wifi.select(network)}
        />
      </div>
    </Dialog>
  );
}
