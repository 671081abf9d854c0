import { isInShell } from "@/lib/bridge";
import { preloadRoute, safeNavigate } from "@/lib/navigation";
import { historyRouter, type Router } from "@/lib/router";
import { queryClient } from "@/store/queryClient";
import { APP_MODE_KEY } from "@/store/keys";
import { fetchAppMode } from "./useAppMode";
import { startupUpdateCheck } from "./updateCheck";
import { markSetupStatusOld, setupStatusQuery } from "@/runtime/setupStatus";

// Set while the routing begun with the checks has not yet gone anywhere: the start page shown
// meanwhile leaves the routing to it.
let earlyRouting = false;

// The start page's checks, begun by the page's entry before its first render when the window
// shows the start page: the mode and, in the program's window, the runtime's setup status, with
// the scripts of the pages they may lead to. The window goes on to the page they lead to as soon
// as they have answered, whether or not the start page has been drawn yet.
export function beginStartChecks(): Promise<void> {
  const mode = queryClient.fetchQuery({ queryKey: APP_MODE_KEY, queryFn: fetchAppMode, staleTime: Infinity, gcTime: Infinity });
  void startupUpdateCheck();
  // The desktop's setup check and the scripts of its two start targets go beside the mode check,
  // before the page is busy with its first render; a kiosk asks and loads them for nothing (a
  // look at a few files, two small scripts).
  if (isInShell()) void queryClient.prefetchQuery(setupStatusQuery);
  void preloadRoute("/desktop/");
  void preloadRoute("/desktop/setup/");
  void mode.then(
    (kiosk) => {
      if (kiosk) void preloadRoute("/kiosk/");
    },
    () => undefined,
  );
  earlyRouting = true;
  const startPath = window.location.pathname;
  return mode
    .then((kiosk) =>
      // A move made meanwhile (there is hardly time for one) is not undone.
      routeFromStart(historyRouter, kiosk, () => window.location.pathname === startPath),
    )
    .finally(() => {
      earlyRouting = false;
    });
}

// Whether the routing begun with the checks is still to go somewhere.
export function startRoutingUnderWay(): boolean {
  return earlyRouting;
}

// Where the start page leads, by the mode and, on a desktop in the program's window, the
// runtime's setup status: a kiosk to its area, a desktop with the runtime to its home, one
// without it to the setup page, a desktop whose setup check fails (or a plain browser) to the
// home. The target page's script is loaded first, so that it shows at once; `mayGo` is asked
// just before the move.
export function routeFromStart(router: Router, kiosk: boolean, mayGo: () => boolean = () => true): Promise<void> {
  const go = (target: string) =>
    preloadRoute(target).then(() => {
      if (mayGo()) safeNavigate(router, target);
    });
  if (kiosk) {
    console.log("Kiosk mode: pushing to /kiosk");
    return go("/kiosk/");
  }
  if (!isInShell()) return go("/desktop/");
  void preloadRoute("/desktop/");
  void preloadRoute("/desktop/setup/");
  // The check begun with the page's entry when there is one (a failed one is asked again), else
  // one of its own. The setup page it leads to shows its answer; elsewhere the answer is old at
  // once, so that a page that shows the status later asks again.
  return queryClient.fetchQuery(setupStatusQuery).then(
    (status) => {
      if (status?.installed === true) {
        void markSetupStatusOld();
        console.log("Desktop mode: pushing to /desktop");
        return go("/desktop/");
      }
      console.log("Desktop mode: setup required, pushing to /desktop/setup");
      return go("/desktop/setup");
    },
    (error) => {
      console.error("Failed to check setup status:", error);
      return go("/desktop/");
    },
  );
}
