import { useQuery } from "@tanstack/react-query";
import { isInShell } from "@/lib/bridge";
import { core } from "@/lib/commands";
import { LEROBOT_UPDATE_STATUS_KEY } from "./keys";

export function useLerobotUpdateStatus() {
  return useQuery({
    queryKey: LEROBOT_UPDATE_STATUS_KEY,
    queryFn: () =>
      isInShell() ? core.check_lerobot_update() : Promise.resolve({ upToDate: true }),
    staleTime: 300_000,
    retry: 1,
  });
}
