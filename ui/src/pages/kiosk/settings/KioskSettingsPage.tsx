import { safeNavigate } from "@/lib/navigation";
import { useRouter } from "@/lib/router";
import { KIOSK_PAIRING_MODAL_ID, useModalContext } from "@/store/modal";
import { useGetSystemInfo } from "@/store/systemInfo";
import { useSystemInfoWriter } from "@/chrome/kiosk/readings";
import { AccessPointCard } from "./AccessPointCard";
import { CredentialsCard } from "./CredentialsCard";
import { Card, primary } from "./SettingsCard";

export const SETTINGS_READING_MS = 5000;

export function KioskSettingsPage() {
  const router = useRouter();
  const modal = useModalContext();
  useSystemInfoWriter(SETTINGS_READING_MS);
  const { data: systemInfo } = useGetSystemInfo();
  return (
    <div className="flex flex-col gap-6 p-8" data-page="Settings">
      <div>
        <h1 className="text-3xl font-bold text-white">Kiosk Settings</h1>
        <p className="text-slate-400">Manage your robot's configuration and credentials</p>
      </div>

      <CredentialsCard ipAddress={systemInfo.ipAddress} />

      <Card title="Pair Robot" subtitle="Generate a pairing code for the desktop app">
        <p className="mb-4 text-slate-300">Use this to link the desktop app to this robot. A new code is generated every 10 minutes.</p>
        <button type="button" onClick={() => modal.openModal(KIOSK_PAIRING_MODAL_ID, { source: "settings" })} className={`${primary} bg-blue-600`}>
          Show Pairing Code
        </button>
      </Card>

      <AccessPointCard />

      <Card title="Logs" subtitle="View recent kiosk logs for debugging.">
        <a
          href="/kiosk/settings/logs/"
          onClick={(event) => {
            event.preventDefault();
            safeNavigate(router, "/kiosk/settings/logs");
          }}
          className={`${primary} inline-flex bg-slate-600`}
        >
          Open Logs
        </a>
      </Card>

      <Card title="Kiosk Updates" subtitle="Repair the robot runtime or pull the latest kiosk code and run the full setup.">
        <button type="button" onClick={() => safeNavigate(router, "/kiosk/setup")} className={`${primary} bg-blue-600`}>
          Open Kiosk Update
        </button>
      </Card>
    </div>
  );
}
