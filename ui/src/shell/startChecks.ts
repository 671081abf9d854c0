import { isInShell } from "@/lib/bridge";
import { preloadRoute, safeNavigate } from "@/lib/navigation";
import { historyRouter, type Router } from "@/lib/router";
import { queryClient } from "@/store/queryClient";
import { APP_MODE_KEY, SETUP_STATUS_KEY } from "@/store/keys";
import { fetchAppMode } from "./useAppMode";
import { startupUpdateCheck } from "./updateCheck";
import { markSetupStatusOld, setupStatusQuery } from "@/runtime/setupStatus";
import { core } from "@/lib/commands";
import type { SetupStatus } from "@/lib/records";

// Set while the routing begun with the checks has not yet gone anywhere: the start page shown
// meanwhile leaves the routing to it.
let earlyRouting = false;

// The look at the runtime's files begun with the page's entry, until the routing takes it.
let earlyFilesCheck: Promise<SetupStatus> | undefined;

// The setup status from the runtime's files alone: the one begun with the page's entry when
// there is one (a failed one is asked again), else one of its own.
function setupFilesCheck(): Promise<SetupStatus> {
  const early = earlyFilesCheck;
  earlyFilesCheck = undefined;
  return early ? early.catch(() => core.setup_marker_check()) : core.setup_marker_check();
}

// A window that is not shown draws no frames: the full check waits for one at most this long.
const FRAME_WAIT_MS = 1000;

// Resolves once the page routed to has had a frame to show itself in.
function afterFirstContent(): Promise<void> {
  return new Promise((resolve) => {
    const next = (then: () => void) => (typeof requestAnimationFrame === "function" ? requestAnimationFrame(() => then()) : setTimeout(then, 0));
    next(() => next(() => setTimeout(resolve, 0)));
    setTimeout(resolve, FRAME_WAIT_MS);
  });
}

// The full setup check, with the environment's interpreter, once the home page is shown: a
// runtime whose files are all there but whose environment does not answer for it still leads
// to the setup page, which shows this answer.
let fullCheck: Promise<void> = Promise.resolve();
function confirmSetupAfterFirstContent(router: Router): Promise<void> {
  fullCheck = afterFirstContent()
    .then(() => queryClient.fetchQuery(setupStatusQuery))
    .then(
      (status) => {
        if (status?.installed === true) return markSetupStatusOld();
        console.log("Desktop mode: setup required, pushing to /desktop/setup");
        return preloadRoute("/desktop/setup").then(() => safeNavigate(router, "/desktop/setup"));
      },
      (error) => {
        console.error("Failed to check setup status:", error);
        return markSetupStatusOld();
      },
    );
  return fullCheck;
}

// The full setup check begun after the home page was shown, for the tests to wait on.
export function fullSetupCheckForTests(): Promise<void> {
  return fullCheck;
}

// The start page's checks, begun by the page's entry before its first render when the window
// shows the start page: the mode and, in the program's window, the runtime's setup status, with
// the scripts of the pages they may lead to. The window goes on to the page they lead to as soon
// as they have answered, whether or not the start page has been drawn yet.
export function beginStartChecks(): Promise<void> {
  const mode = queryClient.fetchQuery({ queryKey: APP_MODE_KEY, queryFn: fetchAppMode, staleTime: Infinity, gcTime: Infinity });
  void startupUpdateCheck();
  // The desktop's look at the runtime's files and the scripts of its two start targets go beside
  // the mode check, before the page is busy with its first render; a kiosk asks and loads them
  // for nothing (a look at a few files, two small scripts).
  if (isInShell()) {
    earlyFilesCheck = core.setup_marker_check();
    earlyFilesCheck.catch(() => undefined);
  }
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
// home. The first route is chosen by the runtime's files alone; once the home page is shown the
// full check follows, and leads on to the setup page when the environment does not answer for
// the runtime. The target page's script is loaded first, so that it shows at once; `mayGo` is
// asked just before the move.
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
  return setupFilesCheck().then(
    (status) => {
      if (status?.installed === true) {
        console.log("Desktop mode: pushing to /desktop");
        return go("/desktop/").then(() => void confirmSetupAfterFirstContent(router));
      }
      // With a part missing the interpreter is not asked: this is the full check's answer, which
      // the setup page shows without asking again.
      queryClient.setQueryData(SETUP_STATUS_KEY, status);
      console.log("Desktop mode: setup required, pushing to /desktop/setup");
      return go("/desktop/setup");
    },
    (error) => {
      console.error("Failed to check setup status:", error);
      return go("/desktop/");
    },
  );
}
