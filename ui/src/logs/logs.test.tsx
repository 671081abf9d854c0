import { describe, expect, it, vi } from "vitest";
import { fireEvent, screen, waitFor } from "@testing-library/react";
import { installBridge, type Answer } from "@/test/fakeBridge";
import { renderInApp } from "@/test/render";
import DesktopLogsPage from "@/pages/desktop/LogsPage";
import KioskLogsPage from "@/pages/kiosk/LogsPage";
import { logFailureText, openablePath } from "./useLogFiles";

const working: Record<string, Answer> = {
  get_log_dir: () => "/home/u/.local/share/QuorinStudio/logs",
  get_log_tail_all: () => ["2026-01-01 a", "2026-01-02 b"],
  clear_log_dir: () => 2,
  "plugin:opener|open_path": () => null,
};

function click(text: string) {
  fireEvent.click(screen.getByRole("button", { name: text }));
}

describe("logs pages", () => {
  it.each([
    ["an error object", new Error("boom"), "boom"],
    ["a plain text", "disk gone", "disk gone"],
    ["no value", undefined, "Unknown error"],
    ["another value", 7, "7"],
  ])("the failure text of %s", (_, error, text) => {
    expect(logFailureText(error)).toBe(text);
  });

  it("opens a path answered with backslashes in its forward-slash form", async () => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    const bridge = installBridge({ ...working, get_log_dir: () => "C:\\Users\\u\\logs" });
    renderInApp(<DesktopLogsPage />);
    await screen.findByText("C:\\Users\\u\\logs");
    click("Open Logs Folder");
    await waitFor(() => expect(bridge.callsOf("plugin:opener|open_path")).toEqual([{ path: "C:/Users/u/logs" }]));
    expect(openablePath("a\\b\\c")).toBe("a/b/c");
  });

  it("shows the path and the lines, asks before clearing and empties the box", async () => {
    const bridge = installBridge(working);
    renderInApp(<DesktopLogsPage />);
    await screen.findByText("2026-01-02 b");
    expect(screen.getByText("/home/u/.local/share/QuorinStudio/logs")).toBeTruthy();
    expect(bridge.callsOf("get_log_tail_all")).toEqual([{ maxLines: 400, maxLinesPerFile: 200 }]);
    click("Clear Logs");
    click("Cancel");
    expect(bridge.callsOf("clear_log_dir")).toEqual([]);
    click("Clear Logs");
    click("Delete");
    await screen.findByText("No logs yet.");
    expect(bridge.callsOf("clear_log_dir")).toEqual([{}]);
    // No reload follows a clear.
    expect(bridge.callsOf("get_log_tail_all")).toHaveLength(1);
  });

  it.each([
    ["tail", { get_log_tail_all: () => { throw "permission denied"; } }, "Refresh", "Failed to load logs: permission denied"],
    ["clear", { clear_log_dir: () => { throw "busy"; } }, "Clear Logs", "Failed to clear logs: busy"],
  ] as [string, Record<string, Answer>, string, string][])("a failed %s shows the core's text", async (_, failing, button, text) => {
    installBridge({ ...working, ...failing });
    renderInApp(<DesktopLogsPage />);
    if (button === "Clear Logs") {
      await screen.findByText("2026-01-02 b");
      click("Clear Logs");
      click("Delete");
    }
    expect(await screen.findByText(text)).toBeTruthy();
    // A failed clear keeps the lines on screen.
    if (button === "Clear Logs") expect(screen.getByText("2026-01-02 b")).toBeTruthy();
  });

  it("a failed folder lookup shows its text and opening asks the core again", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    let calls = 0;
    const bridge = installBridge({
      ...working,
      get_log_dir: () => {
        calls += 1;
        if (calls === 1) throw "no home";
        return "/logs";
      },
    });
    renderInApp(<DesktopLogsPage />);
    await screen.findByText("Unable to resolve log directory: no home");
    click("Open Logs Folder");
    await waitFor(() => expect(bridge.callsOf("plugin:opener|open_path")).toEqual([{ path: "/logs" }]));
    await screen.findByText("/logs");
  });

  it.each([
    ["a refused folder", "Not allowed to open path /x", "Could not open the log folder: this window may not open it."],
    [
      "no folder opener",
      "Failed to open /l: xdg-open: No such file or directory (os error 2)",
      "Could not open the log folder: no program to open folders is installed on this computer (xdg-open was not found).",
    ],
    [
      "an opener that finds no program",
      "Failed to open /l: xdg-open exited with status 3",
      "Could not open the log folder: this computer has no program set up to open folders (xdg-open exited with status 3).",
    ],
  ])("%s says so in words", async (_, answer, text) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    installBridge({ ...working, "plugin:opener|open_path": () => { throw answer; } });
    renderInApp(<DesktopLogsPage />);
    await screen.findByText("/home/u/.local/share/QuorinStudio/logs");
    click("Open Logs Folder");
    expect(await screen.findByText(text)).toBeTruthy();
    expect(document.body.textContent).not.toMatch(/os error/);
  });

  it.each([
    ["desktop", <DesktopLogsPage />, "Logs are only available in the desktop app."],
    ["kiosk", <KioskLogsPage />, "Logs are only available in the kiosk app."],
  ])("outside the window the %s page says where logs are and calls nothing", async (area, page, text) => {
    renderInApp(page, { kiosk: area === "kiosk" });
    expect(await screen.findByText(text)).toBeTruthy();
    if (area === "desktop") {
      click("Open Logs Folder");
      expect(await screen.findByText("Log folder is only available in the desktop app.")).toBeTruthy();
    } else {
      expect(screen.queryByRole("button", { name: "Open Logs Folder" })).toBeNull();
    }
  });

  it("the kiosk page shows the folder, the lines and an empty folder as no logs", async () => {
    installBridge({ ...working, get_log_tail_all: () => [] });
    renderInApp(<KioskLogsPage />, { kiosk: true });
    await screen.findByText("/home/u/.local/share/QuorinStudio/logs");
    expect(screen.getByText("No logs yet.")).toBeTruthy();
    expect(screen.getByText("Kiosk Settings")).toBeTruthy();
    expect(screen.queryByText(/Failed/)).toBeNull();
  });
});
