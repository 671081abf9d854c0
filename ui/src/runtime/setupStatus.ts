import { useEffect } from "react";
import { queryOptions, useQuery } from "@tanstack/react-query";
import { isInShell } from "@/lib/bridge";
import { core } from "@/lib/commands";
import type { SetupStatus } from "@/lib/records";
import { SETUP_STATUS_KEY } from "@/store/keys";
import { queryClient } from "@/store/queryClient";

const INSTALLED: SetupStatus = { installed: true, missing: [] };

// The base runtime's setup status: installed outside the program's window, else the core's
// answer. An answer serves the views shown with it, and the page the start page routes to by it;
// it is old once they are gone or a setup run has ended, so that every view that shows the
// status asks again when it appears.
export const setupStatusQuery = queryOptions({
  queryKey: SETUP_STATUS_KEY,
  queryFn: (): Promise<SetupStatus> => (isInShell() ? core.setup_check() : Promise.resolve(INSTALLED)),
  staleTime: Infinity,
  retry: false,
  refetchOnWindowFocus: false,
  refetchOnReconnect: false,
});

// The answer in the cache is old: the next view to show the status asks again.
export function markSetupStatusOld(): Promise<void> {
  return queryClient.invalidateQueries({ queryKey: SETUP_STATUS_KEY, refetchType: "none" });
}

export interface SetupStatusCheck {
  // False until this view's answer is in: the one it asked for, or the start page's it was led by.
  answered: boolean;
  status: SetupStatus | undefined;
  failed: boolean;
  error: unknown;
}

// The setup status as a view shows it: nothing while the view's own check is under way, then
// its answer; a failed check is logged with failureText.
export function useSetupStatus(failureText: string): SetupStatusCheck {
  const query = useQuery(setupStatusQuery);
  useEffect(() => () => void markSetupStatusOld(), []);
  const answered = !query.isFetching && !query.isPending;
  const failed = answered && query.isError;
  const { error } = query;
  useEffect(() => {
    if (failed) console.error(failureText, error);
  }, [failed, error, failureText]);
  return { answered, status: answered && query.isSuccess ? query.data : undefined, failed, error: failed ? error : null };
}
