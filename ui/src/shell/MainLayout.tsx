import type { ReactNode } from "react";
import { ToastContainer } from "react-toastify";
import { ToastCloseButton, useToastLane } from "@/lib/toast";
import { VirtualKeyboardPanel } from "@/keyboard/VirtualKeyboardPanel";
import { useAppMode } from "./useAppMode";

function Toasts() {
  return <ToastContainer position="top-right" closeButton={ToastCloseButton} icon={false} className="toasts" />;
}

// On the desktop the toasts keep to the top bar's lane while it is shown.
function DesktopToasts() {
  const place = useToastLane();
  return (
    <ToastContainer
      position="top-right"
      closeButton={ToastCloseButton}
      icon={false}
      limit={1}
      className={place ? "toasts toasts-in-lane" : "toasts"}
      style={place ? { top: place.top, left: place.left, width: place.width, height: place.height, right: "auto" } : undefined}
    />
  );
}

function KioskLayout({ children }: { children: ReactNode }) {
  return (
    <>
      <div className="kiosk-layout">{children}</div>
      <VirtualKeyboardPanel />
      <Toasts />
    </>
  );
}

function DesktopLayout({ children }: { children: ReactNode }) {
  return (
    <>
      {children}
      <DesktopToasts />
    </>
  );
}

// The kiosk frame once the mode is known as kiosk; the desktop frame otherwise.
export function MainLayout({ children }: { children: ReactNode }) {
  const { isKioskMode } = useAppMode();
  return isKioskMode ? <KioskLayout>{children}</KioskLayout> : <DesktopLayout>{children}</DesktopLayout>;
}
