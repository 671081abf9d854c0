import type { ReactNode } from "react";
import { render } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { queryClient } from "@/store/queryClient";
import { APP_MODE_KEY } from "@/store/keys";
import { VirtualKeyboardProvider } from "@/keyboard/VirtualKeyboardProvider";
import { RouterProvider } from "@/lib/router";

// Renders inside the app's shared cache (emptied first) with the mode already known.
export function renderInApp(ui: ReactNode, { kiosk = false }: { kiosk?: boolean } = {}) {
  queryClient.clear();
  queryClient.setQueryData(APP_MODE_KEY, kiosk);
  return render(
    <RouterProvider>
      <QueryClientProvider client={queryClient}>
        <VirtualKeyboardProvider>{ui}</VirtualKeyboardProvider>
      </QueryClientProvider>
    </RouterProvider>,
  );
}
