import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { installBridge, type Answer } from "@/test/fakeBridge";
import { renderInApp } from "@/test/render";
import { queryClient } from "@/store/queryClient";
import { DESKTOP_EXTRAS_KEY, LEROBOT_UPDATE_STATUS_KEY, SETUP_STATUS_KEY } from "@/store/keys";
import SetupPage from "@/pages/desktop/SetupPage";
import { applyProgress, checked, initialSetupState, markComplete, runFailed, runStarted, runSucceeded } from "./setupPageState";
import { deferred } from "@/test/deferred";
import { invoke, listen } from "@/lib/bridge";

// The bridge's own functions, watched: a page outside the window must not reach for the core.
vi.mock("@/lib/bridge", async (original) => {
  const bridge = await original<typeof import("@/lib/bridge")>();
  return { ...bridge, invoke: vi.fn(bridge.invoke), listen: vi.fn(bridge.listen) };
});

const installed = { installed: true, missing: [] };
const notInstalled = { installed: false, missing: ["modules/lerobot-quorin", "lerobot-quorin/.venv", "setup marker"] };

function statuses() {
  return Object.fromEntries([...document.querySelectorAll("[data-step]")].map((row) => [row.getAttribute("data-step"), row.getAttribute("data-status")]));
}

describe("setup page state", () => {
  it.each([
    ["started", "started"],
    ["success", "success"],
    ["error", "error"],
    ["queued", "pending"],
    [undefined, "pending"],
  ])("a report with status %s shows %s", (status, shown) => {
    // The page reads the event's payload as sent: a report without a status is still pending.
    const next = applyProgress(initialSetupState, { step: "deps", status: status as string, message: null });
    expect(next.stepStatus.deps).toBe(shown);
    expect(next.log).toEqual([]);
  });

  it("an error report shows its message but leaves the run busy until its call answers", () => {
    const running = runStarted(checked(initialSetupState, false), "repair");
    const next = applyProgress(running, { step: "deps", status: "error", message: "uv failed" });
    expect(next).toMatchObject({ running: true, errorText: "uv failed", log: ["uv failed"] });
    // The cause is in the log already: it is shown beside the summary, not logged twice.
    expect(runFailed(next, "uv failed")).toMatchObject({
      running: false,
      errorText: "Setup failed.",
      errorCause: "uv failed",
      log: ["uv failed", "Setup failed."],
    });
  });

  it.each([
    ["a plain text", "Failed to download lerobot-quorin: Could not resolve host: updates.example", "Setup failed.", "Failed to download lerobot-quorin: Could not resolve host: updates.example"],
    ["a text with a system error", "Failed to extract modules: No space left on device (os error 28)", "Setup failed.", "Failed to extract modules: no space left on device"],
    ["an empty text", "", "Setup failed.", null],
    ["an error object", new Error("page fault"), "page fault", null],
  ])("a failure of %s shows %s beside its cause %s", (_, error, text, cause) => {
    const failed = runFailed(runStarted(initialSetupState, "repair"), error);
    expect(failed).toMatchObject({ errorText: text, errorCause: cause });
    expect(failed.log).toEqual(cause ? [cause, text] : [text]);
  });

  it("completion is marked once per visit; later runs follow the events alone", () => {
    const opened = checked(initialSetupState, true);
    expect(opened.log).toEqual(["Setup already complete."]);
    expect(Object.values(opened.stepStatus).every((s) => s === "success")).toBe(true);
    const repair = runStarted(opened, "repair");
    expect(repair.stepStatus).toMatchObject({ reset: "success", download: "pending" });
    const finished = runSucceeded(repair, "repair", true);
    expect(finished).toMatchObject({ completed: false, log: [] });
    expect(finished.stepStatus.download).toBe("pending");
    const reported = runSucceeded(applyProgress(repair, { step: "complete", status: "success", message: "Setup complete" }), "repair", true);
    expect(reported).toMatchObject({ completed: true, log: ["Setup complete"] });
    expect(markComplete(reported, "other")).toBe(reported);
  });

  it("a first install that completes logs the completion text only when nothing was logged", () => {
    const fresh = runStarted(checked(initialSetupState, false), "repair");
    expect(fresh.stepStatus.reset).toBe("pending");
    expect(runSucceeded(fresh, "repair", false).log).toEqual(["Setup complete. Ready to continue."]);
    const logged = applyProgress(fresh, { step: "download", status: "started", message: "Downloading lerobot-quorin" });
    expect(runSucceeded(logged, "repair", false).log).toEqual(["Downloading lerobot-quorin"]);
  });
});

describe("setup page", () => {
  it("opens installed: every step success, repair and update, go to desktop", async () => {
    installBridge({ setup_check: () => installed, setup_desktop_extras_check: () => installed });
    renderInApp(<SetupPage />);
    await screen.findByText("Setup already complete.");
    expect(new Set(Object.values(statuses()))).toEqual(new Set(["success"]));
    for (const label of ["Repair modules", "Update modules", "Go to desktop"]) expect(screen.getByRole("button", { name: label })).toBeTruthy();
  });

  it("outside the window it is complete and calls nothing", async () => {
    vi.mocked(invoke).mockClear();
    vi.mocked(listen).mockClear();
    renderInApp(<SetupPage />);
    await screen.findByText("Setup already complete.");
    expect(screen.getByRole("button", { name: "Repair modules" })).toBeTruthy();
    expect(vi.mocked(invoke).mock.calls).toEqual([]);
    expect(vi.mocked(listen).mock.calls).toEqual([]);
  });

  it("a failed status check opens as not installed and says so", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    installBridge({});
    renderInApp(<SetupPage />);
    await screen.findByRole("button", { name: "Install modules" });
    expect(screen.getByText("Setup status check failed: unknown command setup_check")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Update modules" })).toBeNull();
    expect(screen.queryByText("Setup log")).toBeNull();
  });

  it("installs with live steps, stays busy after an error report until the call fails", async () => {
    const call = deferred();
    const bridge = installBridge({ setup_check: () => notInstalled, setup_run: () => call.promise, setup_desktop_extras_check: () => notInstalled });
    renderInApp(<SetupPage />);
    fireEvent.click(await screen.findByRole("button", { name: "Install modules" }));
    expect(bridge.callsOf("setup_run")).toEqual([{ force: false }]);
    await waitFor(() => expect(bridge.listenerCount("setup:progress")).toBe(1));
    act(() => bridge.emit("setup:progress", { step: "download", status: "started", message: "Downloading lerobot-quorin" }));
    act(() => bridge.emit("setup:progress", { step: "download", status: "error", message: "HTTP 404" }));
    expect(statuses().download).toBe("error");
    expect(screen.getByText("HTTP 404", { selector: "[data-error-summary]" })).toBeTruthy();
    const main = screen.getByRole("button", { name: "Setting up..." }) as HTMLButtonElement;
    expect(main.disabled).toBe(true);
    await act(async () => call.reject("Download request failed with status: 404 Not Found"));
    expect(await screen.findByText("Setup failed.", { selector: "[data-error-summary]" })).toBeTruthy();
    expect(screen.getByText("Download request failed with status: 404 Not Found", { selector: "[data-error-cause]" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Install modules" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Go to desktop" })).toBeNull();
  });

  it("update resets, refetches the update status and checks the extras again", async () => {
    const bridge = installBridge({
      setup_check: () => installed,
      setup_reset: () => null,
      check_lerobot_update: () => ({ upToDate: true }),
      setup_desktop_extras_check: () => notInstalled,
    });
    renderInApp(<SetupPage />);
    queryClient.setQueryData(DESKTOP_EXTRAS_KEY, installed);
    const refetch = vi.spyOn(queryClient, "refetchQueries");
    fireEvent.click(await screen.findByRole("button", { name: "Update modules" }));
    await waitFor(() => expect(bridge.callsOf("setup_reset")).toEqual([{}]));
    await waitFor(() => expect(refetch).toHaveBeenCalledWith({ queryKey: LEROBOT_UPDATE_STATUS_KEY }));
    expect(statuses().reset).toBe("pending");
    await screen.findByRole("button", { name: "Update modules" });
    expect(bridge.callsOf("setup_run")).toEqual([]);
    expect(queryClient.getQueryState(DESKTOP_EXTRAS_KEY)?.isInvalidated).toBe(true);
  });

  it.each([
    ["an install", notInstalled, "Install modules", false, () => null],
    ["a repair", installed, "Repair modules", true, () => null],
    [
      "a failed repair",
      installed,
      "Repair modules",
      true,
      () => {
        throw "uv failed";
      },
    ],
  ] as [string, typeof installed, string, boolean, Answer][])("after %s the extras and the setup status are checked again", async (_, status, button, force, run) => {
    const call = deferred();
    const bridge = installBridge({ setup_check: () => status, setup_run: () => call.promise.then(() => run({})), setup_desktop_extras_check: () => installed });
    renderInApp(<SetupPage />);
    queryClient.setQueryData(DESKTOP_EXTRAS_KEY, installed);
    fireEvent.click(await screen.findByRole("button", { name: button }));
    expect(bridge.callsOf("setup_run")).toEqual([{ force }]);
    // Not before the run has settled: the installer may still be changing the runtime.
    expect(queryClient.getQueryState(DESKTOP_EXTRAS_KEY)?.isInvalidated).toBe(false);
    expect(queryClient.getQueryState(SETUP_STATUS_KEY)?.isInvalidated).toBe(false);
    await act(async () => call.resolve(null));
    await screen.findByRole("button", { name: button === "Install modules" ? "Repair modules" : button });
    await waitFor(() => expect(queryClient.getQueryState(DESKTOP_EXTRAS_KEY)?.isInvalidated).toBe(true));
    expect(queryClient.getQueryState(SETUP_STATUS_KEY)?.isInvalidated).toBe(true);
    // The page shown stays as its run left it; the next view to show the status asks.
    expect(bridge.callsOf("setup_check")).toHaveLength(1);
  });
});
