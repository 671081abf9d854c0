import { describe, expect, it } from "vitest";
import { useLayoutEffect } from "react";
import { render, screen } from "@testing-library/react";
import { historyRouter, RouterProvider, usePathname } from "./router";

// A move made before the router listens: the start page's routing, begun before the first
// render, can land between the router's first render and its listening.
function MovesAtOnce({ to }: { to: string }) {
  useLayoutEffect(() => historyRouter.push(to), [to]);
  return null;
}

function Where() {
  return <p data-testid="where">{usePathname()}</p>;
}

describe("router", () => {
  it("shows a move made before it listened", () => {
    window.history.replaceState(null, "", "/");
    render(
      <RouterProvider>
        <MovesAtOnce to="/desktop/setup/" />
        <Where />
      </RouterProvider>,
    );
    expect(screen.getByTestId("where").textContent).toBe("/desktop/setup/");
  });
});
