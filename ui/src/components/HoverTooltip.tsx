import { useLayoutEffect, useRef, useState, type ReactNode } from "react";

const GAP = 8;
const EDGE = 4;

interface Place {
  left: number;
  top: number;
  below: boolean;
}

// A tooltip over its control while the pointer is on it (or the control has the focus). It is
// placed in the window itself, so that no scrolling area clips it: above the control, right
// edges aligned, kept inside the window, and below the control when there is no room above.
// A disabled control takes no pointer events itself, so the box around it receives them.
export function HoverTooltip({
  id,
  text,
  className = "",
  when,
  children,
}: {
  id: string;
  text: string;
  className?: string;
  // Whether the tooltip is worth showing now (asked as the pointer or the focus arrives).
  when?: (anchor: HTMLElement) => boolean;
  children: ReactNode;
}) {
  const anchor = useRef<HTMLDivElement>(null);
  const tip = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<Place | null>(null);

  const show = () => {
    if (when && anchor.current && !when(anchor.current)) return;
    const box = anchor.current?.getBoundingClientRect();
    if (box) setPlace({ left: box.right, top: box.top, below: false });
  };
  const hide = () => setPlace(null);

  useLayoutEffect(() => {
    const box = anchor.current?.getBoundingClientRect();
    const own = tip.current?.getBoundingClientRect();
    if (!place || !box || !own) return;
    const width = own.width;
    const left = Math.max(EDGE, Math.min(box.right - width, window.innerWidth - width - EDGE));
    const above = box.top - GAP - own.height;
    const below = above < EDGE;
    const top = below ? box.bottom + GAP : above;
    if (left !== place.left || top !== place.top || below !== place.below) setPlace({ left, top, below });
  }, [place, text]);

  return (
    <div ref={anchor} data-tooltip-anchor={id} className={`relative ${className}`} onMouseEnter={show} onMouseLeave={hide} onFocus={show} onBlur={hide}>
      {children}
      {text && (place || !when) && (
        <div
          ref={tip}
          id={id}
          role="tooltip"
          data-placement={place?.below ? "below" : "above"}
          style={place ? { left: place.left, top: place.top } : { left: 0, top: 0 }}
          className={`pointer-events-none fixed z-50 w-56 max-w-[calc(100vw-8px)] rounded-md border-2 border-slate-500 bg-slate-950 px-3 py-2 text-xs text-white [overflow-wrap:anywhere] ${
            place ? "visible" : "invisible"
          }`}
        >
          {text}
          <span
            className={`absolute right-6 border-8 border-transparent ${
              place?.below ? "bottom-full border-b-slate-500" : "top-full border-t-slate-500"
            }`}
          />
        </div>
      )}
    </div>
  );
}
