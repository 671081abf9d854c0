import { Suspense, type ComponentType } from "react";
import { preloadable } from "@/lib/preloadable";
import { preloadVirtualKeyboardPanel } from "@/keyboard/lazyPanel";

type Chrome = typeof import("./kioskChrome");

let chrome: Promise<Chrome> | undefined;
function loadChrome(): Promise<Chrome> {
  chrome ??= import("./kioskChrome");
  return chrome;
}

// One part of the kiosk's chrome. Every kiosk route loads it with its page, so that it shows
// with the page; one shown elsewhere (a desktop route or the not-found page on a kiosk) holds its
// own place empty until its script is there, and leaves the rest of the page alone.
function part(pick: (loaded: Chrome) => ComponentType): { Component: ComponentType; preload: () => Promise<unknown> } {
  const { Component: Loaded, preload } = preloadable(() => loadChrome().then((loaded) => ({ default: pick(loaded) })));
  function Part() {
    return (
      <Suspense fallback={null}>
        <Loaded />
      </Suspense>
    );
  }
  return { Component: Part, preload };
}

const topBar = part((loaded) => loaded.KioskTopBar);
const pairingModal = part((loaded) => loaded.PairingCodeModal);

export const KioskTopBar = topBar.Component;
export const PairingCodeModal = pairingModal.Component;

// Loads the whole kiosk chrome, its keyboard with it; settles (never rejects) once it is there.
export function preloadKioskChrome(): Promise<void> {
  return Promise.all([topBar.preload(), pairingModal.preload(), preloadVirtualKeyboardPanel()]).then(
    () => undefined,
    () => undefined,
  );
}
