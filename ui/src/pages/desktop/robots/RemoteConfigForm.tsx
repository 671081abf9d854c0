import { useEffect, useState } from "react";
import { errorText } from "@/lib/bridge";
import { inWords } from "@/lib/inWords";
import { toast, toastErrorDefaults, toastSuccessDefaults } from "@/lib/toast";
import { Spinner } from "@/components/Spinner";

import { fpsProblem, setRemoteConfig, useGetRemoteConfig, usePairedHost, writeRemoteConfig } from "@/robots/remoteConfig";
import type { OwnedRobotWithRobot, RemoteConfig } from "@/lib/records";

type TextField = Exclude<keyof RemoteConfig, "fps">;

const TEXT_FIELDS: { label: string; field: TextField; type?: string }[] = [
  { label: "Host", field: "remote_ip" },
  { label: "Port", field: "remote_port" },
  { label: "Username", field: "username" },
  { label: "Password", field: "password", type: "password" },
  { label: "Left Arm Port", field: "left_arm_port" },
  { label: "Right Arm Port", field: "right_arm_port" },
  { label: "Keyboard", field: "keyboard" },
];

// The numeric value of the FPS field's text; 0 for an empty field.
export function fpsFromText(text: string): number {
  if (text.trim() === "") return 0;
  return Number(text);
}

export function RemoteConfigForm({
  robot,
  embedded = false,
  showHeader = false,
  isOpen = true,
}: {
  robot: OwnedRobotWithRobot;
  embedded?: boolean;
  showHeader?: boolean;
  isOpen?: boolean;
}) {
  const nickname = robot.nickname ?? "";
  const host = usePairedHost(nickname);
  const remote = useGetRemoteConfig({ nickname });
  const [working, setWorking] = useState<RemoteConfig | null>(null);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    if (!remote.data) return;
    setWorking(host ? { ...remote.data, remote_ip: host } : remote.data);
  }, [remote.data, host]);

  const loadError = remote.isError && !remote.data ? inWords(errorText(remote.error)) : undefined;

  const save = async () => {
    if (!working || loadError !== undefined) return;
    const problem = fpsProblem(working.fps);
    if (problem) {
      toast.error(problem, toastErrorDefaults);
      return;
    }
    setSaving(true);
    try {
      await writeRemoteConfig({ nickname, config: working });
      setRemoteConfig({ nickname, config: working });
      toast.success("Remote config updated.", toastSuccessDefaults);
    } catch (error) {
      console.error("Failed to update remote config:", error);
      toast.error(error instanceof Error ? error.message : inWords(errorText(error, "Failed to update remote config.")), toastErrorDefaults);
    } finally {
      setSaving(false);
    }
  };

  const set = (field: keyof RemoteConfig, value: string | number) =>
    setWorking((copy) => (copy ? { ...copy, [field]: value } : copy));

  return (
    <div className={`flex flex-col gap-4 ${embedded ? "" : "rounded-2xl border border-slate-700 bg-slate-800/60 p-5"}`} data-testid="remote-config-form">
      {showHeader && !embedded && <h2 className="text-lg font-semibold text-white">Remote Config</h2>}
      {loadError !== undefined && (
        <div className="rounded-lg border border-red-500 bg-red-950/40 p-3 text-sm text-red-300" data-testid="remote-config-error">
          Failed to load remote config: {loadError}
        </div>
      )}
      {isOpen && !working && loadError === undefined && (
        <div className="flex items-center gap-2 text-slate-300">
          <Spinner color="yellow" /> Loading remote config...
        </div>
      )}
      {isOpen && working && (
        <>
          <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
            {TEXT_FIELDS.map(({ label, field, type }) => {
              const fromPairing = field === "remote_ip" && host !== "";
              return (
                <label key={field} className="flex flex-col gap-1 text-sm text-slate-300">
                  <span>
                    {label}
                    {fromPairing && <span className="ml-2 text-xs text-yellow-400">from pairing</span>}
                  </span>
                  <input
                    name={field}
                    type={type ?? "text"}
                    value={working[field] ?? ""}
                    readOnly={fromPairing}
                    onChange={(event) => set(field, event.target.value)}
                    className={`rounded-lg border border-slate-600 bg-slate-900 px-3 py-2 text-white outline-none focus:border-yellow-400 ${
                      fromPairing ? "cursor-not-allowed opacity-70" : ""
                    }`}
                  />
                </label>
              );
            })}
            <label className="flex flex-col gap-1 text-sm text-slate-300">
              <span>FPS</span>
              <input
                name="fps"
                type="number"
                value={Number.isFinite(working.fps) ? working.fps : 0}
                onChange={(event) => set("fps", fpsFromText(event.target.value))}
                className="rounded-lg border border-slate-600 bg-slate-900 px-3 py-2 text-white outline-none focus:border-yellow-400"
              />
            </label>
          </div>
          <div className="flex justify-end">
            <button
              type="button"
              data-testid="save-config"
              disabled={saving || loadError !== undefined}
              onClick={save}
              className="rounded-lg bg-yellow-500 px-4 py-2 text-sm font-semibold text-black hover:bg-yellow-400 disabled:opacity-50"
            >
              {saving ? "Saving..." : "Save Config"}
            </button>
          </div>
        </>
      )}
    </div>
  );
}
