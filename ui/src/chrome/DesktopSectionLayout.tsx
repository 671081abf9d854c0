import { useEffect, useState, type ReactNode } from "react";
import { initFrontendLogger } from "@/lib/logger";
import { usePathname } from "@/lib/router";
import { SideNavbar } from "./SideNavbar";
import { TopNavbar } from "./TopNavbar";
import { RemoteControlBar } from "./RemoteControlBar";
import { ProcessShutdownWatcher } from "@/robots/processShutdown";

// The frame of every desktop route; the setup page stands alone without it. Every desktop page
// watches for teleoperation and inference children that end by themselves.
export function DesktopSectionLayout({ children }: { children: ReactNode }) {
  const pathname = usePathname();
  // What the floating bar takes of the window's foot: the page area ends above it, so that no
  // part of a page lies under the bar at any scroll, its first view too.
  const [barRoom, setBarRoom] = useState(0);
  useEffect(() => {
    initFrontendLogger();
  }, []);
  // The watcher keeps its place beside either frame, so moving between the setup page and the
  // other desktop pages keeps its one subscription.
  const frame = pathname.startsWith("/desktop/setup") ? (
    <div className="flex h-screen flex-col overflow-hidden bg-slate-850">{children}</div>
  ) : (
    <div className="flex h-screen flex-col bg-slate-850">
      <TopNavbar />
      <div className="flex min-h-0 flex-1" style={barRoom > 0 ? { marginBottom: barRoom } : undefined}>
        <SideNavbar />
        <main className="min-w-0 flex-1 overflow-y-auto" data-page-area>
          {children}
        </main>
      </div>
      <RemoteControlBar onRoom={setBarRoom} />
    </div>
  );
  return (
    <>
      {frame}
      <ProcessShutdownWatcher />
    </>
  );
}
