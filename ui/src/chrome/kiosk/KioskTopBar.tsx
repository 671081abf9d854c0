import { useState } from "react";
import { RefreshCw, Server, Wifi, X } from "lucide-react";
import { core, facilities } from "@/lib/commands";
import { ToastLane } from "@/lib/toast";
import { safeNavigate } from "@/lib/navigation";
import { useRouter } from "@/lib/router";
import { useRobotStatus } from "@/shell/RobotStatusProvider";
import { useGetSystemInfo } from "@/store/systemInfo";
import { BatteryIcon, batteryColour, levelAbove } from "./battery";
import { DeviceCredentialsModal } from "./DeviceCredentialsModal";
import { RobotStatusModal } from "./RobotStatusModal";
import { WifiNetworksModal } from "./WifiNetworksModal";
import { addressText, batteryText, hasBatteryReading, useKioskUpdateStatus, useSystemInfoWriter } from "./readings";
import type { PiCredentials } from "@/lib/records";

export const TOP_BAR_READING_MS = 10_000;

const barButton = "flex h-12 items-center gap-2 rounded-lg px-4 font-medium text-slate-200 hover:bg-slate-700";

export function KioskTopBar() {
  const router = useRouter();
  const { isRobotStarted } = useRobotStatus();
  const { data: systemInfo } = useGetSystemInfo();
  const { data: updateStatus } = useKioskUpdateStatus();
  useSystemInfoWriter(TOP_BAR_READING_MS);
  const [wifiOpen, setWifiOpen] = useState(false);
  const [credentialsOpen, setCredentialsOpen] = useState(false);
  const [statusOpen, setStatusOpen] = useState(false);
  const [credentials, setCredentials] = useState<PiCredentials>({ username: "...", password: "..." });
  const [fetchingCreds, setFetchingCreds] = useState(false);

  const { percent, charging } = systemInfo.batteryData;
  const missing = !hasBatteryReading(percent);

  async function showCredentials() {
    setCredentialsOpen(true);
    setFetchingCreds(true);
    try {
      setCredentials(await core.get_pi_credentials());
    } catch (error) {
      console.warn("Could not fetch Raspberry Pi credentials. Falling back to placeholders.", error);
      setCredentials({ username: "unknown", password: "unknown" });
    } finally {
      setFetchingCreds(false);
    }
  }

  const batteryLook = statusOpen ? "bg-gradient-to-r from-orange-500 to-yellow-400 text-black" : batteryColour(percent, missing);
  return (
    <header className="relative flex h-16 shrink-0 items-center border-b border-slate-700 bg-slate-800 px-4">
      <a
        href="/kiosk/"
        className="flex items-center gap-3"
        onClick={(event) => {
          event.preventDefault();
          router.push("/kiosk/");
        }}
      >
        <img src="/assets/logo/KestrovaLogo.png" alt="Kestrova Logo" width={48} height={48} className="logo-glow" />
        <span className="accent-text text-xl font-bold">Kestrova</span>
      </a>
      <div className="flex-1" />
      <div className="flex items-center gap-2">
        <button type="button" title="Close Application" className={barButton} onClick={() => void facilities.process.exit({ code: 0 })}>
          <X className="h-5 w-5" aria-hidden /> Close
        </button>
        {updateStatus?.updateAvailable === true && (
          <button type="button" title="Open kiosk update and repair" className={`${barButton} text-amber-300`} onClick={() => safeNavigate(router, "/kiosk/setup")}>
            <RefreshCw className="h-5 w-5" aria-hidden /> Update
          </button>
        )}
        <button type="button" title="Show Connection Details" className={barButton} onClick={() => void showCredentials()}>
          <Server className="h-5 w-5" aria-hidden /> Device
        </button>
        <button
          type="button"
          data-testid="battery-button"
          title={statusOpen ? "Close Robot Status" : "View Robot Status"}
          className={`${barButton} ${batteryLook}`}
          onClick={() => setStatusOpen((open) => !open)}
        >
          <BatteryIcon level={levelAbove(percent)} charging={charging} missing={missing} />
          {batteryText(percent)}
        </button>
        <button type="button" title="WiFi Settings" className={barButton} onClick={() => setWifiOpen(true)}>
          <Wifi className="h-5 w-5" aria-hidden /> WiFi
          <span className="text-xs text-slate-400" data-testid="wifi-address">
            {addressText(systemInfo.ipAddress)}
          </span>
        </button>
      </div>
      <WifiNetworksModal isOpen={wifiOpen} onClose={() => setWifiOpen(false)} systemInfo={systemInfo} />
      <DeviceCredentialsModal
        isOpen={credentialsOpen}
        onClose={() => setCredentialsOpen(false)}
        systemInfo={systemInfo}
        piCredentials={credentials}
        isFetchingCreds={fetchingCreds}
      />
      <RobotStatusModal isOpen={statusOpen} onClose={() => setStatusOpen(false)} systemInfo={systemInfo} isRobotStarted={isRobotStarted} />
      {/* The toasts' lane: the bar's right end, over its buttons, never over the page. */}
      <ToastLane className="pointer-events-none absolute inset-y-0 right-4 w-[min(420px,calc(100vw-32px))]" />
    </header>
  );
}
