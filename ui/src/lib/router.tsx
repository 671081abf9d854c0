import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from "react";

// A small client-side router over the History API: every route is also its own document in the
// program's asset table, so a full load of any route lands on the same page.
export interface Router {
  push(target: string): void;
  replace(target: string): void;
  back(): void;
}

export interface Location {
  pathname: string;
  search: string;
  hash: string;
}

const NAVIGATE_EVENT = "quorin:navigate";

function readLocation(): Location {
  const { pathname, search, hash } = window.location;
  return { pathname, search, hash };
}

export const historyRouter: Router = {
  push(target) {
    window.history.pushState(null, "", target);
    window.dispatchEvent(new Event(NAVIGATE_EVENT));
  },
  replace(target) {
    window.history.replaceState(null, "", target);
    window.dispatchEvent(new Event(NAVIGATE_EVENT));
  },
  back() {
    window.history.back();
  },
};

function sameLocation(shown: Location, now: Location): Location {
  return shown.pathname === now.pathname && shown.search === now.search && shown.hash === now.hash ? shown : now;
}

const RouterContext = createContext<{ router: Router; location: Location } | null>(null);

export function RouterProvider({ children, router = historyRouter }: { children: ReactNode; router?: Router }) {
  const [location, setLocation] = useState(readLocation);
  useEffect(() => {
    // A location that reads as the one shown keeps its object: an event that moved nothing (the
    // look below, at a start that made no move) re-renders no page.
    const update = () => setLocation((shown) => sameLocation(shown, readLocation()));
    window.addEventListener("popstate", update);
    window.addEventListener(NAVIGATE_EVENT, update);
    window.addEventListener("hashchange", update);
    // A move made between the first render and now (the start page's routing, begun before the
    // first render, say) has sent its event to nobody.
    update();
    return () => {
      window.removeEventListener("popstate", update);
      window.removeEventListener(NAVIGATE_EVENT, update);
      window.removeEventListener("hashchange", update);
    };
  }, []);
  const value = useMemo(() => ({ router, location }), [router, location]);
  return <RouterContext.Provider value={value}>{children}</RouterContext.Provider>;
}

export function useRouter(): Router {
  return useContext(RouterContext)?.router ?? historyRouter;
}

export function useLocation(): Location {
  return useContext(RouterContext)?.location ?? readLocation();
}

export function usePathname(): string {
  return useLocation().pathname;
}
