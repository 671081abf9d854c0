import type { ReactNode } from "react";
import { render } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { queryClient } from "@/store/queryClient";
import { APP_MODE_KEY } from "@/store/keys";
import { VirtualKeyboardProvider } from "@/keyboard/VirtualKeyboardProvider";
import { RouterProvider } from "@/lib/router";

function Providers({ children }: { children: ReactNode }) {
  return (
    <RouterProvider>
      <QueryClientProvider client={queryClient}>
        <VirtualKeyboardProvider>{children}</VirtualKeyboardProvider>
      </QueryClientProvider>
    </RouterProvider>
  );
}

// Renders inside the app's shared cache (emptied first) with the mode already known; a
// rerender keeps the providers.
export function renderInApp(ui: ReactNode, { kiosk = false }: { kiosk?: boolean } = {}) {
  queryClient.clear();
  queryClient.setQueryData(APP_MODE_KEY, kiosk);
  return render(ui, { wrapper: Providers });
}
