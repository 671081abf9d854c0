import { useRef, type FormEvent } from "react";
import { useDialogKeys } from "@/lib/dialogKeys";
import type { PairingTarget } from "./robotList";

export function PairRobotDialog({
  target,
  code,
  error,
  ownAddress,
  pairing,
  onCodeChange,
  onCancel,
  onSubmit,
}: {
  target: PairingTarget;
  code: string;
  error: string | null;
  ownAddress?: string | null;
  pairing: boolean;
  onCodeChange: (code: string) => void;
  onCancel: () => void;
  onSubmit: () => void;
}) {
  const panel = useRef<HTMLFormElement>(null);
  useDialogKeys(panel, onCancel);
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (code.trim() === "" || pairing) return;
    onSubmit();
  };
  return (
    <div className="fixed inset-0 z-[10000] flex items-center justify-center bg-black/60 p-4" data-testid="pair-dialog">
      <form
        ref={panel}
        tabIndex={-1}
        role="dialog"
        aria-modal="true"
        aria-label="Pair Robot"
        onSubmit={submit}
        className="max-h-full w-full max-w-md overflow-y-auto rounded-2xl border border-slate-600 bg-slate-850 p-6 shadow-2xl">
        <h2 className="text-xl font-semibold text-white">Pair Robot</h2>
        <p className="text-sm text-slate-300">{target.robotName}</p>
        <div className="mt-3 flex min-w-0 items-center gap-3">
          <span className="min-w-0 truncate rounded-full bg-slate-700 px-2 py-0.5 text-xs text-slate-200" title={`@${target.nickname}`}>
            @{target.nickname}
          </span>
          <span className="text-xs text-slate-400">Host: {target.host}</span>
        </div>
        <input
          type="text"
          autoFocus
          value={code}
          onChange={(event) => onCodeChange(event.target.value)}
          placeholder="Enter 6-digit pairing code"
          className="mt-4 w-full rounded-lg border border-slate-600 bg-slate-900 px-3 py-2 text-white outline-none focus:border-yellow-400"
        />
        {error && (
          <p className="mt-2 text-sm text-red-400" data-testid="pair-error">
            {error}
          </p>
        )}
        {ownAddress && (
          <p className="mt-2 text-sm text-amber-300" data-testid="pair-own-address">
            This desktop&apos;s address: <span className="font-mono">{ownAddress}</span>. Pick it on the robot&apos;s screen, then enter the new
            code shown there.
          </p>
        )}
        <div className="mt-5 flex justify-end gap-3">
          <button type="button" onClick={onCancel} className="rounded-lg border border-slate-600 px-4 py-2 text-sm text-slate-200 hover:bg-slate-700">
            Cancel
          </button>
          <button
            type="submit"
            disabled={code.trim() === "" || pairing}
            className="rounded-lg bg-yellow-500 px-4 py-2 text-sm font-semibold text-black hover:bg-yellow-400 disabled:opacity-50"
          >
            {pairing ? "Pairing..." : "Pair"}
          </button>
        </div>
      </form>
    </div>
  );
}
