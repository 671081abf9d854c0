import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { ToastContainer } from "react-toastify";
import { installBridge, type Answer } from "@/test/fakeBridge";
import { renderInApp } from "@/test/render";
import { queryClient } from "@/store/queryClient";
import { DESKTOP_EXTRAS_KEY } from "@/store/keys";
import SettingsPage from "@/pages/desktop/SettingsPage";
import { AiRuntimeGate } from "@/pages/desktop/robots/AiRuntimeGate";
import { AIRuntimeCard, baseItemsMissing } from "./AIRuntimeCard";
import { StepProgressBar } from "./StepProgressBar";
import { EXTRAS_STEPS, type StepStatus } from "./steps";
import { deferred } from "@/test/deferred";

const installed = { installed: true, missing: [] };
const extrasMissing = { installed: false, missing: ["desktop extras marker", "xvla bindings"] };
const venvMissing = { installed: false, missing: ["lerobot-quorin/.venv", "desktop extras marker"] };

function withToasts(ui: React.ReactNode) {
  return (
    <>
      {ui}
      <ToastContainer />
    </>
  );
}

function installButton(): HTMLButtonElement {
  return screen.getByRole("button", { name: /Install AI Modules|Reinstall AI Modules|Installing\.\.\./ }) as HTMLButtonElement;
}

describe("AI runtime card", () => {
  it.each([
    [["modules/lerobot-quorin"], true],
    [["lerobot-quorin/.venv"], true],
    [["desktop extras marker", "xvla bindings"], false],
    [[], false],
  ])("the missing items %j lack the base runtime: %s", (missing, lacking) => {
    expect(baseItemsMissing(missing)).toBe(lacking);
  });

  it("without the base runtime shows only the re-run text", async () => {
    installBridge({ setup_check: () => ({ installed: false, missing: ["setup marker"] }), setup_desktop_extras_check: () => extrasMissing, get_lerobot_quorin_dir: () => "/m" });
    renderInApp(<AIRuntimeCard />);
    await screen.findByText("Clean re-run the base setup to access the AI runtime.");
    expect(screen.queryByRole("button", { name: "Install AI Modules" })).toBeNull();
  });

  it.each([
    ["with", true],
    ["without", false],
  ])("a missing venv disables the install and shows the settings hint %s the link", async (_, link) => {
    installBridge({ setup_check: () => installed, setup_desktop_extras_check: () => venvMissing, get_lerobot_quorin_dir: () => "/m" });
    renderInApp(<AIRuntimeCard showSettingsLink={link} />);
    await screen.findByText("Default runtime is missing. Install the base venv from Settings.");
    await screen.findByText("Status: Not installed");
    expect(installButton().disabled).toBe(true);
    expect(screen.getByText("Missing: lerobot-quorin/.venv, desktop extras marker")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Open Settings" }) !== null).toBe(link);
  });

  it("asks the core again on mount even when installed was stored", async () => {
    const bridge = installBridge({ setup_check: () => installed, setup_desktop_extras_check: () => extrasMissing, get_lerobot_quorin_dir: () => "/m" });
    renderInApp(<AIRuntimeCard />);
    queryClient.setQueryData(DESKTOP_EXTRAS_KEY, installed);
    await screen.findByText("Status: Not installed");
    expect(bridge.callsOf("setup_desktop_extras_check").length).toBeGreaterThan(0);
  });

  it("after an install asks the core again and shows what it still misses", async () => {
    let extras: unknown = extrasMissing;
    const bridge = installBridge({
      setup_check: () => installed,
      setup_desktop_extras_check: () => extras,
      setup_desktop_extras_run: () => {
        extras = { installed: false, missing: ["xvla bindings"] };
        return null;
      },
      get_lerobot_quorin_dir: () => "/m",
    });
    renderInApp(withToasts(<AIRuntimeCard />));
    await screen.findByText("Missing: desktop extras marker, xvla bindings");
    await waitFor(() => expect(installButton().disabled).toBe(false));
    fireEvent.click(installButton());
    expect(await screen.findByText("Missing: xvla bindings")).toBeTruthy();
    expect(screen.getByText("Status: Not installed")).toBeTruthy();
    const order = bridge.calls.map((c) => c.cmd).filter((cmd) => cmd.startsWith("setup_desktop_extras"));
    expect(order.slice(order.indexOf("setup_desktop_extras_run"))).toContain("setup_desktop_extras_check");
  });

  it("a failed status check says why and leaves the status without a value", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    installBridge({
      setup_check: () => installed,
      setup_desktop_extras_check: () => {
        throw "extras check: permission denied";
      },
      get_lerobot_quorin_dir: () => "/m",
    });
    renderInApp(<AIRuntimeCard />);
    expect(await screen.findByText("Failed to check AI runtime status: extras check: permission denied")).toBeTruthy();
    await screen.findByText("Status: Not installed");
    expect(screen.getByRole("button", { name: "Install AI Modules" })).toBeTruthy();
    expect(queryClient.getQueryData(DESKTOP_EXTRAS_KEY)).toBeUndefined();
  });

  it("installs with live steps and ends installed with the folder button", async () => {
    const run = deferred();
    let extras: unknown = extrasMissing;
    const bridge = installBridge({
      setup_check: () => installed,
      setup_desktop_extras_check: () => extras,
      setup_desktop_extras_run: () => run.promise,
      get_lerobot_quorin_dir: () => "/data/modules/lerobot-quorin",
      "plugin:opener|open_path": () => null,
    });
    renderInApp(withToasts(<AIRuntimeCard />));
    await screen.findByText("Status: Not installed");
    await waitFor(() => expect(installButton().disabled).toBe(false));
    fireEvent.click(installButton());
    await screen.findByText("Installing desktop extras. This can take a few minutes.");
    const status = () => Object.fromEntries([...document.querySelectorAll("[data-extras-step]")].map((r) => [r.getAttribute("data-extras-step"), r.getAttribute("data-status")]));
    expect(status()).toMatchObject({ check: "success", uv: "pending", deps: "pending" });
    act(() => bridge.emit("setup:desktop-extras-progress", { step: "uv", status: "started", message: "Preparing uv" }));
    act(() => bridge.emit("setup:desktop-extras-progress", { step: "deps", status: "whatever", message: null }));
    expect(status()).toMatchObject({ uv: "started", deps: "pending" });
    const bar = screen.getByRole("progressbar");
    expect([bar.getAttribute("aria-valuenow"), bar.getAttribute("aria-valuemax")]).toEqual(["1", "5"]);
    act(() => bridge.emit("setup:desktop-extras-progress", { step: "uv", status: "success", message: null }));
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("2");
    expect(screen.getByText("Install log")).toBeTruthy();
    expect(screen.getByText("Preparing uv")).toBeTruthy();
    extras = installed;
    await act(async () => run.resolve(null));
    expect(await screen.findByText("AI runtime modules installed.")).toBeTruthy();
    await screen.findByText("Status: Installed");
    expect(screen.queryByText("Install steps")).toBeNull();
    expect(screen.getByRole("button", { name: "Reinstall AI Modules" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Open Modules Folder" }));
    await waitFor(() => expect(bridge.callsOf("plugin:opener|open_path")).toEqual([{ path: "/data/modules/lerobot-quorin" }]));
  });

  it.each([
    ["a failed install", { setup_desktop_extras_run: () => { throw "uv exploded"; } }, "Install AI Modules", "Failed to install AI runtime modules."],
    ["a refused folder", { setup_desktop_extras_check: () => installed, "plugin:opener|open_path": () => { throw "Not allowed to open path /m"; } }, "Open Modules Folder", "Could not open the modules folder: this window may not open it."],
  ] as [string, Record<string, Answer>, string, string][])("%s shows its toast", async (_, answers, button, text) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    installBridge({ setup_check: () => installed, setup_desktop_extras_check: () => extrasMissing, get_lerobot_quorin_dir: () => "/m", ...answers });
    renderInApp(withToasts(<AIRuntimeCard />));
    const target = await screen.findByRole("button", { name: button });
    await waitFor(() => expect((target as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(target);
    expect(await screen.findByText(text)).toBeTruthy();
  });

  it.each([
    ["the card", () => <AIRuntimeCard />],
    ["the models page's gate", () => <AiRuntimeGate>installed</AiRuntimeGate>],
  ])("a failed install on %s keeps its steps, marks the failed one and says why", async (_, view) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const runs = [deferred(), deferred()];
    let call = 0;
    const bridge = installBridge({ setup_check: () => installed, setup_desktop_extras_check: () => extrasMissing, setup_desktop_extras_run: () => runs[call++].promise, get_lerobot_quorin_dir: () => "/m" });
    const [run, second] = runs;
    renderInApp(withToasts(view()));
    const button = await screen.findByRole("button", { name: "Install AI Modules" });
    await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(button);
    await screen.findByText("Installing desktop extras. This can take a few minutes.");
    act(() => bridge.emit("setup:desktop-extras-progress", { step: "uv", status: "success", message: "Preparing uv runtime" }));
    act(() => bridge.emit("setup:desktop-extras-progress", { step: "deps", status: "started", message: "Installing Kestrova desktop extras" }));
    const output = "Resolved 80 packages in 2.1s\nerror: Failed to fetch: `https://pypi.org/simple/torch/`\n  Caused by: failed to lookup address information: Temporary failure in name resolution";
    await act(async () => run.reject(`uv pip install kestrova-desktop failed (exited with code 2): ${output}`));
    const failure = await waitFor(() => document.querySelector("[data-extras-failure]")!);
    expect(failure.textContent).toContain("Failed to install AI runtime modules.");
    expect(failure.textContent).toContain("Caused by: failed to lookup address information: Temporary failure in name resolution");
    const status = Object.fromEntries([...document.querySelectorAll("[data-extras-step]")].map((r) => [r.getAttribute("data-extras-step"), r.getAttribute("data-status")]));
    expect(status).toMatchObject({ check: "success", uv: "success", deps: "error", xvla: "pending" });
    expect(screen.getByText("Installing Kestrova desktop extras")).toBeTruthy();
    expect(document.querySelector("[data-failure-details] pre")!.textContent).toContain("Resolved 80 packages");
    expect(
      await screen.findByText("Failed to install AI runtime modules. Caused by: failed to lookup address information: Temporary failure in name resolution", { selector: ".Toastify *" }),
    ).toBeTruthy();
    // A new run starts clean.
    const again = screen.getByRole("button", { name: "Install AI Modules" });
    fireEvent.click(again);
    await screen.findByText("Installing desktop extras. This can take a few minutes.");
    expect(document.querySelector("[data-extras-failure]")).toBeNull();
    await act(async () => second.resolve(null));
  });

  it("outside the window shows everything installed and installing only toasts", async () => {
    renderInApp(withToasts(<AIRuntimeCard />));
    await screen.findByText("Status: Installed");
    fireEvent.click(screen.getByRole("button", { name: "Reinstall AI Modules" }));
    expect(await screen.findByText("AI runtime modules installed.")).toBeTruthy();
  });
});

describe("step progress bar", () => {
  it.each([
    ["no report yet", {}, 0, "0%"],
    ["one step done and one started", { check: "success", uv: "started" }, 1, "20%"],
    ["a failed step, which is not done", { check: "success", uv: "success", deps: "error" }, 2, "40%"],
    ["a report of a step the list does not have", { check: "success", reset: "success" }, 1, "20%"],
    ["every step done", { check: "success", uv: "success", deps: "success", xvla: "success", complete: "success" }, 5, "100%"],
  ] as [string, Record<string, StepStatus>, number, string][])("with %s", (_, statuses, done, width) => {
    renderInApp(<StepProgressBar steps={EXTRAS_STEPS} statuses={statuses} />);
    const bar = screen.getByRole("progressbar");
    expect(Number(bar.getAttribute("aria-valuenow"))).toBe(done);
    expect((bar.firstElementChild as HTMLElement).style.width).toBe(width);
  });
});

describe("settings page", () => {
  it.each([
    ["installed", () => installed, "Status: Installed", null],
    ["not installed", () => ({ installed: false, missing: ["modules/lerobot-quorin", "setup marker"] }), "Status: Not installed", "Missing: modules/lerobot-quorin, setup marker"],
    ["a failed check", () => { throw "no data folder"; }, "Status: Not installed", "Failed to check base setup status."],
  ] as [string, Answer, string, string | null][])("shows the base status when %s", async (_, check, status, extra) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    installBridge({ setup_check: check, setup_desktop_extras_check: () => extrasMissing, get_lerobot_quorin_dir: () => "/m" });
    renderInApp(<SettingsPage />);
    if (extra) await screen.findByText(extra);
    await waitFor(() => expect(document.querySelector("[data-base-status]")?.textContent).toBe(status));
    expect(screen.getByRole("button", { name: "Open Logs" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Open Base Setup" })).toBeTruthy();
  });
});
