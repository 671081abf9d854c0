import type { ReactNode } from "react";
import { ToastCloseButton, ToastContainer, useToastLane } from "@/lib/toast";
import { VirtualKeyboardPanel } from "@/keyboard/lazyPanel";
import { useAppMode } from "./useAppMode";

// The toasts keep to the top bar's lane while it is shown, one at a time: on the kiosk too, so
// that no toast ever lies over a control of the page (its robot's Start and Stop among them).
// The kiosk's lane lies over its bar's own buttons, and a toast in it never grows out of it.
function Toasts({ kiosk = false }: { kiosk?: boolean }) {
  const place = useToastLane();
  return (
    <ToastContainer
      position="top-right"
      closeButton={ToastCloseButton}
      icon={false}
      limit={1}
      className={place ? `toasts toasts-in-lane${kiosk ? " toasts-in-bar" : ""}` : "toasts"}
      style={place ? { top: place.top, left: place.left, width: place.width, height: place.height, right: "auto" } : undefined}
    />
  );
}

function KioskLayout({ children }: { children: ReactNode }) {
  return (
    <>
      <div className="kiosk-layout">{children}</div>
      <VirtualKeyboardPanel />
      <Toasts kiosk />
    </>
  );
}

function DesktopLayout({ children }: { children: ReactNode }) {
  return (
    <>
      {children}
      <Toasts />
    </>
  );
}

// The kiosk frame once the mode is known as kiosk; the desktop frame otherwise.
export function MainLayout({ children }: { children: ReactNode }) {
  const { isKioskMode } = useAppMode();
  return isKioskMode ? <KioskLayout>{children}</KioskLayout> : <DesktopLayout>{children}</DesktopLayout>;
}
