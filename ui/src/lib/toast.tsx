import { Suspense, lazy, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type CSSProperties } from "react";
import type { CloseButtonProps, ToastContainerProps, ToastContent, ToastOptions } from "react-toastify";
import { X } from "lucide-react";

// The toasts' script is a chunk of its own: the first page shows without reading it. It is
// loaded once the first page is there, or at the first toast asked for before then; a toast
// asked for meanwhile waits for it, and one asked for before the container is there waits in the
// toasts' own queue until it is.
type Toastify = typeof import("react-toastify");
let toastify: Toastify | undefined;
let loading: Promise<Toastify> | undefined;

export function loadToasts(): Promise<Toastify> {
  loading ??= import("react-toastify").then((module) => {
    toastify = module;
    return module;
  });
  return loading;
}

type Kind = "info" | "success" | "error" | "warn";

function show(kind: Kind | undefined, content: ToastContent, options?: ToastOptions): void {
  const send = (module: Toastify) => {
    if (kind) module.toast[kind](content, options);
    else module.toast(content, options);
  };
  if (toastify) {
    send(toastify);
    return;
  }
  loadToasts().then(send, (error: unknown) => console.error("The toasts could not be loaded:", error, content));
}

// The page's toasts, as react-toastify's `toast` shows them.
export const toast = Object.assign((content: ToastContent, options?: ToastOptions) => show(undefined, content, options), {
  info: (content: ToastContent, options?: ToastOptions) => show("info", content, options),
  success: (content: ToastContent, options?: ToastOptions) => show("success", content, options),
  error: (content: ToastContent, options?: ToastOptions) => show("error", content, options),
  warn: (content: ToastContent, options?: ToastOptions) => show("warn", content, options),
});

const LoadingContainer = lazy(() => loadToasts().then((module) => ({ default: module.ToastContainer })));

// The toasts' container: nothing until the first page has been put in place, then the real one.
export function ToastContainer(props: ToastContainerProps) {
  const [wanted, setWanted] = useState(() => toastify !== undefined);
  useEffect(() => {
    if (wanted) return undefined;
    const timer = setTimeout(() => setWanted(true), 0);
    return () => clearTimeout(timer);
  }, [wanted]);
  if (toastify) return <toastify.ToastContainer {...props} />;
  if (!wanted) return null;
  return (
    <Suspense fallback={null}>
      <LoadingContainer {...props} />
    </Suspense>
  );
}

const base: CSSProperties = {
  borderRadius: "8px",
  padding: "12px 14px",
  background: "#1a1c2d",
  color: "#ffffff",
  boxShadow: "0 8px 20px rgba(0,0,0,0.35)",
  cursor: "pointer",
  border: "3px solid #4a5565",
};

export type ToastStyle = ToastOptions & { progressStyle: CSSProperties };

// The progress bar takes its colour from the toast's own variables.
function progressColour(colour: string): CSSProperties {
  const variables: Record<string, string> = {};
  for (const kind of ["light", "dark", "info", "success", "warning", "error"]) {
    variables[`--toastify-color-progress-${kind}`] = colour;
  }
  return variables as CSSProperties;
}

function style(colour: string): ToastStyle {
  return {
    autoClose: 3000,
    closeOnClick: true,
    style: { ...base, border: `3px solid ${colour}`, ...progressColour(colour) },
    progressStyle: { background: colour },
  };
}

export const toastInfoDefaults = style("oklch(70% 0.15 240)");
export const toastSuccessDefaults = style("oklch(70% 0.14 150)");
export const toastErrorDefaults = style("oklch(60% 0.20 25)");

export function ToastCloseButton({ closeToast }: CloseButtonProps) {
  return (
    <button
      type="button"
      aria-label="close"
      onClick={closeToast}
      className="absolute right-2 top-1/2 -translate-y-1/2 text-white opacity-80 hover:opacity-100"
    >
      <X className="h-4 w-4" />
    </button>
  );
}

// The toasts' own place in the window: a box of the top bar (the desktop's, in which no control
// lies; the kiosk's, over its own buttons). While a lane is shown the page's toasts appear inside
// it, one at a time (the others wait their turn), so that none ever lies over a control of the
// page below the bar; without one they keep the top right corner.
let lane: HTMLElement | null = null;
const laneWatchers = new Set<() => void>();

function setLane(element: HTMLElement | null) {
  lane = element;
  for (const watcher of laneWatchers) watcher();
}

export function ToastLane({ className = "h-full min-w-0 flex-1" }: { className?: string }) {
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const element = box.current;
    setLane(element);
    return () => {
      if (lane === element) setLane(null);
    };
  }, []);
  return <div ref={box} data-toast-lane className={className} />;
}

export interface LanePlace {
  top: number;
  left: number;
  width: number;
  height: number;
}

const LANE_MARGIN = 4;

// Where the lane lies in the window now, or null while there is none.
export function useToastLane(): LanePlace | null {
  const element = useSyncExternalStore(
    (watch) => {
      laneWatchers.add(watch);
      return () => laneWatchers.delete(watch);
    },
    () => lane,
  );
  const [place, setPlace] = useState<LanePlace | null>(null);
  useLayoutEffect(() => {
    if (!element) {
      setPlace(null);
      return;
    }
    const measure = () => {
      const r = element.getBoundingClientRect();
      const next = { top: r.top + LANE_MARGIN, left: r.left, width: r.width, height: Math.max(0, r.height - 2 * LANE_MARGIN) };
      setPlace((previous) =>
        previous && previous.top === next.top && previous.left === next.left && previous.width === next.width && previous.height === next.height
          ? previous
          : next,
      );
    };
    measure();
    const observer = typeof ResizeObserver === "undefined" ? undefined : new ResizeObserver(measure);
    observer?.observe(element);
    window.addEventListener("resize", measure);
    return () => {
      observer?.disconnect();
      window.removeEventListener("resize", measure);
    };
  }, [element]);
  return element ? place : null;
}
