import type { Dispatch, SetStateAction } from "react";
import type { KioskPairingPause } from "@/lib/records";

const KEYPAD = ["1", "2", "3", "4", "5", "6", "7", "8", "9", ".", "0"];

// Pairing paused: why, the addresses that asked, and the pick of the one desktop that may pair
// (typed on the keypad or tapped in the list).
export function PairingPausedPanel({
  pause,
  address,
  setAddress,
  resuming,
  onResume,
}: {
  pause: KioskPairingPause;
  address: string;
  setAddress: Dispatch<SetStateAction<string>>;
  resuming: boolean;
  onResume: () => void;
}) {
  return (
    <div data-testid="pairing-paused" className="flex flex-col items-center gap-4 text-center">
      <p className="text-xl font-semibold text-amber-300">Pairing is paused</p>
      {pause.reason ? (
        <p data-testid="pairing-paused-reason" className="text-lg text-slate-300">
          {pause.reason}. Until it can, no code is accepted but one from a desktop you pick here. If you are pairing
          your desktop, pick the address its pairing dialog shows: only that desktop can then pair, with a new code
          shown here.
        </p>
      ) : (
        <p className="text-lg text-slate-300">
          Wrong pairing codes came from the network, so no code is accepted now. If you are pairing your desktop,
          pick the address its pairing dialog shows: only that desktop can then pair, with a new code shown here.
        </p>
      )}
      {pause.asking.length > 0 && (
        <div className="flex max-h-40 w-full flex-wrap justify-center gap-2 overflow-y-auto" aria-label="Addresses that asked to pair">
          {pause.asking.map((asking) => (
            <button
              key={asking}
              type="button"
              data-testid="pairing-asking"
              data-address={asking}
              onClick={() => setAddress(asking)}
              className={`rounded-lg border px-3 py-2 font-mono text-base ${asking === address ? "border-amber-400 bg-amber-500/20 text-white" : "border-slate-500 text-slate-200 hover:bg-slate-700"}`}
            >
              {asking}
            </button>
          ))}
        </div>
      )}
      <input
        type="text"
        data-testid="pairing-address"
        aria-label="Desktop address"
        inputMode="decimal"
        value={address}
        onChange={(event) => setAddress(event.target.value)}
        placeholder="Desktop address"
        className="w-full rounded-lg border border-slate-500 bg-slate-900 px-3 py-2 text-center font-mono text-2xl text-white outline-none focus:border-amber-400"
      />
      <div className="grid grid-cols-3 gap-2">
        {KEYPAD.map((key) => (
          <button
            key={key}
            type="button"
            data-testid={`pairing-key-${key}`}
            onClick={() => setAddress((text) => text + key)}
            className="h-12 w-16 rounded-lg bg-slate-700 font-mono text-xl text-white hover:bg-slate-600"
          >
            {key}
          </button>
        ))}
        <button
          type="button"
          aria-label="Delete"
          data-testid="pairing-key-delete"
          onClick={() => setAddress((text) => text.slice(0, -1))}
          className="h-12 w-16 rounded-lg bg-slate-700 text-xl text-white hover:bg-slate-600"
        >
          ⌫
        </button>
      </div>
      <button
        type="button"
        data-testid="pairing-resume"
        disabled={resuming || address.trim() === ""}
        onClick={onResume}
        className="rounded-xl bg-amber-500 px-8 py-3 text-lg font-semibold text-slate-900 hover:bg-amber-400 disabled:opacity-60"
      >
        {resuming ? "Resuming..." : "Pair this desktop"}
      </button>
    </div>
  );
}
