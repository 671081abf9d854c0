import { useEffect, useRef, useState } from "react";
import { invoke, isInShell } from "@/lib/bridge";
import { safeNavigate } from "@/lib/navigation";
import { useRouter } from "@/lib/router";
import { Spinner } from "@/components/Spinner";
import { startupUpdateCheck } from "./updateCheck";
import { useAppMode } from "./useAppMode";

interface SetupStatus {
  installed: boolean;
  missing: string[];
}

const MINIMUM_DISPLAY_MS = 1000;

// Route "/" and every path that is not a route: the update check, then routing by mode and
// setup status. The welcome card shows only when that takes longer than a second.
export function StartPage() {
  const router = useRouter();
  const { isKioskMode, isLoading } = useAppMode();
  const [updateCheckDone, setUpdateCheckDone] = useState(false);
  const [minimumShown, setMinimumShown] = useState(false);
  const [routed, setRouted] = useState(false);
  const routing = useRef(false);

  useEffect(() => {
    let mounted = true;
    startupUpdateCheck().finally(() => {
      if (mounted) setUpdateCheckDone(true);
    });
    const timer = setTimeout(() => setMinimumShown(true), MINIMUM_DISPLAY_MS);
    return () => {
      mounted = false;
      clearTimeout(timer);
    };
  }, []);

  useEffect(() => {
    if (!updateCheckDone || isLoading || routing.current) return;
    routing.current = true;
    if (isKioskMode) {
      console.log("Kiosk mode: pushing to /kiosk");
      setRouted(true);
      safeNavigate(router, "/kiosk/");
      return;
    }
    if (!isInShell()) {
      safeNavigate(router, "/desktop/");
      return;
    }
    invoke<SetupStatus>("setup_check")
      .then((status) => {
        if (status?.installed === true) {
          console.log("Desktop mode: pushing to /desktop");
          safeNavigate(router, "/desktop/");
        } else {
          console.log("Desktop mode: setup required, pushing to /desktop/setup");
          safeNavigate(router, "/desktop/setup");
        }
      })
      .catch((error) => {
        console.error("Failed to check setup status:", error);
        safeNavigate(router, "/desktop/");
      })
      .finally(() => setRouted(true));
  }, [updateCheckDone, isLoading, isKioskMode, router]);

  const showCard = updateCheckDone && minimumShown && (routed || isKioskMode);
  return (
    <div className="flex h-screen w-screen items-center justify-center bg-gradient-to-br from-slate-900 via-slate-800 to-slate-900">
      {showCard && (
        <div data-testid="welcome-card" className="flex flex-col items-center gap-4 rounded-2xl bg-slate-800/80 px-12 py-10 text-center shadow-xl">
          <img src="/assets/logo/KestrovaLogo.png" alt="Kestrova Logo" width={96} height={96} className="logo-glow" />
          <h1 className="accent-text text-3xl font-bold">Welcome to Kestrova!</h1>
          <p className="text-slate-300">Loading your journey with intelligent robots!</p>
          <Spinner color="yellow" width="w-6" height="h-6" />
        </div>
      )}
    </div>
  );
}
