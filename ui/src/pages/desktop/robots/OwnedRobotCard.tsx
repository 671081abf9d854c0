import { useEffect, useRef, useState } from "react";
import { MoreVertical } from "lucide-react";
import { safeNavigate } from "@/lib/navigation";
import { useRouter } from "@/lib/router";
import { CutText, WholeTextOnHover } from "@/components/CutText";
import type { Reachability, RobotListItem } from "./robotList";

const REACHABILITY_LOOK: Record<Reachability["state"], string> = {
  checking: "bg-slate-400",
  reachable: "bg-green-400",
  unreachable: "bg-red-500",
};

export function OwnedRobotCard({
  item,
  reachability,
  unpairing,
  onUnpair,
}: {
  item: RobotListItem;
  reachability?: Reachability;
  unpairing: boolean;
  onUnpair: (item: RobotListItem) => void;
}) {
  const router = useRouter();
  const [menuOpen, setMenuOpen] = useState(false);
  const menu = useRef<HTMLDivElement>(null);
  const menuButton = useRef<HTMLButtonElement>(null);
  // The open menu closes on a press outside it, on Escape (the focus back on its button) and
  // when the focus leaves it.
  useEffect(() => {
    if (!menuOpen) return;
    const close = (event: MouseEvent) => {
      if (menu.current && !menu.current.contains(event.target as Node)) setMenuOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      setMenuOpen(false);
      menuButton.current?.focus();
    };
    const onFocus = (event: FocusEvent) => {
      if (menu.current && event.target instanceof Node && !menu.current.contains(event.target)) setMenuOpen(false);
    };
    document.addEventListener("mousedown", close);
    document.addEventListener("keydown", onKey);
    document.addEventListener("focusin", onFocus);
    return () => {
      document.removeEventListener("mousedown", close);
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("focusin", onFocus);
    };
  }, [menuOpen]);
  return (
    <WholeTextOnHover id={`robot-nickname-${item.id}`} text={item.nickname}>
    <div className="flex min-w-0 flex-col gap-4 rounded-2xl border border-slate-700 bg-slate-800/60 p-5" data-testid="robot-card">
      <div className="flex items-start justify-between gap-3">
        <div className="min-w-0">
          <div className="truncate text-xl font-semibold text-white" data-testid="robot-card-name">
            {item.name}
          </div>
          <CutText text={item.nickname || "unnamed"} className="text-sm text-slate-400" data-testid="robot-card-nickname" />
          {reachability && (
            <div className="mt-1 flex items-center gap-2 text-xs text-slate-300" data-testid="robot-card-reachability" data-state={reachability.state}>
              <span className={`h-2 w-2 shrink-0 rounded-full ${REACHABILITY_LOOK[reachability.state]}`} aria-hidden />
              {reachability.text}
            </div>
          )}
        </div>
        <div className="flex shrink-0 items-center gap-2">
          {item.host && <span className="text-xs text-slate-400">IP: {item.host}</span>}
          <div className="relative" ref={menu}>
            <button
              type="button"
              ref={menuButton}
              aria-label="Robot settings"
              aria-haspopup="menu"
              aria-expanded={menuOpen}
              onClick={() => setMenuOpen((open) => !open)}
              className="flex h-8 w-8 items-center justify-center rounded-lg border border-slate-600 text-slate-300 hover:bg-slate-700"
            >
              <MoreVertical className="h-4 w-4" aria-hidden />
            </button>
            {menuOpen && (
              <div role="menu" className="absolute right-0 z-10 mt-1 w-36 rounded-lg border border-slate-600 bg-slate-900 py-1 shadow-xl">
                <button
                  type="button"
                  role="menuitem"
                  disabled={unpairing}
                  onClick={() => {
                    setMenuOpen(false);
                    onUnpair(item);
                  }}
                  className="w-full px-3 py-2 text-left text-sm text-red-400 hover:bg-slate-800 disabled:opacity-50"
                >
                  {unpairing ? "Unpairing..." : "Unpair"}
                </button>
              </div>
            )}
          </div>
        </div>
      </div>
      <button
        type="button"
        onClick={() => safeNavigate(router, `/desktop/robot?id=${item.id}`)}
        className="w-full rounded-lg bg-slate-700 py-2 text-sm font-semibold text-white hover:bg-slate-600"
      >
        Manage Robot
      </button>
    </div>
    </WholeTextOnHover>
  );
}
