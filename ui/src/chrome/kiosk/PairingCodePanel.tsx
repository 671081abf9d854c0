import type { KioskPairingInfo, KioskPairingPause } from "@/lib/records";
import { expiryLine } from "./pairing";

// The code to type on the desktop, how long it stays valid, and the desktop picked while paused.
export function PairingCodePanel({
  info,
  now,
  pause,
  onRepick,
}: {
  info: KioskPairingInfo | null;
  now: number;
  pause: KioskPairingPause;
  onRepick: () => void;
}) {
  const picked = pause.paused && pause.desktop;
  return (
    <div className="flex flex-col items-center gap-4">
      <p className="text-lg text-slate-300">Enter this code in the desktop app:</p>
      <div
        data-testid="pairing-code"
        className="rounded-xl border border-slate-500 bg-slate-900 px-8 py-5 font-mono text-6xl font-bold tracking-[0.4em] text-white"
      >
        {info?.code || "------"}
      </div>
      <p data-testid="pairing-expiry" className="text-slate-400">
        {expiryLine(info, now)}
      </p>
      {picked && (
        <>
          <p data-testid="pairing-picked" className="text-amber-300">
            Only the desktop at {pause.desktop} can pair now
          </p>
          <button
            type="button"
            data-testid="pairing-repick"
            onClick={onRepick}
            className="rounded-lg border border-slate-500 px-4 py-2 text-base text-slate-200 hover:bg-slate-700"
          >
            Pick another desktop
          </button>
        </>
      )}
    </div>
  );
}
