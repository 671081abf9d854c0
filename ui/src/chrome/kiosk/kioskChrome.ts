// The kiosk's own chrome, a script of its own that only a window in kiosk mode (or on a kiosk
// route) loads: the desktop's first page does without it.
export { KioskTopBar } from "./KioskTopBar";
export { PairingCodeModal } from "./PairingCodeModal";
