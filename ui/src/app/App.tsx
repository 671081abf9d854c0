import { Suspense, type ReactNode } from "react";
import { PersistQueryClientProvider } from "@tanstack/react-query-persist-client";
import { useIsRestoring, type QueryClient } from "@tanstack/react-query";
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

// The providers around every page, outermost first.
export function Providers({ children, client = sharedClient }: { children: ReactNode; client?: QueryClient }) {
  return (
    <PersistQueryClientProvider client={client} persistOptions={persistOptions} onSuccess={markRestored} onError={markRestored}>
      <RobotStatusProvider>
        <VirtualKeyboardProvider>{children}</VirtualKeyboardProvider>
      </RobotStatusProvider>
    </PersistQueryClientProvider>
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
