import { QueryCache, QueryClient, type QueryClientConfig } from "@tanstack/react-query";
import { isPersistedKey } from "./keys";

export const DEFAULT_GC_TIME = 600_000;

// Entries of the persisted keys live as long as the page, whether or not a component uses them.
function createShellQueryCache(): QueryCache {
  const cache = new QueryCache();
  const build = cache.build.bind(cache);
  cache.build = ((client, options, state) =>
    build(client, isPersistedKey(options.queryKey) ? { ...options, gcTime: Infinity } : options, state)) as QueryCache["build"];
  return cache;
}

// The commands go to the program's core through the window, not over the network: whether the
// machine is online (a kiosk in a network of its own, a desktop without one) does not hold them
// up. Left to the network, a query or a change would wait, unanswered, until it came back.
export function createQueryClient(config: QueryClientConfig = {}): QueryClient {
  return new QueryClient({
    queryCache: createShellQueryCache(),
    ...config,
    defaultOptions: {
      ...config.defaultOptions,
      mutations: {
        networkMode: "always",
        ...config.defaultOptions?.mutations,
      },
      queries: {
        networkMode: "always",
        staleTime: 0,
        gcTime: DEFAULT_GC_TIME,
        retry: 3,
        retryDelay: (attempt) => Math.min(1000 * 2 ** attempt, 30_000),
        refetchOnWindowFocus: true,
        refetchOnReconnect: true,
        ...config.defaultOptions?.queries,
      },
    },
  });
}

// The one cache of a page load.
export const queryClient = createQueryClient();
