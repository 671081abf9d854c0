import { isInShell } from "@/lib/bridge";
import { core } from "@/lib/commands";
import { preloadRoute } from "@/lib/navigation";
import { queryClient } from "@/store/queryClient";
import { APP_MODE_KEY } from "@/store/keys";
import { fetchAppMode } from "./useAppMode";
import type { SetupStatus } from "@/lib/records";

// The start page's checks, begun by the page's entry before its first render when the window
// shows the start page: the mode, then (on a desktop) the runtime's setup status, with the
// scripts of the pages they may lead to. The start page routes by them as soon as it is shown.
let early: Promise<SetupStatus> | undefined;
// The setup status the start page routed by, for the setup page it leads to in the same page
// load: its status check is the one just made.
let routedBy: SetupStatus | undefined;

export function beginStartChecks(): void {
  const mode = queryClient.fetchQuery({ queryKey: APP_MODE_KEY, queryFn: fetchAppMode, staleTime: Infinity, gcTime: Infinity });
  early = mode.then((kiosk) => {
    if (kiosk) {
      void preloadRoute("/kiosk/");
      throw new Error("kiosk mode has no setup status");
    }
    if (!isInShell()) throw new Error("outside the program window");
    void preloadRoute("/desktop/");
    void preloadRoute("/desktop/setup/");
    return core.setup_check();
  });
  early.catch(() => undefined);
}

// The setup status for the start page's routing: the early check's answer when one was begun,
// else a check of its own.
export function startSetupCheck(): Promise<SetupStatus> {
  const begun = early;
  early = undefined;
  return begun?.catch(() => core.setup_check()) ?? core.setup_check();
}

// The start page leads to the setup page by this status.
export function handOverSetupStatus(status: SetupStatus): void {
  routedBy = status;
}

// Once: the setup status the start page has just routed by, if it has.
export function takeRoutedSetupStatus(): SetupStatus | undefined {
  const status = routedBy;
  routedBy = undefined;
  return status;
}
