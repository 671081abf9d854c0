import { Suspense, useEffect, useState, type ReactNode } from "react";
import { persistQueryClientRestore, persistQueryClientSubscribe } from "@tanstack/react-query-persist-client";
import { IsRestoringProvider, QueryClientProvider, useIsRestoring, type QueryClient } from "@tanstack/react-query";
import { RouterProvider, usePathname } from "@/lib/router";
import { queryClient as sharedClient } from "@/store/queryClient";
import { persistOptions } from "@/store/persistence";
import { RobotStatusProvider } from "@/shell/RobotStatusProvider";
import { VirtualKeyboardProvider } from "@/keyboard/VirtualKeyboardProvider";
import { MainLayout } from "@/shell/MainLayout";
import { matchRoute, sectionFrame } from "./routes";
import { markRestored } from "./automation";

// No page runs before the persisted store is restored, so none can put its defaults (a new
// access-point password, an empty list of Wi-Fi names) over what was stored.
function Outlet() {
  const route = matchRoute(usePathname());
  const restoring = useIsRestoring();
  if (restoring) return null;
  const Page = route.page;
  return <>{sectionFrame(route.section, <Suspense fallback={null}><Page /></Suspense>)}</>;
}

interface Restore {
  done: boolean;
  promise: Promise<void>;
}

const restores = new WeakMap<QueryClient, Restore>();

// Restores the persisted snapshot into the client, once per page load. The page starts it
// before its first render: local storage is read at once and only protected secrets ask the
// core, so the first queries need not wait a render for it.
export function restorePersistedState(client: QueryClient = sharedClient): Promise<void> {
  let restore = restores.get(client);
  if (!restore) {
    const started: Restore = { done: false, promise: Promise.resolve() };
    started.promise = persistQueryClientRestore({ ...persistOptions, queryClient: client })
      .catch(() => undefined)
      .finally(() => {
        started.done = true;
        markRestored();
      });
    restores.set(client, started);
    restore = started;
  }
  return restore.promise;
}

// The providers around every page, outermost first. Queries wait for the persisted snapshot
// to be restored; from then on the cache is written back to it as it changes.
export function Providers({ children, client = sharedClient }: { children: ReactNode; client?: QueryClient }) {
  const [restoring, setRestoring] = useState(() => restores.get(client)?.done !== true);
  useEffect(() => {
    let mounted = true;
    void restorePersistedState(client).then(() => {
      if (mounted) setRestoring(false);
    });
    return () => {
      mounted = false;
    };
  }, [client]);
  useEffect(
    () => (restoring ? undefined : persistQueryClientSubscribe({ ...persistOptions, queryClient: client })),
    [client, restoring],
  );
  return (
    <QueryClientProvider client={client}>
      <IsRestoringProvider value={restoring}>
        <RobotStatusProvider>
          <VirtualKeyboardProvider>{children}</VirtualKeyboardProvider>
        </RobotStatusProvider>
      </IsRestoringProvider>
    </QueryClientProvider>
  );
}

export function App() {
  return (
    <RouterProvider>
      <Providers>
        <MainLayout>
          <Outlet />
        </MainLayout>
      </Providers>
    </RouterProvider>
  );
}
