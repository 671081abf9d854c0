// What a user sees of an element: whether it lies whole in the window and takes the pointer.

import { ELEMENT_KEY, type Element, type Session } from "./harness";

export const ref = (element: Element) => ({ [ELEMENT_KEY]: element.id });

// Whether the element is where a user sees and reaches it: inside the window, and the element
// found at the middle of each of its edges (a little inside: rounded corners are no part of it)
// and at its centre is itself or what it holds. An element that takes no pointer events is
// asked with pointer events for the time of the question.
export function shownWhole(session: Session, element: Element): Promise<string | true> {
  return session.execute(
    `const el = arguments[0];
     const previous = el.style.pointerEvents;
     el.style.pointerEvents = "auto";
     try {
       const r = el.getBoundingClientRect();
       if (r.width === 0 || r.height === 0) return "not shown";
       if (r.left < 0 || r.top < 0 || r.right > window.innerWidth || r.bottom > window.innerHeight) {
         return "outside the window: " + JSON.stringify(r);
       }
       const inset = 3;
       const x = (r.left + r.right) / 2;
       const y = (r.top + r.bottom) / 2;
       const points = [[r.left + inset, y], [r.right - inset, y], [x, r.top + inset], [x, r.bottom - inset], [x, y]];
       for (const [px, py] of points) {
         const found = document.elementFromPoint(px, py);
         if (!found || !(found === el || el.contains(found))) return "covered or cut at " + px + "," + py + " by " + (found ? found.outerHTML.slice(0, 120) : "nothing");
       }
       return true;
     } finally {
       el.style.pointerEvents = previous;
     }`,
    ref(element),
  );
}

// The element's box in the window.
export function box(session: Session, element: Element): Promise<{ left: number; top: number; right: number; bottom: number; width: number; height: number }> {
  return session.execute(`const r = arguments[0].getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };`, ref(element));
}
