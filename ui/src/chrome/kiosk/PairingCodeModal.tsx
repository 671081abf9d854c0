import { useRef } from "react";
import { createPortal } from "react-dom";
import { X } from "lucide-react";
import { Spinner } from "@/components/Spinner";
import { useDialogKeys } from "@/lib/dialogKeys";
import { PairingCodePanel } from "./PairingCodePanel";
import { PairingPausedPanel } from "./PairingPausedPanel";
import { usePairingDialog } from "./usePairingDialog";

export function PairingCodeModal() {
  const pairing = usePairingDialog();
  const panel = useRef<HTMLDivElement>(null);
  useDialogKeys(panel, pairing.closeByUser, pairing.isOpen);
  if (!pairing.isOpen) return null;
  return createPortal(
    <div className="fixed inset-0 z-[10000] flex items-center justify-center bg-black/60 backdrop-blur-sm" data-testid="pairing-modal">
      <div ref={panel} tabIndex={-1} role="dialog" aria-modal="true" aria-label="Pair Robot" className="w-[32rem] max-w-[90vw] rounded-2xl border border-slate-600 bg-slate-800 p-8 shadow-2xl">
        <div className="mb-6 flex items-center justify-between">
          <h2 className="text-2xl font-bold text-white">Pair Robot</h2>
          <button
            type="button"
            aria-label="Close"
            onClick={pairing.closeByUser}
            className="rounded-lg p-2 text-slate-300 hover:bg-slate-700 hover:text-white"
          >
            <X className="h-7 w-7" />
          </button>
        </div>
        {pairing.loading ? (
          <div className="flex items-center justify-center gap-3 py-10 text-slate-300">
            <Spinner /> Loading pairing code...
          </div>
        ) : pairing.waitingForPick ? (
          <PairingPausedPanel
            pause={pairing.pause}
            address={pairing.address}
            setAddress={pairing.setAddress}
            resuming={pairing.resuming}
            onResume={() => void pairing.resume()}
          />
        ) : (
          <PairingCodePanel info={pairing.info} now={pairing.now} pause={pairing.pause} onRepick={pairing.repick} />
        )}
      </div>
    </div>,
    document.body,
  );
}
