import { useEffect, useRef } from "react";
import { useRouter } from "@/lib/router";
import { Spinner } from "@/components/Spinner";
import { routeFromStart, startRoutingUnderWay } from "./startChecks";
import { startupUpdateCheck } from "./updateCheck";
import { useAppMode } from "./useAppMode";

// Route "/" and every path that is not a route: routing by mode and setup status, with the
// welcome card shown from the first moment. The update check runs beside the routing and never
// holds it: a start whose name resolution does not answer reaches its page all the same, and
// the check's dialogs, when a release is found in time, come over whatever page is shown.
export function StartPage() {
  const router = useRouter();
  const { isKioskMode, isLoading } = useAppMode();
  const routing = useRef(false);
  // Where the page stood when shown: a start page that the window has meanwhile left (by the
  // routing begun with the page's entry) does not route again.
  const shownAt = useRef(window.location.pathname);

  useEffect(() => {
    void startupUpdateCheck();
  }, []);

  useEffect(() => {
    if (isLoading || routing.current) return;
    routing.current = true;
    if (startRoutingUnderWay() || window.location.pathname !== shownAt.current) return;
    void routeFromStart(router, isKioskMode);
  }, [isLoading, isKioskMode, router]);

  return (
    <div className="flex h-screen w-screen items-center justify-center bg-gradient-to-br from-slate-900 via-slate-800 to-slate-900">
      <div data-testid="welcome-card" className="flex flex-col items-center gap-4 rounded-2xl bg-slate-800/80 px-12 py-10 text-center shadow-xl">
        <img src="/assets/logo/KestrovaLogo.png" alt="Kestrova Logo" width={96} height={96} className="logo-glow" />
        <h1 className="accent-text text-3xl font-bold">Welcome to Kestrova!</h1>
        <p className="text-slate-300">Loading your journey with intelligent robots!</p>
        <Spinner color="yellow" width="w-6" height="h-6" />
      </div>
    </div>
  );
}
