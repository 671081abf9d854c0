import { useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { toast } from "react-toastify";
import { X } from "lucide-react";
import { Spinner } from "@/components/Spinner";
import { isInShell } from "@/lib/bridge";
import { useDialogKeys } from "@/lib/dialogKeys";
import { core } from "@/lib/commands";
import type { EventName } from "@/lib/events";
import { useCoreEvent } from "@/lib/useEvent";
import { KIOSK_PAIRING_MODAL_ID, useModalContext } from "@/store/modal";
import type { KioskPairingInfo, KioskPairingPause } from "@/lib/records";

export { KIOSK_PAIRING_MODAL_ID };

export const PAIRING_REFRESH_MS = 30_000;
// The core replaced the code: after it expired, after a pairing, or when pairing resumed.
export const PAIRING_CODE_CHANGED_EVENT: EventName = "kiosk-pairing-code-changed";
// The core paused pairing after too many wrong codes from the network (or the desktop picked here
// used up its tries): no code pairs until the user picks here the address of the desktop to pair,
// which shows a fresh code that only that address may send.
export const PAIRING_PAUSED_EVENT: EventName = "kiosk-pairing-paused";
// While paused, the list of addresses that asked is read this often.
export const PAUSED_REFRESH_MS = 3_000;
const KEYPAD = ["1", "2", "3", "4", "5", "6", "7", "8", "9", ".", "0"];

function asPause(answer: KioskPairingPause | null | undefined): KioskPairingPause {
  return {
    paused: answer?.paused === true,
    desktop: answer?.desktop ?? null,
    asking: answer?.asking ?? [],
    reason: answer?.reason ?? null,
  };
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
  const [pause, setPause] = useState<KioskPairingPause>({ paused: false, desktop: null, asking: [] });
  const [address, setAddress] = useState("");
  const [resuming, setResuming] = useState(false);
  // The user asked to pick again while a desktop is picked: a mistyped address, or one tapped in
  // error, that never pairs would otherwise keep pairing paused for good.
  const [repicking, setRepicking] = useState(false);
  const [loading, setLoading] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  // Reads the code again while the dialog is open; null while it is closed.
  const refresh = useRef<(() => void) | null>(null);

  // A desktop's request while the dialog is open changes nothing.
  useCoreEvent("kiosk-pairing-open", () => {
    if (modal.getModalData(KIOSK_PAIRING_MODAL_ID) === null) {
      modal.openModal(KIOSK_PAIRING_MODAL_ID, { source: "desktop_pairing" });
    }
  });
  useCoreEvent("kiosk-pairing-close", () => modal.closeModal(KIOSK_PAIRING_MODAL_ID));
  useCoreEvent(PAIRING_CODE_CHANGED_EVENT, () => refresh.current?.());
  // The screen says that pairing paused, whether the dialog was open or not.
  useCoreEvent(PAIRING_PAUSED_EVENT, () => {
    if (modal.getModalData(KIOSK_PAIRING_MODAL_ID) === null) {
      modal.openModal(KIOSK_PAIRING_MODAL_ID, { source: "pairing_paused" });
    } else {
      refresh.current?.();
    }
  });

  // A kiosk that starts paused (its limits on guessing kept from before, or not kept at all) shows
  // the pick at once, as when pairing pauses while it runs.
  useEffect(() => {
    let live = true;
    core
      .get_kiosk_pairing_paused()
      .then((answer) => {
        if (live && asPause(answer).paused && modal.getModalData(KIOSK_PAIRING_MODAL_ID) === null) {
          modal.openModal(KIOSK_PAIRING_MODAL_ID, { source: "pairing_paused" });
        }
      })
      .catch((error) => console.error("Failed to read whether pairing is paused:", error));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Each opening (a new record) starts a new fetch cycle and a new clock. Only the answer of the
  // latest read is shown, since answers may come back in any order.
  useEffect(() => {
    if (!isOpen) return;
    let live = true;
    let latest = 0;
    const fetchInfo = async () => {
      const mine = ++latest;
      const current = () => live && mine === latest;
      setLoading(true);
      try {
        const [answer, paused] = await Promise.all([core.get_kiosk_pairing_info(), core.get_kiosk_pairing_paused()]);
        if (current()) {
          setInfo(answer);
          const read = asPause(paused);
          setPause(read);
          if (!read.paused) setRepicking(false);
        }
      } catch (error) {
        console.error("Failed to fetch pairing code:", error);
        if (current()) {
          toast.error("Failed to load pairing code");
          setInfo(null);
        }
      } finally {
        if (current()) setLoading(false);
      }
    };
    refresh.current = () => void fetchInfo();
    void fetchInfo();
    const fetchTimer = window.setInterval(() => void fetchInfo(), PAIRING_REFRESH_MS);
    setNow(Date.now());
    const clock = window.setInterval(() => setNow(Date.now()), 1000);
    return () => {
      live = false;
      refresh.current = null;
      window.clearInterval(fetchTimer);
      window.clearInterval(clock);
    };
  }, [isOpen, opening]);

  // A code whose time is up is read again at once: the core then makes the new one.
  const expiredAt = info && info.expires_at_ms > 0 && info.expires_at_ms <= now ? info.expires_at_ms : 0;
  useEffect(() => {
    if (expiredAt) refresh.current?.();
  }, [expiredAt]);

  // While paused without a pick, the addresses that ask keep coming: the list is read again.
  const waitingForPick = isOpen && pause.paused && (!pause.desktop || repicking);
  useEffect(() => {
    if (!waitingForPick) return;
    const timer = window.setInterval(() => refresh.current?.(), PAUSED_REFRESH_MS);
    return () => window.clearInterval(timer);
  }, [waitingForPick]);

  // The user's pick: the core compares codes from that address alone, against a fresh code shown
  // at once.
  const resume = async () => {
    const picked = address.trim();
    if (!picked) return;
    setResuming(true);
    try {
      const fresh = await core.kiosk_resume_pairing({ address: picked });
      setInfo(fresh);
      setPause((before) => ({ paused: true, desktop: picked, asking: [], reason: before.reason ?? null }));
      setAddress("");
      setRepicking(false);
      setNow(Date.now());
    } catch (error) {
      console.error("Failed to resume pairing:", error);
      toast.error("Failed to resume pairing");
    } finally {
      setResuming(false);
    }
  };

  // The user's close: the core leaves the desktops that asked for the dialog unanswered for a while.
  const closeByUser = () => {
    modal.closeModal(KIOSK_PAIRING_MODAL_ID);
    if (isInShell()) {
      core.kiosk_pairing_dialog_closed().catch((error) => console.error("Failed to report the closed pairing dialog:", error));
    }
  };

  const panel = useRef<HTMLDivElement>(null);
  useDialogKeys(panel, closeByUser, isOpen);
  if (!isOpen) return null;
  return createPortal(
    <div className="fixed inset-0 z-[10000] flex items-center justify-center bg-black/60 backdrop-blur-sm" data-testid="pairing-modal">
      <div ref={panel} tabIndex={-1} role="dialog" aria-modal="true" aria-label="Pair Robot" className="w-[32rem] max-w-[90vw] rounded-2xl border border-slate-600 bg-slate-800 p-8 shadow-2xl">
        <div className="mb-6 flex items-center justify-between">
          <h2 className="text-2xl font-bold text-white">Pair Robot</h2>
          <button
            type="button"
            aria-label="Close"
            onClick={closeByUser}
            className="rounded-lg p-2 text-slate-300 hover:bg-slate-700 hover:text-white"
          >
            <X className="h-7 w-7" />
          </button>
        </div>
        {loading ? (
          <div className="flex items-center justify-center gap-3 py-10 text-slate-300">
            <Spinner /> Loading pairing code...
          </div>
        ) : waitingForPick ? (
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
              onClick={() => void resume()}
              className="rounded-xl bg-amber-500 px-8 py-3 text-lg font-semibold text-slate-900 hover:bg-amber-400 disabled:opacity-60"
            >
              {resuming ? "Resuming..." : "Pair this desktop"}
            </button>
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
            {pause.paused && pause.desktop && (
              <p data-testid="pairing-picked" className="text-amber-300">
                Only the desktop at {pause.desktop} can pair now
              </p>
            )}
            {pause.paused && pause.desktop && (
              <button
                type="button"
                data-testid="pairing-repick"
                onClick={() => setRepicking(true)}
                className="rounded-lg border border-slate-500 px-4 py-2 text-base text-slate-200 hover:bg-slate-700"
              >
                Pick another desktop
              </button>
            )}
          </div>
        )}
      </div>
    </div>,
    document.body,
  );
}
