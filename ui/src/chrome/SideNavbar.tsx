import type { MouseEvent } from "react";
import { safeNavigate, trailingSlashTarget } from "@/lib/navigation";
import { usePathname, useRouter } from "@/lib/router";
import { useAppMode } from "@/shell/useAppMode";
import {
  DESKTOP_BOTTOM_ITEMS,
  DESKTOP_TOP_ITEMS,
  KIOSK_BOTTOM_ITEMS,
  KIOSK_TOP_ITEMS,
  isItemActive,
  type NavigationItem,
} from "./navItems";

function NavItem({ item, homeHref }: { item: NavigationItem; homeHref: string }) {
  const router = useRouter();
  const active = isItemActive(usePathname(), item.href, homeHref);
  const Icon = item.icon;
  const look = active
    ? "accent-gradient-half text-white shadow-lg"
    : "text-slate-300 hover:bg-slate-700 hover:text-white";
  const content = (
    <>
      <Icon className="h-6 w-6" aria-hidden />
      <span>{item.label}</span>
    </>
  );
  const className = `flex w-full items-center gap-3 rounded-lg px-4 py-3 text-left font-medium transition-colors ${look}`;
  if (item.navigationMethod === "router") {
    return (
      <button type="button" data-active={active} className={className} onClick={() => safeNavigate(router, item.href)}>
        {content}
      </button>
    );
  }
  const onClick = (event: MouseEvent<HTMLAnchorElement>) => {
    event.preventDefault();
    router.push(trailingSlashTarget(item.href));
  };
  return (
    <a href={item.href} data-active={active} className={className} onClick={onClick}>
      {content}
    </a>
  );
}

function Column({ top, bottom, homeHref }: { top: NavigationItem[]; bottom: NavigationItem[]; homeHref: string }) {
  return (
    <nav className="flex h-full w-64 shrink-0 flex-col justify-between border-r border-slate-700 bg-slate-800 p-3">
      <div className="flex flex-col gap-1">
        {top.map((item) => (
          <NavItem key={item.href} item={item} homeHref={homeHref} />
        ))}
      </div>
      <div className="flex flex-col gap-1">
        {bottom.map((item) => (
          <NavItem key={item.href} item={item} homeHref={homeHref} />
        ))}
      </div>
    </nav>
  );
}

export function DesktopSideNavbar() {
  return <Column top={DESKTOP_TOP_ITEMS} bottom={DESKTOP_BOTTOM_ITEMS} homeHref="/desktop" />;
}

export function KioskSideNavbar() {
  const { isKioskMode } = useAppMode();
  return <Column top={KIOSK_TOP_ITEMS} bottom={isKioskMode ? KIOSK_BOTTOM_ITEMS : []} homeHref="/kiosk" />;
}

export function SideNavbar() {
  const { isKioskMode } = useAppMode();
  return isKioskMode ? <KioskSideNavbar /> : <DesktopSideNavbar />;
}
