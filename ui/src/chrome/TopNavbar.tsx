import { LinkButton } from "@/components/LinkButton";
import { ToastLane } from "@/lib/toast";
import { useRouter } from "@/lib/router";
import { useLerobotUpdateStatus } from "@/store/lerobotUpdate";
import { useAppMode } from "@/shell/useAppMode";
import { KioskTopBar } from "./kiosk/lazyChrome";

export function DesktopTopNavbar() {
  const { data } = useLerobotUpdateStatus();
  const router = useRouter();
  return (
    <header className="flex h-16 shrink-0 items-center border-b border-slate-700 bg-slate-800 px-4">
      <a
        href="/desktop/"
        className="flex items-center gap-3"
        onClick={(event) => {
          event.preventDefault();
          router.push("/desktop/");
        }}
      >
        <img src="/assets/logo/KestrovaLogo.png" alt="Kestrova Logo" width={48} height={48} className="logo-glow" />
        <span className="accent-text text-xl font-bold">Quorin Studio</span>
      </a>
      <div className="mx-4 flex h-full min-w-0 flex-1">
        <ToastLane />
      </div>
      {data && data.upToDate === false && (
        <LinkButton
          href="/desktop/setup"
          tooltip="Update available for lerobot-quorin. Open setup to reset modules."
          className="rounded-lg border border-amber-400 px-3 py-1.5 text-sm font-medium text-amber-400 hover:bg-amber-400/10"
        >
          Update Required
        </LinkButton>
      )}
    </header>
  );
}

export function TopNavbar() {
  const { isKioskMode } = useAppMode();
  return isKioskMode ? <KioskTopBar /> : <DesktopTopNavbar />;
}
