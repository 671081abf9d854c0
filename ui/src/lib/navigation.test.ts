import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { pageLoader, safeNavigate, trailingSlashTarget } from "./navigation";
import type { Router } from "./router";

// A router whose client-side move either takes effect or silently does nothing.
function fakeRouter(works: boolean): Router & { pushed: string[] } {
  const pushed: string[] = [];
  return {
    pushed,
    push(target) {
      pushed.push(target);
      if (works) window.history.pushState(null, "", target);
    },
    replace() {},
    back() {},
  };
}

let assigned: string[];
beforeEach(() => {
  vi.useFakeTimers();
  window.history.replaceState(null, "", "/desktop/");
  assigned = [];
  vi.spyOn(pageLoader, "load").mockImplementation((url) => {
    assigned.push(url);
  });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("trailing-slash form", () => {
  it.each([
    ["/desktop/setup", "/desktop/setup/"],
    ["/kiosk/", "/kiosk/"],
    ["/", "/"],
    ["/desktop/robot?id=abc", "/desktop/robot/?id=abc"],
    ["/desktop/robot#x", "/desktop/robot/#x"],
    ["/desktop/robot/?id=7", "/desktop/robot/?id=7"],
    ["settings", "settings"],
  ])("%s becomes %s", (target, expected) => {
    expect(trailingSlashTarget(target)).toBe(expected);
  });
});

describe("safeNavigate", () => {
  it.each([
    ["/desktop/setup", "/desktop/setup/"],
    ["/desktop/robot?id=abc", "/desktop/robot/?id=abc"],
    ["/desktop/robot#x", "/desktop/robot/#x"],
  ])("moves client-side from %s to %s without a page load", (target, landed) => {
    const router = fakeRouter(true);
    safeNavigate(router, target);
    vi.advanceTimersByTime(250);
    expect(router.pushed).toEqual([landed]);
    expect(window.location.pathname + window.location.search + window.location.hash).toBe(landed);
    expect(assigned).toEqual([]);
  });

  it("loads the page in full when the client-side move has not landed after 200 ms", () => {
    const router = fakeRouter(false);
    safeNavigate(router, "/kiosk/settings");
    vi.advanceTimersByTime(199);
    expect(assigned).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(assigned).toEqual(["/kiosk/settings/"]);
  });

  it.each([
    ["a synchronous move", true],
    ["a move that lands later", false],
  ])("leaves a navigation made within 200 ms after %s in place", (_, synchronous) => {
    window.history.replaceState(null, "", "/");
    const router = fakeRouter(synchronous);
    safeNavigate(router, "/desktop/");
    vi.advanceTimersByTime(20);
    if (!synchronous) window.history.pushState(null, "", "/desktop/");
    vi.advanceTimersByTime(30);
    window.history.pushState(null, "", "/desktop/robot/");
    vi.advanceTimersByTime(500);
    expect(window.location.pathname).toBe("/desktop/robot/");
    expect(assigned).toEqual([]);
  });

  it.each([
    ["https://example.com/docs"],
    ["HTTP://example.com"],
    ["//cdn.example.com/x"],
    ["mailto:someone@example.com"],
  ])("loads the absolute target %s directly and unchanged", (target) => {
    const router = fakeRouter(true);
    safeNavigate(router, target);
    expect(assigned).toEqual([target]);
    expect(router.pushed).toEqual([]);
  });

  it("changes only the hash for a target beginning with #", () => {
    const router = fakeRouter(true);
    safeNavigate(router, "#logs");
    expect(window.location.hash).toBe("#logs");
    expect(window.location.pathname).toBe("/desktop/");
    expect(router.pushed).toEqual([]);
  });

  it("does nothing for an empty target or the current location", () => {
    window.history.replaceState(null, "", "/desktop/robot/?id=5");
    const router = fakeRouter(true);
    safeNavigate(router, "");
    safeNavigate(router, "/desktop/robot?id=5");
    vi.advanceTimersByTime(500);
    expect(router.pushed).toEqual([]);
    expect(assigned).toEqual([]);
  });

  it("uses a relative target unchanged and does not reload once it has landed", () => {
    const router = fakeRouter(true);
    safeNavigate(router, "settings");
    vi.advanceTimersByTime(250);
    expect(router.pushed).toEqual(["settings"]);
    expect(window.location.pathname).toBe("/desktop/settings");
    expect(assigned).toEqual([]);
  });
});
