import { useEffect, type ReactNode } from "react";
import { Spinner } from "@/components/Spinner";
import { initFrontendLogger } from "@/lib/logger";
import { usePathname } from "@/lib/router";
import { PairingCodeModal } from "./kiosk/lazyChrome";
import { useAppMode } from "@/shell/useAppMode";
import { SideNavbar } from "./SideNavbar";
import { TopNavbar } from "./TopNavbar";
import { RemoteControlBar } from "./RemoteControlBar";

// The frame of every kiosk route, for a touch screen: no mouse cursor, wide scroll bars. The
// kiosk setup page has neither side bar nor remote-control bar.
export function KioskSectionLayout({ children }: { children: ReactNode }) {
  const pathname = usePathname();
  const { isKioskMode, isLoading } = useAppMode();
  useEffect(() => {
    initFrontendLogger();
  }, []);
  if (isLoading) {
    return (
      <div className="flex h-screen items-center justify-center bg-slate-850">
        <Spinner />
      </div>
    );
  }
  const isSetup = pathname.startsWith("/kiosk/setup");
  return (
    <div className={`kiosk-section flex h-screen flex-col overflow-hidden bg-slate-850 ${isKioskMode ? "kiosk-mode" : ""}`}>
      <TopNavbar />
      <div className="flex min-h-0 flex-1">
        {!isSetup && <SideNavbar />}
        <main className="min-w-0 flex-1 overflow-y-auto">{children}</main>
      </div>
      {!isSetup && <RemoteControlBar />}
      <PairingCodeModal />
    </div>
  );
}
