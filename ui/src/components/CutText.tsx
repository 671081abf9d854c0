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

// As many characters of a name's end as stay in view when it is cut: names that differ only at
// their ends ("kestrova-left", "kestrova-right", "arm-07") stay apart.
const KEPT_END = 8;

// A name on one line, cut in its middle where it does not fit: its start and its end stay.
export function CutName({ text, className = "", ...rest }: { text: string; className?: string; [data: `data-${string}`]: string | undefined }) {
  const characters = Array.from(text);
  const kept = Math.min(KEPT_END, Math.floor(characters.length / 2));
  const head = characters.slice(0, characters.length - kept).join("");
  const end = characters.slice(characters.length - kept).join("");
  return (
    <span className={`flex min-w-0 max-w-full whitespace-pre ${className}`} {...rest}>
      <span className="sr-only">{text}</span>
      <span data-cut className="min-w-0 truncate" aria-hidden>
        {head}
      </span>
      <span className="shrink-0" aria-hidden>
        {end}
      </span>
    </span>
  );
}
