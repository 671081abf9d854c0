import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen, waitFor } from "@testing-library/react";
import { IsRestoringProvider, onlineManager, QueryClientProvider } from "@tanstack/react-query";
import { installBridge, type Answer } from "@/test/fakeBridge";
import { queryClient } from "@/store/queryClient";
import { RouterProvider } from "@/lib/router";
import { pageLoader } from "@/lib/navigation";
import { deferred } from "@/test/deferred";
import { renderInApp } from "@/test/render";
import { checkForAppUpdate, resetStartupUpdateCheckForTests } from "./updateCheck";
import { beginStartChecks, fullSetupCheckForTests } from "./startChecks";
import { StartPage } from "./StartPage";
import { Providers } from "@/app/App";
import { ROUTE_PATHS, matchRoute } from "@/app/routes";
import SetupPage from "@/pages/desktop/SetupPage";
import routesJson from "../../tools/routes.json";

const update = (force?: unknown) => ({
  rid: 4,
  currentVersion: "0.1.0",
  version: "0.2.0",
  body: "Fixes",
  rawJson: force === undefined ? { version: "0.2.0" } : { version: "0.2.0", force },
});

describe("checkForAppUpdate", () => {
  beforeEach(() => {
    vi.spyOn(console, "info").mockImplementation(() => {});
  });

  it.each([
    ["no newer release", { "plugin:updater|check": () => null }, [], "ℹ️ No updates available - already on latest version"],
    [
      "a forced release",
      { "plugin:updater|check": () => update(true), "plugin:dialog|message": () => null, "plugin:updater|download_and_install": () => null, "plugin:process|restart": () => null },
      ["plugin:dialog|message", "plugin:updater|download_and_install", "plugin:process|restart"],
      "✅ Download complete! Restarting...",
    ],
    [
      "an offered release, accepted",
      { "plugin:updater|check": () => update(), "plugin:dialog|confirm": () => true, "plugin:updater|download_and_install": () => null, "plugin:process|restart": () => null },
      ["plugin:dialog|confirm", "plugin:updater|download_and_install", "plugin:process|restart"],
      "✅ Download complete! Restarting...",
    ],
    [
      "an offered release whose force is not true, declined",
      { "plugin:updater|check": () => update("yes"), "plugin:dialog|confirm": () => false },
      ["plugin:dialog|confirm"],
      "❌ Update declined by user",
    ],
    [
      "a download that fails after accepting",
      {
        "plugin:updater|check": () => update(),
        "plugin:dialog|confirm": () => true,
        "plugin:updater|download_and_install": () => {
          throw "signature mismatch";
        },
      },
      ["plugin:dialog|confirm", "plugin:updater|download_and_install"],
      "❌ Update check failed: signature mismatch",
    ],
    ["a refused check", {}, [], "❌ Update check failed: unknown command plugin:updater|check"],
  ] as [string, Record<string, Answer>, string[], string][])("%s", async (_, handlers, after, lastLine) => {
    const bridge = installBridge(handlers);
    await checkForAppUpdate();
    expect(bridge.calls.map((c) => c.cmd).slice(1)).toEqual(after);
    const lines = vi.mocked(console.info).mock.calls.map((call) => call[0]);
    expect(lines[lines.length - 1]).toBe(lastLine);
  });

  it("shows the forced release's texts", async () => {
    const bridge = installBridge({ "plugin:updater|check": () => update(true), "plugin:dialog|message": () => null, "plugin:updater|download_and_install": () => null, "plugin:process|restart": () => null });
    await checkForAppUpdate();
    expect(bridge.callsOf("plugin:dialog|message")).toEqual([
      { message: "Required Update: 0.2.0\n\nThis update will be installed automatically.\n\nFixes", title: "Update Required", kind: "info" },
    ]);
  });

  it("gives up on a check that does not answer within the limit", async () => {
    vi.useFakeTimers();
    installBridge({ "plugin:updater|check": () => new Promise(() => {}) });
    let done = false;
    checkForAppUpdate().then(() => (done = true));
    await vi.advanceTimersByTimeAsync(4_999);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
    const lines = vi.mocked(console.info).mock.calls.map((call) => call[0]);
    expect(lines[lines.length - 1]).toBe("❌ Update check failed: no answer within 5 s");
    vi.useRealTimers();
  });
});

const installed = () => ({ installed: true, missing: [] });

describe("start page", () => {
  let loads: string[];
  beforeEach(() => {
    queryClient.clear();
    resetStartupUpdateCheckForTests();
    window.history.replaceState(null, "", "/");
    loads = [];
    vi.spyOn(pageLoader, "load").mockImplementation((url) => void loads.push(url));
    vi.spyOn(console, "info").mockImplementation(() => {});
    vi.spyOn(console, "log").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  // A start that went home leaves its full setup check to follow: it ends within its own case,
  // not in a later one that counts the commands it sends.
  afterEach(async () => {
    vi.useRealTimers();
    await act(() => fullSetupCheckForTests());
  });

  function start() {
    return render(
      <RouterProvider>
        <QueryClientProvider client={queryClient}>
          <StartPage />
        </QueryClientProvider>
      </RouterProvider>,
    );
  }

  it.each([
    ["a kiosk", { get_app_mode: () => true }, "/kiosk/"],
    ["a desktop with the runtime installed", { get_app_mode: () => false, setup_marker_check: () => installed(), setup_check: () => installed() }, "/desktop/"],
    ["a desktop without the runtime", { get_app_mode: () => false, setup_marker_check: () => ({ installed: false, missing: ["venv"] }) }, "/desktop/setup/"],
    ["a desktop whose setup check fails", { get_app_mode: () => false, setup_marker_check: () => { throw "no"; } }, "/desktop/"],
    ["a window whose mode query fails", { setup_marker_check: () => installed(), setup_check: () => installed() }, "/desktop/"],
  ] as [string, Record<string, Answer>, string][])("routes %s to %s", async (_, handlers, target) => {
    const bridge = installBridge({ "plugin:updater|check": () => null, ...handlers });
    start();
    await waitFor(() => expect(window.location.pathname).toBe(target));
    if (target === "/kiosk/") expect(bridge.callsOf("setup_marker_check")).toEqual([]);
    await act(() => fullSetupCheckForTests());
    expect(window.location.pathname).toBe(target);
    if (target !== "/desktop/") expect(bridge.callsOf("setup_check")).toEqual([]);
  });

  // The first route is chosen by the runtime's files; the full check, with the environment's
  // interpreter, is asked only once the home page has had its frame, and a runtime whose
  // environment does not answer for it leads on to the setup page, which shows that answer.
  it.each([
    ["answers for the runtime", installed(), "/desktop/"],
    ["does not answer for the runtime", { installed: false, missing: ["lerobot-quorin/.venv"] }, "/desktop/setup/"],
  ] as [string, unknown, string][])("shows the home page first and then, when the environment %s, goes to %s", async (_, full, target) => {
    const check = deferred<unknown>();
    const bridge = installBridge({ "plugin:updater|check": () => null, get_app_mode: () => false, setup_marker_check: () => installed(), setup_check: () => check.promise });
    start();
    await waitFor(() => expect(window.location.pathname).toBe("/desktop/"));
    await waitFor(() => expect(bridge.callsOf("setup_check")).toHaveLength(1));
    expect(window.location.pathname).toBe("/desktop/");
    check.resolve(full);
    await act(() => fullSetupCheckForTests());
    expect(window.location.pathname).toBe(target);
    expect(bridge.callsOf("setup_marker_check")).toHaveLength(1);
  });

  // A kiosk in a network of its own: the page reads the machine as offline, and the core still
  // answers through the window.
  it("routes a kiosk to its area while the machine is offline", async () => {
    onlineManager.setOnline(false);
    try {
      installBridge({ "plugin:updater|check": () => null, get_app_mode: () => true });
      start();
      await waitFor(() => expect(window.location.pathname).toBe("/kiosk/"));
    } finally {
      onlineManager.setOnline(true);
    }
  });

  // The persisted cache of an earlier run is restored before the queries run; a start that
  // finds its update check done first still waits for the mode.
  it("routes a kiosk to its area when the restore of the persisted cache ends after the update check", async () => {
    const bridge = installBridge({ "plugin:updater|check": () => null, get_app_mode: () => true, setup_check: () => ({ installed: true, missing: [] }) });
    const page = (restoring: boolean) => (
      <RouterProvider>
        <QueryClientProvider client={queryClient}>
          <IsRestoringProvider value={restoring}>
            <StartPage />
          </IsRestoringProvider>
        </QueryClientProvider>
      </RouterProvider>
    );
    const { rerender } = render(page(true));
    await waitFor(() => expect(bridge.callsOf("plugin:updater|check")).toHaveLength(1));
    await act(async () => {});
    expect(window.location.pathname).toBe("/");
    rerender(page(false));
    await waitFor(() => expect(window.location.pathname).toBe("/kiosk/"));
    expect(bridge.callsOf("setup_check")).toEqual([]);
  });

  it("routes a plain browser to the desktop home without any command", async () => {
    start();
    await waitFor(() => expect(window.location.pathname).toBe("/desktop/"));
  });

  it("shows the welcome card from its first render", () => {
    installBridge({ "plugin:updater|check": () => new Promise(() => {}), get_app_mode: () => new Promise(() => {}) });
    start();
    expect(screen.getByTestId("welcome-card").textContent).toContain("Welcome to Kestrova!");
  });

  it.each([
    ["a desktop", { get_app_mode: () => false, setup_marker_check: () => installed(), setup_check: () => installed() }, "/desktop/"],
    ["a kiosk", { get_app_mode: () => true }, "/kiosk/"],
  ] as [string, Record<string, Answer>, string][])("routes %s while the update check has not answered", async (_, handlers, target) => {
    const bridge = installBridge({ "plugin:updater|check": () => new Promise(() => {}), ...handlers });
    start();
    await waitFor(() => expect(window.location.pathname).toBe(target));
    expect(bridge.callsOf("plugin:updater|check")).toHaveLength(1);
  });

  it("routes a kiosk to its area when its mode is asked only after the persisted state is restored", async () => {
    const bridge = installBridge({ "plugin:updater|check": () => new Promise(() => {}), get_app_mode: () => true, setup_check: () => installed() });
    render(
      <RouterProvider>
        <Providers>
          <StartPage />
        </Providers>
      </RouterProvider>,
    );
    await waitFor(() => expect(window.location.pathname).toBe("/kiosk/"));
    expect(bridge.callsOf("setup_check")).toEqual([]);
  });

  it("starts one update check for a start page mounted anew in the same page load", async () => {
    const bridge = installBridge({ "plugin:updater|check": () => new Promise(() => {}), get_app_mode: () => new Promise(() => {}) });
    start().unmount();
    start();
    await act(async () => {});
    expect(bridge.callsOf("plugin:updater|check")).toHaveLength(1);
  });
});

// The page's entry begins the checks before the first render and goes on by them itself.
describe("routing begun with the page's entry", () => {
  beforeEach(() => {
    queryClient.clear();
    resetStartupUpdateCheckForTests();
    window.history.replaceState(null, "", "/");
    vi.spyOn(pageLoader, "load").mockImplementation(() => {});
    vi.spyOn(console, "info").mockImplementation(() => {});
    vi.spyOn(console, "log").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(async () => {
    await act(() => fullSetupCheckForTests());
  });

  const missing = { installed: false, missing: ["modules/lerobot-quorin"] };
  // A failed early look at the files is asked once more by the routing, as the start page's own
  // is; the full check follows only a route to the home page.
  it.each([
    ["a desktop without the runtime", "/desktop/setup/", { get_app_mode: () => false, setup_marker_check: () => missing }, 1, 0],
    ["a desktop with the runtime", "/desktop/", { get_app_mode: () => false, setup_marker_check: () => installed(), setup_check: () => installed() }, 1, 1],
    ["a desktop whose setup check fails", "/desktop/", { get_app_mode: () => false, setup_marker_check: () => { throw "no"; } }, 2, 0],
    ["a kiosk", "/kiosk/", { get_app_mode: () => true, setup_marker_check: () => missing }, 1, 0],
  ] as [string, string, Record<string, Answer>, number, number][])("takes %s to %s without a start page drawn", async (_, target, handlers, looks, checks) => {
    const bridge = installBridge({ "plugin:updater|check": () => new Promise(() => {}), ...handlers });
    await beginStartChecks();
    expect(window.location.pathname).toBe(target);
    await fullSetupCheckForTests();
    expect(bridge.callsOf("plugin:updater|check")).toHaveLength(1);
    expect(bridge.callsOf("setup_marker_check")).toHaveLength(looks);
    expect(bridge.callsOf("setup_check")).toHaveLength(checks);
  });

  // The setup page the routing leads to shows the status it was routed by; a setup page shown
  // after any other start, or after the one it was led to has gone, asks again.
  it.each([
    ["a desktop without the runtime", 0, () => missing, "Install modules"],
    ["a desktop with the runtime", 1, () => installed(), "Update modules"],
  ] as [string, number, Answer, string][])("after the start of %s the setup page shown next asks the core %i times", async (_, asked, check, button) => {
    const bridge = installBridge({ "plugin:updater|check": () => new Promise(() => {}), get_app_mode: () => false, setup_marker_check: check, setup_check: check });
    await beginStartChecks();
    await fullSetupCheckForTests();
    const setupPage = () =>
      render(
        <RouterProvider>
          <QueryClientProvider client={queryClient}>
            <SetupPage />
          </QueryClientProvider>
        </RouterProvider>,
      );
    const page = setupPage();
    await screen.findByRole("button", { name: button });
    expect(bridge.callsOf("setup_check")).toHaveLength(2 * asked);
    page.unmount();
    setupPage();
    await waitFor(() => expect(bridge.callsOf("setup_check")).toHaveLength(1 + 2 * asked));
    await screen.findByRole("button", { name: button });
  });

  it("leaves the routing to itself while a start page is shown meanwhile, and routes once", async () => {
    const status = deferred<unknown>();
    const bridge = installBridge({ "plugin:updater|check": () => null, get_app_mode: () => false, setup_marker_check: () => status.promise });
    const pushes = vi.spyOn(window.history, "pushState");
    const routed = beginStartChecks();
    render(
      <RouterProvider>
        <QueryClientProvider client={queryClient}>
          <StartPage />
        </QueryClientProvider>
      </RouterProvider>,
    );
    expect(screen.getByTestId("welcome-card")).toBeTruthy();
    await act(async () => {});
    status.resolve(missing);
    await act(() => routed);
    expect(window.location.pathname).toBe("/desktop/setup/");
    expect(pushes).toHaveBeenCalledTimes(1);
    expect(bridge.callsOf("setup_marker_check")).toHaveLength(1);
    expect(bridge.callsOf("setup_check")).toEqual([]);
    expect(bridge.callsOf("plugin:updater|check")).toHaveLength(1);
  });
});

describe("route table", () => {
  it("every route has its own document in the build", () => {
    expect([...routesJson].sort()).toEqual([...ROUTE_PATHS].sort());
  });

  it.each([
    ["/desktop/robot/", "/desktop/robot/"],
    ["/desktop/robot", "/desktop/robot/"],
    ["/desktop/home/index.html", "/desktop/"],
    ["/404", "/404/"],
    ["/desktop/robots/", "/"],
  ])("%s shows the route of %s", (path, route) => {
    expect(matchRoute(path).paths).toContain(route);
  });
});

describe("the page that is not there", () => {
  it.each([
    ["desktop", false, "/desktop/"],
    ["kiosk", true, "/kiosk/"],
  ])("shows in the %s frame with its navigation and a way home", async (_, kiosk, home) => {
    installBridge({});
    window.history.replaceState(null, "", "/404/");
    const go = vi.spyOn(pageLoader, "load").mockImplementation(() => {});
    const { NotFoundPage } = await import("@/pages/NotFoundPage");
    const { RobotStatusProvider } = await import("./RobotStatusProvider");
    renderInApp(
      <RobotStatusProvider>
        <NotFoundPage />
      </RobotStatusProvider>,
      { kiosk },
    );
    expect(screen.getByRole("heading", { name: "This page could not be found." })).toBeTruthy();
    expect(document.title).toBe("404: This page could not be found.");
    // The app's own frame: its navigation is there, so every page stays in reach.
    expect(screen.getAllByRole("navigation").length).toBeGreaterThan(0);
    const way = screen.getByRole("button", { name: "Go to Home" });
    await act(async () => way.click());
    await waitFor(() => expect(window.location.pathname === home || go.mock.calls.some(([path]) => String(path).startsWith(home))).toBe(true));
  });
});
