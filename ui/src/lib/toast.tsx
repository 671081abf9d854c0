import type { CSSProperties } from "react";
import type { CloseButtonProps, ToastOptions } from "react-toastify";
import { X } from "lucide-react";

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
