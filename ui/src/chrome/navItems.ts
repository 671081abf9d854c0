import { Bot, Cog, Cpu, House, type LucideIcon } from "lucide-react";

export interface NavigationItem {
  href: string;
  label: string;
  icon: LucideIcon;
  navigationMethod?: "router";
}

export const DESKTOP_TOP_ITEMS: NavigationItem[] = [
  { href: "/desktop", label: "Home", icon: House, navigationMethod: "router" },
  { href: "/desktop/robot", label: "Robots", icon: Bot, navigationMethod: "router" },
  { href: "/desktop/models", label: "AI Models", icon: Cpu, navigationMethod: "router" },
];
export const DESKTOP_BOTTOM_ITEMS: NavigationItem[] = [
  { href: "/desktop/settings", label: "Settings", icon: Cog, navigationMethod: "router" },
];

export const KIOSK_TOP_ITEMS: NavigationItem[] = [
  { href: "/kiosk/", label: "Home", icon: House },
  { href: "/kiosk/robot/", label: "Robot", icon: Bot },
];
export const KIOSK_BOTTOM_ITEMS: NavigationItem[] = [{ href: "/kiosk/settings/", label: "Settings", icon: Cog }];

function withoutTrailingSlashes(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  return trimmed === "" ? "/" : trimmed;
}

// The area's home item is active only on its own path; any other item also on the paths below it.
export function isItemActive(pathname: string, href: string, homeHref: string): boolean {
  const path = withoutTrailingSlashes(pathname);
  const item = withoutTrailingSlashes(href);
  if (item === withoutTrailingSlashes(homeHref)) return path === item;
  return path === item || path.startsWith(`${item}/`);
}
