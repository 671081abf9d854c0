import { PasswordInput } from "@/components/PasswordInput";
import { BusyLabel } from "@/components/Spinner";
import type { WifiNetwork } from "@/lib/records";
import { needsPassword } from "./wifi";

// The picked network: its password (unless open) and the Connect and Clear buttons.
export function WifiConnectForm({
  selected,
  password,
  onPassword,
  connecting,
  onConnect,
  onClear,
}: {
  selected: WifiNetwork;
  password: string;
  onPassword: (text: string) => void;
  connecting: boolean;
  onConnect: () => void;
  onClear: () => void;
}) {
  const needs = needsPassword(selected);
  return (
    <div className="flex flex-col gap-3 rounded-lg border border-blue-500 bg-blue-500/10 p-4">
      <h3 className="font-semibold text-white">Connect to “{selected.ssid}”</h3>
      {needs ? (
        <label className="flex flex-col gap-1 text-slate-300">
          Password
          <PasswordInput
            id="wifi-password"
            placeholder="Enter WiFi password"
            value={password}
            disabled={connecting}
            onChange={onPassword}
            onEnter={() => {
              if (password !== "") onConnect();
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
          onClick={onConnect}
          className="flex items-center gap-2 rounded-lg bg-blue-600 px-5 py-3 font-semibold text-white disabled:opacity-60"
        >
          <BusyLabel busy={connecting} busyText="Connecting..." text="Connect" />
        </button>
        <button type="button" onClick={onClear} className="rounded-lg bg-slate-700 px-5 py-3 font-medium text-white">
          Clear
        </button>
      </div>
    </div>
  );
}
