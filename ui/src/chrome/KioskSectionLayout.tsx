import { useEffect, type ReactNode } from "react";
import { initFrontendLogger } from "@/lib/logger";
import { usePathname } from "@/lib/router";
import { SideNavbar } from "./SideNavbar";
import { TopNavbar } from "./TopNavbar";
import { RemoteControlBar } from "./RemoteControlBar";

// The frame of every kiosk route, for a touch screen: no mouse cursor, wide scroll bars. The
// kiosk setup page has no side bar.
export function KioskSectionLayout({ children }: { children: ReactNode }) {
  const pathname = usePathname();
  useEffect(() => {
    initFrontendLogger();
  }, []);
  const withSideBar = !pathname.startsWith("/kiosk/setup");
  return (
    <div className="kiosk-section flex h-screen flex-col bg-slate-850">
      <TopNavbar />
      <div className="flex min-h-0 flex-1">
        {withSideBar && <SideNavbar />}
        <main className="min-w-0 flex-1 overflow-y-auto">{children}</main>
      </div>
      <RemoteControlBar />
    </div>
  );
}
