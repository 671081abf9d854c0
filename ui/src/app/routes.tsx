import type { ComponentType, ReactNode } from "react";
import { DesktopSectionLayout } from "@/chrome/DesktopSectionLayout";
import { KioskSectionLayout } from "@/chrome/KioskSectionLayout";
import { NotFoundPage } from "@/pages/NotFoundPage";
import { StartPage } from "@/shell/StartPage";
import { setRoutePreloader } from "@/lib/navigation";
import { preloadable } from "@/lib/preloadable";
import { preloadKioskChrome } from "@/chrome/kiosk/lazyChrome";

export type Section = "desktop" | "kiosk" | "none";

export interface Route {
  // Paths in the trailing-slash form; "/desktop/" and "/desktop/home/" are one page.
  paths: string[];
  section: Section;
  page: ComponentType;
  // Loads the page's script ahead of showing it; the page then shows at once, without waiting
  // in a suspended state.
  preload?: () => Promise<unknown>;
}

// A page whose script is its own chunk, loaded the first time it is shown or preloaded.
function page(load: () => Promise<{ default: ComponentType }>): Pick<Route, "page" | "preload"> {
  const { Component, preload } = preloadable(load);
  return { page: Component, preload };
}

// A kiosk page: its script comes with the kiosk's chrome, which its frame shows.
function kioskPage(load: () => Promise<{ default: ComponentType }>): Pick<Route, "page" | "preload"> {
  return page(() => Promise.all([load(), preloadKioskChrome()]).then(([module]) => module));
}

// The complete route table. Every path here is also its own document in the asset table.
export const ROUTES: Route[] = [
  { paths: ["/"], section: "none", page: StartPage },
  { paths: ["/desktop/", "/desktop/home/"], section: "desktop", ...page(() => import("@/pages/desktop/HomePage")) },
  { paths: ["/desktop/robot/"], section: "desktop", ...page(() => import("@/pages/desktop/RobotPage")) },
  { paths: ["/desktop/models/"], section: "desktop", ...page(() => import("@/pages/desktop/ModelsPage")) },
  { paths: ["/desktop/settings/"], section: "desktop", ...page(() => import("@/pages/desktop/SettingsPage")) },
  { paths: ["/desktop/settings/logs/"], section: "desktop", ...page(() => import("@/pages/desktop/LogsPage")) },
  { paths: ["/desktop/setup/"], section: "desktop", ...page(() => import("@/pages/desktop/SetupPage")) },
  { paths: ["/kiosk/", "/kiosk/home/"], section: "kiosk", ...kioskPage(() => import("@/pages/kiosk/HomePage")) },
  { paths: ["/kiosk/robot/"], section: "kiosk", ...kioskPage(() => import("@/pages/kiosk/RobotPage")) },
  { paths: ["/kiosk/settings/"], section: "kiosk", ...kioskPage(() => import("@/pages/kiosk/SettingsPage")) },
  { paths: ["/kiosk/settings/logs/"], section: "kiosk", ...kioskPage(() => import("@/pages/kiosk/LogsPage")) },
  { paths: ["/kiosk/setup/"], section: "kiosk", ...kioskPage(() => import("@/pages/kiosk/SetupPage")) },
  { paths: ["/404/", "/404.html/", "/_not-found/"], section: "none", page: NotFoundPage },
];

// Every route path as a folder of the build output (the start page's document is the root).
export const ROUTE_PATHS: string[] = ROUTES.flatMap((route) => route.paths);

function normalise(pathname: string): string {
  let path = pathname.replace(/\/index\.html$/, "/");
  if (!path.endsWith("/")) path += "/";
  return path;
}

// The route a path shows; a path that is not a route shows the start page, as a full load of it
// would (the asset server answers such a path with the start page's document).
export function matchRoute(pathname: string): Route {
  const path = normalise(pathname);
  return ROUTES.find((route) => route.paths.includes(path)) ?? ROUTES[0];
}

// The pages' scripts are loaded ahead through the navigation routines.
setRoutePreloader((path) => matchRoute(path).preload?.() ?? Promise.resolve());

export function sectionFrame(section: Section, children: ReactNode): ReactNode {
  if (section === "desktop") return <DesktopSectionLayout>{children}</DesktopSectionLayout>;
  if (section === "kiosk") return <KioskSectionLayout>{children}</KioskSectionLayout>;
  return children;
}
