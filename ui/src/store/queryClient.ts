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

export function createQueryClient(config: QueryClientConfig = {}): QueryClient {
  return new QueryClient({
    queryCache: createShellQueryCache(),
    ...config,
    defaultOptions: {
      ...config.defaultOptions,
      queries: {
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
