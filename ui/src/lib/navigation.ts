import type { Router } from "./router";

const FALLBACK_MS = 200;

// A full page load of the target; one object so that tests can watch it.
export const pageLoader = {
  load(target: string): void {
    window.location.assign(target);
  },
};

// Set by the route table: loads the script of the page at a path ahead of showing it.
let routePreloader: (path: string) => Promise<unknown> = () => Promise.resolve();

export function setRoutePreloader(preload: (path: string) => Promise<unknown>): void {
  routePreloader = preload;
}

// Loads the script of the page an in-app target leads to; settles (never rejects) once it is
// there, or at once for a page without a script of its own. A navigation made after it shows
// the page without waiting.
export function preloadRoute(target: string): Promise<void> {
  const path = trailingSlashTarget(target).split(/[?#]/)[0];
  return routePreloader(path).then(
    () => undefined,
    () => undefined,
  );
}

// A scheme followed by "//", a target beginning with "//", or any scheme and a colon.
const ABSOLUTE = /^(?:\/\/|[a-z][a-z0-9+.-]*:)/i;

// The trailing-slash form of an in-app target: /desktop/robot?id=7 becomes /desktop/robot/?id=7.
export function trailingSlashTarget(target: string): string {
  if (!target.startsWith("/")) return target;
  const cut = target.search(/[?#]/);
  const path = cut < 0 ? target : target.slice(0, cut);
  const rest = cut < 0 ? "" : target.slice(cut);
  if (path === "/" || path.endsWith("/")) return target;
  return `${path}/${rest}`;
}

function currentLocation(): string {
  const { pathname, search, hash } = window.location;
  return pathname + search + hash;
}

// The target as the location reads once the window is there; a relative target resolves
// against the current page.
function landedLocation(target: string): string {
  if (target.startsWith("/")) return target;
  const url = new URL(target, window.location.href);
  return url.pathname + url.search + url.hash;
}

// The one navigation routine of the interface: client-side when possible, a full page load of
// the same target when the client-side move has not taken effect within 200 ms.
export function safeNavigate(router: Router, target: string): void {
  if (!target) return;
  if (target.startsWith("#")) {
    window.location.hash = target;
    return;
  }
  if (ABSOLUTE.test(target)) {
    pageLoader.load(target);
    return;
  }
  const result = trailingSlashTarget(target);
  const landed = landedLocation(result);
  const before = currentLocation();
  if (before === landed) return;
  router.push(result);
  if (currentLocation() === landed) return;
  // Only a move that has not happened at all falls back: once the location has changed, later
  // navigation (a click in the first moments, say) is the user's and is not undone.
  window.setTimeout(() => {
    if (currentLocation() === before) pageLoader.load(result);
  }, FALLBACK_MS);
}
