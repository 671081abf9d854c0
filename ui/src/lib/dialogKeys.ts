import { useEffect, useRef, type RefObject } from "react";

const FOCUSABLE = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled]):not([type=hidden])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "summary",
  "[tabindex]:not([tabindex='-1'])",
].join(",");

// What Tab can reach inside the box, in document order: shown and not taken out of the order.
export function focusableIn(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (element) => element.tabIndex >= 0 && !element.closest("[inert], [hidden]") && !element.closest("details:not([open]) > :not(summary)"),
  );
}

function isTab(event: KeyboardEvent): boolean {
  return event.key === "Tab" || event.code === "Tab" || event.keyCode === 9;
}

// The keyboard of an open modal dialog: Escape closes it, Tab and Shift+Tab go round its own
// controls and never leave it. The focus moves into the dialog when it opens (unless a field of
// it already took it) and back to where it was when it closes.
export function useDialogKeys(box: RefObject<HTMLElement | null>, onClose: (() => void) | null, open = true): void {
  const close = useRef(onClose);
  close.current = onClose;
  // Where the focus was before the dialog opened, read while it first renders open: a field of
  // it with autofocus takes the focus before any effect runs.
  const opener = useRef<HTMLElement | null>(null);
  const wasOpen = useRef(false);
  if (open && !wasOpen.current) opener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  wasOpen.current = open;
  useEffect(() => {
    if (!open) return;
    const before = opener.current;
    const element = box.current;
    if (element && !element.contains(document.activeElement)) {
      (focusableIn(element)[0] ?? element).focus();
    }
    const onKey = (event: KeyboardEvent) => {
      const dialog = box.current;
      if (!dialog || event.defaultPrevented) return;
      if (event.key === "Escape" && close.current) {
        event.preventDefault();
        close.current();
        return;
      }
      // Shift+Tab comes from the toolkit as its own key (ISO_Left_Tab), which the web view may
      // not name "Tab": its code and key number are the Tab key's all the same.
      if (!isTab(event)) return;
      const stops = focusableIn(dialog);
      event.preventDefault();
      if (stops.length === 0) {
        dialog.focus();
        return;
      }
      const at = stops.indexOf(document.activeElement as HTMLElement);
      const next = event.shiftKey ? (at <= 0 ? stops.length - 1 : at - 1) : at < 0 || at === stops.length - 1 ? 0 : at + 1;
      stops[next].focus();
    };
    // Ahead of the page's own handlers, so that nothing behind the dialog sees these keys.
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      if (before && before.isConnected) before.focus();
    };
  }, [box, open]);
}
