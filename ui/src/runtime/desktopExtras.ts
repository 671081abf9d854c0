import { useMutation, useQuery } from "@tanstack/react-query";
import { isInShell } from "@/lib/bridge";
import { core } from "@/lib/commands";
import { DESKTOP_EXTRAS_KEY } from "@/store/keys";
import { queryClient } from "@/store/queryClient";
import type { SetupStatus } from "@/lib/records";


export const LEROBOT_QUORIN_DIR_KEY = ["setup", "lerobot-quorin-dir"] as const;

const INSTALLED: SetupStatus = { installed: true, missing: [] };

// The core's answer every time: a stored answer is shown meanwhile, but never stands in for a
// check, so that a reset of the runtime since then is not hidden.
export function fetchDesktopExtrasStatus(): Promise<SetupStatus> {
  if (!isInShell()) return Promise.resolve(INSTALLED);
  return core.setup_desktop_extras_check();
}

// The desktop extras status: kept for the page's life and persisted; asked again whenever a
// view that shows it appears, and after every setup run, reset or extras install.
export function useDesktopExtrasStatus() {
  return useQuery({
    queryKey: DESKTOP_EXTRAS_KEY,
    queryFn: fetchDesktopExtrasStatus,
    staleTime: Infinity,
    gcTime: Infinity,
    refetchOnMount: "always",
    refetchOnWindowFocus: false,
    refetchOnReconnect: false,
    retry: false,
  });
}

export function recheckDesktopExtras(): Promise<void> {
  return queryClient.invalidateQueries({ queryKey: DESKTOP_EXTRAS_KEY });
}

export function useInstallDesktopExtras() {
  return useMutation({
    mutationFn: async () => {
      if (!isInShell()) return;
      await core.setup_desktop_extras_run();
      queryClient.setQueryData(DESKTOP_EXTRAS_KEY, INSTALLED);
    },
    onSuccess: () => recheckDesktopExtras(),
  });
}

export function useGetLerobotQuorinDir() {
  return useQuery({
    queryKey: LEROBOT_QUORIN_DIR_KEY,
    queryFn: async () => (isInShell() ? core.get_lerobot_quorin_dir() : null),
    staleTime: 60_000,
  });
}
