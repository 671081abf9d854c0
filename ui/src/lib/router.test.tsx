import { describe, expect, it } from "vitest";
import { useLayoutEffect } from "react";
import { act, render, screen } from "@testing-library/react";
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

  // Every page below the router reads the location: a render of them all for an event that moved
  // nothing is a whole pass of the page's work, at start-up too.
  it.each([
    ["the look made once it listens, at a start that moved nothing", () => undefined, "/desktop/", 0],
    ["a popstate that lands where the page is", () => window.dispatchEvent(new PopStateEvent("popstate")), "/desktop/", 0],
    ["a push to the page shown", () => historyRouter.push("/desktop/"), "/desktop/", 0],
    ["a push elsewhere", () => historyRouter.push("/desktop/robot/"), "/desktop/robot/", 1],
    [
      "a change of the hash alone",
      () => {
        window.history.replaceState(null, "", "/desktop/#logs");
        window.dispatchEvent(new HashChangeEvent("hashchange"));
      },
      "/desktop/",
      1,
    ],
  ])("renders the pages again only for a move: %s", (_, event, path, renders) => {
    window.history.replaceState(null, "", "/desktop/");
    let count = 0;
    function Counted() {
      count += 1;
      return <p data-testid="where">{usePathname()}</p>;
    }
    render(
      <RouterProvider>
        <Counted />
      </RouterProvider>,
    );
    act(() => event());
    expect(screen.getByTestId("where").textContent).toBe(path);
    // The first render, and one for each move.
    expect(count).toBe(1 + renders);
  });
});
