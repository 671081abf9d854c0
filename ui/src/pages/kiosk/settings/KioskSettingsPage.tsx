import { useEffect, useState, type ReactNode } from "react";
import { toast } from "react-toastify";
import { Eye, EyeOff, Save } from "lucide-react";
import { Spinner } from "@/components/Spinner";
import { errorText } from "@/lib/bridge";
import { core } from "@/lib/commands";
import { safeNavigate } from "@/lib/navigation";
import { generate_robot_password } from "@/lib/robotPassword";
import { useRouter } from "@/lib/router";
import { toastSuccessDefaults } from "@/lib/toast";
import { KIOSK_PAIRING_MODAL_ID, useModalContext } from "@/store/modal";
import {
  getSavedWiFiSSIDs,
  setAccessPointEnabled,
  setAccessPointPassword,
  setAccessPointSSID,
  useGetAccessPointEnabled,
  useGetAccessPointPassword,
  useGetAccessPointSSID,
} from "@/store/networkSettings";
import { useQuery } from "@tanstack/react-query";
import { SAVED_WIFI_SSIDS_KEY } from "@/store/keys";
import { useGetSystemInfo } from "@/store/systemInfo";
import { useSystemInfoWriter } from "@/chrome/kiosk/readings";

export const SETTINGS_READING_MS = 5000;
export const MIN_PASSWORD_LENGTH = 8;
const KIOSK_NICKNAME = "kestrova";

// The user name is known once the core has answered with a real account.
export const isKnownUsername = (name: string) => name !== "" && name !== "..." && name !== "unknown";

function Card({ title, subtitle, children }: { title: string; subtitle: string; children: ReactNode }) {
  return (
    <section className="rounded-xl border border-slate-600 bg-slate-800 p-6">
      <h2 className="text-xl font-bold text-white">{title}</h2>
      <p className="mb-4 text-slate-400">{subtitle}</p>
      {children}
    </section>
  );
}

const primary = "flex items-center gap-2 rounded-lg px-5 py-3 font-semibold text-white disabled:opacity-50";
const field = "w-full rounded-lg border border-slate-500 bg-slate-900 px-4 py-3 text-white disabled:opacity-60";

function useSavedWifiNames(): string[] {
  const { data } = useQuery({ queryKey: SAVED_WIFI_SSIDS_KEY, queryFn: getSavedWiFiSSIDs, initialData: getSavedWiFiSSIDs, staleTime: Infinity });
  return data ?? [];
}

export function KioskSettingsPage() {
  const router = useRouter();
  const modal = useModalContext();
  useSystemInfoWriter(SETTINGS_READING_MS);
  const { data: systemInfo } = useGetSystemInfo();

  const [username, setUsername] = useState("...");
  const [loadingUser, setLoadingUser] = useState(true);
  const [editorOpen, setEditorOpen] = useState(false);
  const [newPassword, setNewPassword] = useState("");
  const [savingPassword, setSavingPassword] = useState(false);
  const [remoteConfig, setRemoteConfig] = useState<unknown>(null);
  const [loadingConfig, setLoadingConfig] = useState(true);
  const [switching, setSwitching] = useState(false);
  const [savingAp, setSavingAp] = useState(false);
  const [showApPassword, setShowApPassword] = useState(false);

  const { data: enabledAnswer } = useGetAccessPointEnabled();
  const enabled = enabledAnswer === true;
  // The fields answer every key at once; each change is also written to the store.
  const { data: storedSsid = "kestrova" } = useGetAccessPointSSID();
  const { data: storedPassword = "" } = useGetAccessPointPassword();
  const [ssidText, setSsidText] = useState<string | null>(null);
  const [passwordText, setPasswordText] = useState<string | null>(null);
  const ssid = ssidText ?? storedSsid;
  const apPassword = passwordText ?? storedPassword;
  const savedNames = useSavedWifiNames();

  useEffect(() => {
    let live = true;
    core.get_pi_username()
      .then(
        (name) => live && setUsername(name),
        (error) => {
          console.warn("Could not fetch Raspberry Pi username. Using default.", error);
          if (live) setUsername("unknown");
        },
      )
      .finally(() => live && setLoadingUser(false));
    core.read_remote_config({ nickname: KIOSK_NICKNAME })
      .then(
        (config) => live && setRemoteConfig(config ?? {}),
        (error) => {
          console.error("Failed to load remote config:", error);
          toast.error("Failed to load robot configuration");
        },
      )
      .finally(() => live && setLoadingConfig(false));
    return () => {
      live = false;
    };
  }, []);

  const freshPassword = () => {
    setNewPassword(generate_robot_password());
    setEditorOpen(true);
  };
  const closeEditor = () => {
    setEditorOpen(false);
    setNewPassword("");
  };

  async function savePassword() {
    if (newPassword.trim() === "") return;
    if (newPassword.length < MIN_PASSWORD_LENGTH) {
      toast.error(`Failed to save password: Password must be at least ${MIN_PASSWORD_LENGTH} characters`);
      return;
    }
    setSavingPassword(true);
    try {
      await core.set_pi_password({ username, password: newPassword });
      try {
        await core.set_ssh_password_changed_status({ changed: true });
      } catch (error) {
        console.error("Failed to set SSH password changed status:", error);
        throw error;
      }
      toast("Password updated successfully! Make sure you wrote it down.");
      closeEditor();
    } catch (error) {
      console.error("Failed to save password:", error);
      toast.error(`Failed to save password: ${errorText(error)}`);
    } finally {
      setSavingPassword(false);
    }
  }

  // The checks before the access point is switched on or its values saved; false after a toast.
  function accessPointChecks(): boolean {
    if (!remoteConfig) {
      toast.error("Robot configuration not loaded");
      return false;
    }
    if (!ssid) {
      toast.error("SSID is required");
      return false;
    }
    if (!apPassword) {
      toast.error("Password is required");
      return false;
    }
    return true;
  }

  async function switchToAccessPoint() {
    if (!accessPointChecks()) return;
    setSwitching(true);
    try {
      const address = await core.set_access_point({ ssid, password: apPassword });
      if (address) {
        setAccessPointEnabled(true);
        toast("Access Point mode activated successfully", toastSuccessDefaults);
      } else {
        setAccessPointEnabled(false);
        toast.error("Failed to set Access Point mode");
      }
    } catch (error) {
      console.error("Failed to set access point mode:", error);
      toast.error(`Failed to set access point mode: ${errorText(error)}`);
    } finally {
      setSwitching(false);
    }
  }

  async function switchToWifi() {
    const network = getSavedWiFiSSIDs()[0] ?? "";
    if (network === "") return;
    setSwitching(true);
    try {
      const answer = await core.set_wifi({ ssid: network });
      if (answer === "SUCCESS") {
        setAccessPointEnabled(false);
        toast("WiFi mode activated successfully", toastSuccessDefaults);
      } else {
        setAccessPointEnabled(true);
        toast.error("Failed to set WiFi mode");
      }
    } catch (error) {
      console.error("Failed to set WiFi mode:", error);
      toast.error(`Failed to set WiFi mode: ${errorText(error)}`);
    } finally {
      setSwitching(false);
    }
  }

  // With the access point on, the values are applied at once; otherwise they wait for the next
  // switch to access-point mode.
  async function saveAccessPoint() {
    if (!accessPointChecks()) return;
    setSavingAp(true);
    try {
      setAccessPointSSID(ssid);
      setAccessPointPassword(apPassword);
      if (enabled) {
        const address = await core.set_access_point({ ssid, password: apPassword });
        if (!address) throw "the access point did not come up";
        toast("Access point configured successfully", toastSuccessDefaults);
      } else {
        toast("Access point settings saved. They take effect at the next switch to Access Point mode.", toastSuccessDefaults);
      }
    } catch (error) {
      console.error("Failed to save access point values:", error);
      toast.error(`Failed to save access point values: ${errorText(error)}`);
    } finally {
      setSavingAp(false);
    }
  }

  const canSavePassword = newPassword.trim() !== "" && !savingPassword && !loadingUser && isKnownUsername(username);
  const wifiUnknown = enabled && savedNames.length === 0;
  return (
    <div className="flex flex-col gap-6 p-8" data-page="Settings">
      <div>
        <h1 className="text-3xl font-bold text-white">Kiosk Settings</h1>
        <p className="text-slate-400">Manage your robot's configuration and credentials</p>
      </div>

      <Card title="Robot Credentials" subtitle="Manage your robot's connection credentials">
        <div className="flex flex-col divide-y divide-slate-700">
          <div className="flex justify-between py-3">
            <span className="text-slate-400">IP Address</span>
            <span className="font-mono text-white">{systemInfo.ipAddress}</span>
          </div>
          <div className="flex justify-between py-3">
            <span className="text-slate-400">Username</span>
            <span className="font-mono text-white" data-testid="pi-username">
              {loadingUser ? "Loading…" : username}
            </span>
          </div>
          <div className="flex flex-col gap-3 py-3">
            <span className="text-slate-400">Password</span>
            {editorOpen ? (
              <>
                <input
                  id="new-password"
                  type="text"
                  autoComplete="off"
                  placeholder="Enter new password (min 8 characters)"
                  value={newPassword}
                  disabled={savingPassword}
                  onChange={(event) => setNewPassword(event.target.value)}
                  className={`${field} font-mono`}
                />
                {newPassword !== "" && (
                  <div className="rounded-lg border border-amber-500 bg-amber-500/10 p-3 text-amber-200">
                    <strong>⚠ Important:</strong> Write down this password before saving! It will not be stored anywhere. If you lose
                    it, you can always regenerate it from this page.
                  </div>
                )}
                <div className="flex gap-3">
                  <button type="button" disabled={savingPassword} onClick={freshPassword} className={`${primary} bg-slate-600`}>
                    Randomize
                  </button>
                  <button type="button" disabled={!canSavePassword} onClick={() => void savePassword()} className={`${primary} bg-green-600`}>
                    <Save className="h-5 w-5" aria-hidden /> {savingPassword ? "Saving..." : "Save Password"}
                  </button>
                  <button type="button" disabled={savingPassword} onClick={closeEditor} className={`${primary} bg-slate-700`}>
                    Cancel
                  </button>
                </div>
              </>
            ) : (
              <>
                <p className="text-slate-300">Click "Set New Password" to generate or enter a new password for SSH access.</p>
                <div>
                  <button type="button" onClick={freshPassword} className={`${primary} bg-blue-600`}>
                    Set New Password
                  </button>
                </div>
              </>
            )}
          </div>
        </div>
      </Card>

      <Card title="Pair Robot" subtitle="Generate a pairing code for the desktop app">
        <p className="mb-4 text-slate-300">Use this to link the desktop app to this robot. A new code is generated every 10 minutes.</p>
        <button type="button" onClick={() => modal.openModal(KIOSK_PAIRING_MODAL_ID, { source: "settings" })} className={`${primary} bg-blue-600`}>
          Show Pairing Code
        </button>
      </Card>

      <Card title="Access Point" subtitle="Manage your robot's access point configuration">
        {loadingConfig ? (
          <div className="flex items-center gap-3 text-slate-300">
            <Spinner /> Loading configuration...
          </div>
        ) : (
          <div className="flex flex-col gap-4">
            <div className="flex items-center justify-between gap-4">
              <div>
                <div className="flex items-center gap-2 font-semibold text-white">
                  Access Point Mode {switching && <Spinner />}
                </div>
                <p className="text-slate-400">
                  {enabled ? "Robot will broadcast its own WiFi network" : "Robot will connect to an existing WiFi network"}
                </p>
                {wifiUnknown && <p className="text-sm text-amber-300">Connect to a WiFi network first to switch to WiFi mode.</p>}
              </div>
              <button
                type="button"
                role="switch"
                aria-checked={enabled}
                aria-label="Access Point Mode"
                data-testid="ap-switch"
                disabled={switching || wifiUnknown}
                onClick={() => void (enabled ? switchToWifi() : switchToAccessPoint())}
                className={`relative h-10 w-20 rounded-full transition-colors disabled:opacity-50 ${enabled ? "bg-green-500" : "bg-slate-600"}`}
              >
                <span className={`absolute top-1 h-8 w-8 rounded-full bg-white transition-all ${enabled ? "left-11" : "left-1"}`} />
              </button>
            </div>
            <label className="flex flex-col gap-1 text-slate-300" htmlFor="ap-ssid">
              {enabled ? "Access Point SSID" : "WiFi Network SSID"}
              <input
                id="ap-ssid"
                value={ssid}
                placeholder={enabled ? "Enter access point name" : "Enter WiFi network name"}
                disabled={savingAp}
                onChange={(event) => {
                  setSsidText(event.target.value);
                  setAccessPointSSID(event.target.value);
                }}
                className={field}
              />
            </label>
            <label className="flex flex-col gap-1 text-slate-300" htmlFor="ap-password">
              {enabled ? "Access Point Password" : "WiFi Password"}
              <div className="flex gap-2">
                <input
                  id="ap-password"
                  type={showApPassword ? "text" : "password"}
                  value={apPassword}
                  placeholder={enabled ? "Enter access point password" : "Enter WiFi password"}
                  disabled={savingAp}
                  onChange={(event) => {
                    setPasswordText(event.target.value);
                    setAccessPointPassword(event.target.value);
                  }}
                  className={field}
                />
                <button
                  type="button"
                  aria-label={showApPassword ? "Hide password" : "Show password"}
                  disabled={savingAp}
                  onClick={() => setShowApPassword((shown) => !shown)}
                  className="rounded-lg bg-slate-700 px-4 text-white"
                >
                  {showApPassword ? <EyeOff className="h-5 w-5" /> : <Eye className="h-5 w-5" />}
                </button>
              </div>
            </label>
            <div>
              <button
                type="button"
                disabled={!ssid || !apPassword || switching || savingAp || !remoteConfig}
                onClick={() => void saveAccessPoint()}
                className={`${primary} bg-green-600`}
              >
                <Save className="h-5 w-5" aria-hidden /> {savingAp ? "Saving..." : "Save Access Point"}
              </button>
            </div>
          </div>
        )}
      </Card>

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
