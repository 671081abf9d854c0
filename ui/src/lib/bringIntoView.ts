import { useEffect, type RefObject } from "react";

// What tells that the user takes over the scrolling.
const USER_INPUT = ["wheel", "touchstart", "keydown", "pointerdown"] as const;

// The element's ancestors whose size changes when anything before the element grows or shrinks.
function ancestorsOf(element: HTMLElement): HTMLElement[] {
  const found: HTMLElement[] = [];
  for (let node = element.parentElement; node && node !== document.body; node = node.parentElement) found.push(node);
  return found;
}

// Brings the element's top into view whenever the key changes (and the hook is active), at once
// rather than by a smooth scroll that a change of the layout would leave short. Until the user
// scrolls, types or presses anything, the element is brought back whenever what lies around it
// changes size, as when the next page of a list above it loads during the scroll.
export function useBringIntoView(ref: RefObject<HTMLElement | null>, key: unknown, active = true): void {
  useEffect(() => {
    const element = ref.current;
    if (!active || !element || typeof element.scrollIntoView !== "function") return;
    const bring = () => element.scrollIntoView({ block: "start", behavior: "auto" });
    bring();
    const observer = typeof ResizeObserver === "undefined" ? undefined : new ResizeObserver(() => bring());
    for (const node of [element, ...ancestorsOf(element)]) observer?.observe(node);
    const release = () => {
      observer?.disconnect();
      for (const kind of USER_INPUT) window.removeEventListener(kind, release, true);
    };
    for (const kind of USER_INPUT) window.addEventListener(kind, release, { capture: true, passive: true });
    return release;
  }, [ref, key, active]);
}
