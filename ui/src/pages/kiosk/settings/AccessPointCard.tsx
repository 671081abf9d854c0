import { useEffect, useState } from "react";
import { Eye, EyeOff, Save } from "lucide-react";
import { useQuery } from "@tanstack/react-query";
import { PasswordInput } from "@/components/PasswordInput";
import { Spinner } from "@/components/Spinner";
import { errorText } from "@/lib/bridge";
import { core } from "@/lib/commands";
import { toast, toastSuccessDefaults } from "@/lib/toast";
import {
  getSavedWiFiSSIDs,
  setAccessPointEnabled,
  setAccessPointPassword,
  setAccessPointSSID,
  useGetAccessPointEnabled,
  useGetAccessPointPassword,
  useGetAccessPointSSID,
} from "@/store/networkSettings";
import { SAVED_WIFI_SSIDS_KEY } from "@/store/keys";
import { Card, field, primary } from "./SettingsCard";

const KIOSK_NICKNAME = "kestrova";

function useSavedWifiNames(): string[] {
  const { data } = useQuery({ queryKey: SAVED_WIFI_SSIDS_KEY, queryFn: getSavedWiFiSSIDs, initialData: getSavedWiFiSSIDs, staleTime: Infinity });
  return data ?? [];
}

// The switch between the robot's own access point and a WiFi network, and the access point's
// name and password.
export function AccessPointCard() {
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

  const wifiUnknown = enabled && savedNames.length === 0;
  return (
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
              <PasswordInput
                id="ap-password"
                shown={showApPassword}
                value={apPassword}
                placeholder={enabled ? "Enter access point password" : "Enter WiFi password"}
                disabled={savingAp}
                onChange={(text) => {
                  setPasswordText(text);
                  setAccessPointPassword(text);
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
  );
}
