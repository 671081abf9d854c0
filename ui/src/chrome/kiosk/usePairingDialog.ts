import { useEffect, useRef, useState } from "react";
import { toast } from "@/lib/toast";
import { isInShell } from "@/lib/bridge";
import { core } from "@/lib/commands";
import type { KioskPairingInfo, KioskPairingPause } from "@/lib/records";
import { useCoreEvent } from "@/lib/useEvent";
import { KIOSK_PAIRING_MODAL_ID, useModalContext } from "@/store/modal";
import { PAIRING_CODE_CHANGED_EVENT, PAIRING_PAUSED_EVENT, PAIRING_REFRESH_MS, PAUSED_REFRESH_MS, asPause } from "./pairing";

// The pairing dialog's opening (by a desktop's request, a pause, or the user), the code and pause
// it shows, read again while open, and the user's pick of the one desktop that may pair.
export function usePairingDialog() {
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

  return {
    isOpen,
    info,
    pause,
    loading,
    now,
    waitingForPick,
    address,
    setAddress,
    resuming,
    resume,
    repick: () => setRepicking(true),
    closeByUser,
  };
}
