import { Suspense } from "react";
import { preloadable } from "@/lib/preloadable";

// The kiosk's on-screen keyboard, a script of its own that only a kiosk loads: the desktop's
// first page does without it. Until its script is there it holds its place empty (it shows only
// once a field asks for it).
const panel = preloadable(() => import("./VirtualKeyboardPanel").then((module) => ({ default: module.VirtualKeyboardPanel })));

export function VirtualKeyboardPanel() {
  return (
    <Suspense fallback={null}>
      <panel.Component />
    </Suspense>
  );
}

export const preloadVirtualKeyboardPanel = panel.preload;
