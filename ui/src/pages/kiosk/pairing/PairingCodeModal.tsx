import { useEffect, useState } from "react";
import { createPortal } from "react-dom";
import { toast } from "react-toastify";
import { X } from "lucide-react";
import { Spinner } from "@/components/Spinner";
import { invoke } from "@/lib/bridge";
import { useCoreEvent } from "@/lib/useEvent";
import { KIOSK_PAIRING_MODAL_ID, useModalContext } from "@/store/modal";

export { KIOSK_PAIRING_MODAL_ID };

export const PAIRING_REFRESH_MS = 30_000;

export interface KioskPairingInfo {
  code: string;
  expires_at_ms: number;
  service_port: number;
  robot_name: string;
  nickname: string;
  robot_type: string;
}

// The line under the code: how long it stays valid.
export function expiryLine(info: Pick<KioskPairingInfo, "expires_at_ms"> | null, now: number): string {
  if (!info || !info.expires_at_ms) return "Pairing code unavailable";
  const remaining = info.expires_at_ms - now;
  if (remaining <= 0) return "Expired";
  const seconds = Math.floor(remaining / 1000);
  return `Expires in ${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

export function PairingCodeModal() {
  const modal = useModalContext();
  const { data: opening } = modal.useGetModal(KIOSK_PAIRING_MODAL_ID);
  const isOpen = opening !== null && opening !== undefined;
  const [info, setInfo] = useState<KioskPairingInfo | null>(null);
  const [loading, setLoading] = useState(false);
  const [now, setNow] = useState(() => Date.now());

  useCoreEvent("kiosk-pairing-open", () => modal.openModal(KIOSK_PAIRING_MODAL_ID, { source: "desktop_pairing" }));
  useCoreEvent("kiosk-pairing-close", () => modal.closeModal(KIOSK_PAIRING_MODAL_ID));

  // Each opening (a new record) starts a new fetch cycle and a new clock.
  useEffect(() => {
    if (!isOpen) return;
    let live = true;
    const fetchInfo = async () => {
      setLoading(true);
      try {
        const answer = await invoke<KioskPairingInfo>("get_kiosk_pairing_info");
        if (live) setInfo(answer);
      } catch (error) {
        console.error("Failed to fetch pairing code:", error);
        if (live) {
          toast.error("Failed to load pairing code");
          setInfo(null);
        }
      } finally {
        if (live) setLoading(false);
      }
    };
    void fetchInfo();
    const fetchTimer = window.setInterval(() => void fetchInfo(), PAIRING_REFRESH_MS);
    setNow(Date.now());
    const clock = window.setInterval(() => setNow(Date.now()), 1000);
    return () => {
      live = false;
      window.clearInterval(fetchTimer);
      window.clearInterval(clock);
    };
  }, [isOpen, opening]);

  if (!isOpen) return null;
  return createPortal(
    <div className="fixed inset-0 z-[60] flex items-center justify-center bg-black/60 backdrop-blur-sm" data-testid="pairing-modal">
      <div className="w-[32rem] max-w-[90vw] rounded-2xl border border-slate-600 bg-slate-800 p-8 shadow-2xl">
        <div className="mb-6 flex items-center justify-between">
          <h2 className="text-2xl font-bold text-white">Pair Robot</h2>
          <button
            type="button"
            aria-label="Close"
            onClick={() => modal.closeModal(KIOSK_PAIRING_MODAL_ID)}
            className="rounded-lg p-2 text-slate-300 hover:bg-slate-700 hover:text-white"
          >
            <X className="h-7 w-7" />
          </button>
        </div>
        {loading ? (
          <div className="flex items-center justify-center gap-3 py-10 text-slate-300">
            <Spinner /> Loading pairing code...
          </div>
        ) : (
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
          </div>
        )}
      </div>
    </div>,
    document.body,
  );
}
