import { useEffect, type ReactNode } from "react";
import { initFrontendLogger } from "@/lib/logger";
import { usePathname } from "@/lib/router";
import { SideNavbar } from "./SideNavbar";
import { TopNavbar } from "./TopNavbar";
import { RemoteControlBar } from "./RemoteControlBar";
import { ProcessShutdownWatcher } from "@/robots/processShutdown";

// The frame of every desktop route; the setup page stands alone without it.
export function DesktopSectionLayout({ children }: { children: ReactNode }) {
  const pathname = usePathname();
  useEffect(() => {
    initFrontendLogger();
  }, []);
  if (pathname.startsWith("/desktop/setup")) {
    return <div className="flex h-screen flex-col overflow-hidden bg-slate-850">{children}</div>;
  }
  return (
    <div className="flex h-screen flex-col bg-slate-850">
      <TopNavbar />
      <div className="flex min-h-0 flex-1">
        <SideNavbar />
        <main className="min-w-0 flex-1 overflow-y-auto">{children}</main>
      </div>
      <RemoteControlBar />
      <ProcessShutdownWatcher />
    </div>
  );
}
