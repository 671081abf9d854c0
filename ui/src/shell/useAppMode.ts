import { useQuery } from "@tanstack/react-query";
import { core } from "@/lib/commands";
import { queryClient } from "@/store/queryClient";
import { APP_MODE_KEY } from "@/store/keys";

// The kiosk flag, asked once per page load; desktop until known and when the core cannot say.
export async function fetchAppMode(): Promise<boolean> {
  const cached = queryClient.getQueryData<boolean>(APP_MODE_KEY);
  if (cached !== undefined) return cached;
  try {
    return (await core.get_app_mode()) === true;
  } catch (error) {
    console.error("Failed to get app mode:", error);
    return false;
  }
}

// Loading until the flag is known: fetchAppMode always answers, but a page still restoring its
// persisted cache has not asked yet, and the query then reports no fetch under way.
export function useAppMode(): { isKioskMode: boolean; isLoading: boolean } {
  const { data } = useQuery({
    queryKey: APP_MODE_KEY,
    queryFn: fetchAppMode,
    staleTime: Infinity,
    gcTime: Infinity,
  });
  return { isKioskMode: data === true, isLoading: data === undefined };
}
