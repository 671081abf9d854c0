import type { ReactNode } from "react";
import { HoverTooltip } from "./HoverTooltip";

// Whether a text marked data-cut inside the box is cut short by its ellipsis.
export function isCut(box: HTMLElement): boolean {
  return [...box.querySelectorAll<HTMLElement>("[data-cut]")].some((text) => text.scrollWidth > text.clientWidth);
}

// A text on one line, cut with an ellipsis where it does not fit.
export function CutText({ text, className = "", ...rest }: { text: string; className?: string; [data: `data-${string}`]: string | undefined }) {
  return (
    <span data-cut className={`block min-w-0 truncate ${className}`} {...rest}>
      {text}
    </span>
  );
}

// What holds a cut text (a card, a button): while the text is cut, the pointer on it or the focus
// inside it shows the whole text above it.
export function WholeTextOnHover({ id, text, className = "", children }: { id: string; text: string; className?: string; children: ReactNode }) {
  return (
    <HoverTooltip id={id} text={text} when={isCut} className={`min-w-0 ${className}`}>
      {children}
    </HoverTooltip>
  );
}
