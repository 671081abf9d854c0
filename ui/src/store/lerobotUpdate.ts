import { useQuery } from "@tanstack/react-query";
import { invoke, isInShell } from "@/lib/bridge";
import { LEROBOT_UPDATE_STATUS_KEY } from "./keys";

export interface LerobotUpdateStatus {
  upToDate: boolean;
  currentCommit?: string | null;
  latestCommit?: string | null;
}

export function useLerobotUpdateStatus() {
  return useQuery({
    queryKey: LEROBOT_UPDATE_STATUS_KEY,
    queryFn: () =>
      isInShell() ? invoke<LerobotUpdateStatus>("check_lerobot_update") : Promise.resolve({ upToDate: true }),
    staleTime: 300_000,
    retry: 1,
  });
}
