import type { ReactNode } from "react";
import { ToastContainer } from "react-toastify";
import { ToastCloseButton } from "@/lib/toast";
import { VirtualKeyboardPanel } from "@/keyboard/VirtualKeyboardPanel";
import { useAppMode } from "./useAppMode";

function Toasts() {
  return <ToastContainer position="top-right" closeButton={ToastCloseButton} />;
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
      <Toasts />
    </>
  );
}

// The kiosk frame once the mode is known as kiosk; the desktop frame otherwise.
export function MainLayout({ children }: { children: ReactNode }) {
  const { isKioskMode } = useAppMode();
  return isKioskMode ? <KioskLayout>{children}</KioskLayout> : <DesktopLayout>{children}</DesktopLayout>;
}
