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
// The longest part that tells a name apart which is kept whole; a longer one is cut at its end.
const KEPT_PART = 16;
const SEPARATORS = new Set(["-", "_", ".", " ", "/", "@", ":"]);

// Where (in characters) the part of a name lies that tells it apart from the names shown beside
// it: from the start of the first word in which it differs from one of them to the end of the
// last such word. Without another name, or when it differs from none, its last characters.
export function tellingPart(name: string, among: readonly string[] = []): [number, number] {
  const own = Array.from(name);
  let from = own.length;
  let to = 0;
  for (const other of among) {
    const theirs = Array.from(other);
    if (other === name) continue;
    let same = 0;
    while (same < own.length && same < theirs.length && own[same] === theirs[same]) same += 1;
    let sameEnd = 0;
    while (sameEnd < own.length - same && sameEnd < theirs.length - same && own[own.length - 1 - sameEnd] === theirs[theirs.length - 1 - sameEnd]) sameEnd += 1;
    // A name that is the other's start ("arm" beside "arm-2") is told apart by its end.
    const end = Math.max(own.length - sameEnd, Math.min(same + 1, own.length));
    from = Math.min(from, Math.min(same, end - 1));
    to = Math.max(to, end);
  }
  if (from >= to) {
    const kept = Math.min(KEPT_END, Math.floor(own.length / 2));
    return [own.length - kept, own.length];
  }
  if (!SEPARATORS.has(own[from])) while (from > 0 && !SEPARATORS.has(own[from - 1])) from -= 1;
  while (to < own.length && !SEPARATORS.has(own[to])) to += 1;
  return [from, to];
}

// A name on one line, cut where it does not fit, so that what tells it apart from the names
// beside it (`among`; without them, its end) stays in view: the rest before and after that part
// gives way to an ellipsis. The whole name is there for assistive technology.
export function CutName({ text, among, className = "", ...rest }: { text: string; among?: readonly string[]; className?: string; [data: `data-${string}`]: string | undefined }) {
  const characters = Array.from(text);
  const [from, to] = tellingPart(text, among);
  const head = characters.slice(0, from).join("");
  const part = characters.slice(from, to).join("");
  const tail = characters.slice(to).join("");
  const partWhole = to - from <= KEPT_PART;
  return (
    <span className={`flex min-w-0 max-w-full whitespace-pre ${className}`} {...rest}>
      <span className="sr-only">{text}</span>
      <span data-cut className="min-w-0 truncate" aria-hidden>
        {head}
      </span>
      <span data-cut={partWhole ? undefined : ""} className={partWhole ? "shrink-0" : "min-w-0 truncate"} aria-hidden data-telling-part>
        {part}
      </span>
      {tail && (
        <span data-cut className="min-w-0 truncate" aria-hidden>
          {tail}
        </span>
      )}
    </span>
  );
}
