import { useLayoutEffect } from "react";
import { DesktopSectionLayout } from "@/chrome/DesktopSectionLayout";
import { KioskSectionLayout } from "@/chrome/KioskSectionLayout";
import { LinkButton } from "@/components/LinkButton";
import { useAppMode } from "@/shell/useAppMode";

// A page that is not there, inside the frame of the app's own mode, with the way back home.
export function NotFoundPage() {
  const { isKioskMode } = useAppMode();
  // Before the page is painted, so that nothing ever sees the page under the old title.
  useLayoutEffect(() => {
    const previous = document.title;
    document.title = "404: This page could not be found.";
    return () => {
      document.title = previous;
    };
  }, []);
  const content = (
    <div className="flex min-h-full flex-col items-center justify-center gap-4 p-8 text-center" data-page="NotFound">
      <p className="text-6xl font-bold text-slate-500">404</p>
      <h1 className="text-2xl font-semibold text-white">This page could not be found.</h1>
      <p className="text-slate-400">The page you asked for is not part of this app.</p>
      <LinkButton
        href={isKioskMode ? "/kiosk/" : "/desktop/"}
        className="rounded-lg bg-orange-500 px-5 py-2.5 font-medium text-white hover:bg-orange-400"
      >
        Go to Home
      </LinkButton>
    </div>
  );
  return isKioskMode ? <KioskSectionLayout>{content}</KioskSectionLayout> : <DesktopSectionLayout>{content}</DesktopSectionLayout>;
}
