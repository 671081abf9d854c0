import { KioskTopBar } from "@/pages/kiosk/devices/KioskTopBar";

// The kiosk's top bar: the logo, Close, Update, the device dialogs and the system readings.
export function KioskTopNavbar() {
  return <KioskTopBar />;
}
