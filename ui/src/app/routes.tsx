import { lazy, type ComponentType, type LazyExoticComponent, type ReactNode } from "react";
import { DesktopSectionLayout } from "@/chrome/DesktopSectionLayout";
import { KioskSectionLayout } from "@/chrome/KioskSectionLayout";
import { NotFoundPage } from "@/shell/NotFoundPage";
import { StartPage } from "@/shell/StartPage";

export type Section = "desktop" | "kiosk" | "none";

export interface Route {
  // Paths in the trailing-slash form; "/desktop/" and "/desktop/home/" are one page.
  paths: string[];
  section: Section;
  page: ComponentType | LazyExoticComponent<ComponentType>;
}

const page = (load: () => Promise<{ default: ComponentType }>) => lazy(load);

// The complete route table. Every path here is also its own document in the asset table.
export const ROUTES: Route[] = [
  { paths: ["/"], section: "none", page: StartPage },
  { paths: ["/desktop/", "/desktop/home/"], section: "desktop", page: page(() => import("@/pages/desktop/HomePage")) },
  { paths: ["/desktop/robot/"], section: "desktop", page: page(() => import("@/pages/desktop/RobotPage")) },
  { paths: ["/desktop/models/"], section: "desktop", page: page(() => import("@/pages/desktop/ModelsPage")) },
  { paths: ["/desktop/settings/"], section: "desktop", page: page(() => import("@/pages/desktop/SettingsPage")) },
  { paths: ["/desktop/settings/logs/"], section: "desktop", page: page(() => import("@/pages/desktop/LogsPage")) },
  { paths: ["/desktop/setup/"], section: "desktop", page: page(() => import("@/pages/desktop/SetupPage")) },
  { paths: ["/kiosk/", "/kiosk/home/"], section: "kiosk", page: page(() => import("@/pages/kiosk/HomePage")) },
  { paths: ["/kiosk/robot/"], section: "kiosk", page: page(() => import("@/pages/kiosk/RobotPage")) },
  { paths: ["/kiosk/settings/"], section: "kiosk", page: page(() => import("@/pages/kiosk/SettingsPage")) },
  { paths: ["/kiosk/settings/logs/"], section: "kiosk", page: page(() => import("@/pages/kiosk/LogsPage")) },
  { paths: ["/kiosk/setup/"], section: "kiosk", page: page(() => import("@/pages/kiosk/SetupPage")) },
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

export function sectionFrame(section: Section, children: ReactNode): ReactNode {
  if (section === "desktop") return <DesktopSectionLayout>{children}</DesktopSectionLayout>;
  if (section === "kiosk") return <KioskSectionLayout>{children}</KioskSectionLayout>;
  return children;
}
