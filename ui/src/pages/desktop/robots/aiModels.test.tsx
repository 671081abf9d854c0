import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { toast, ToastContainer } from "react-toastify";
import { installBridge, type Answer } from "@/test/fakeBridge";
import { renderInApp } from "@/test/render";

import { RobotAiModelsTab } from "./RobotAiModelsTab";
import { baseRuntimeMissing } from "./AiRuntimeGate";
import type { OwnedRobotWithRobot } from "@/lib/records";

vi.mock("@/models/SelectedModelPanel", () => ({
  SelectedModelPanel: ({ model, onClearAction }: { model: { name: string }; onClearAction: () => void }) => (
    <div data-testid="run-panel">
      {model.name}
      <button type="button" onClick={onClearAction}>
        clear
      </button>
    </div>
  ),
}));


const ARM: OwnedRobotWithRobot = { id: "a1", nickname: "@arm", robot: { id: "t", name: "Kestrova", robot_type: "kestrova" } };

// A library of n models, answered page by page as the core does.
function library(n: number): Answer {
  return ({ pagination }) => {
    const { page, page_size } = pagination as { page: number; page_size: number };
    const all = Array.from({ length: n }, (_, i) => ({ id: `m${i + 1}`, name: `model ${i + 1}`, model_path: `/cache/ai_models/model-${i + 1}`, model_path_relative: `model-${i + 1}` }));
    const data = all.slice((page - 1) * page_size, page * page_size);
    const total_pages = Math.ceil(n / page_size);
    return { data, page, page_size, total: n, total_pages, has_next: page < total_pages, has_previous: page > 1 };
  };
}

// The viewport observer of the page: the test decides when the marker comes into view.
const observers: { callback: IntersectionObserverCallback; target?: Element; live: boolean }[] = [];
class FakeIntersectionObserver {
  private readonly record: (typeof observers)[number];
  constructor(callback: IntersectionObserverCallback) {
    this.record = { callback, live: true };
    observers.push(this.record);
  }
  observe(target: Element) {
    this.record.target = target;
  }
  disconnect() {
    this.record.live = false;
  }
  unobserve() {}
  takeRecords() {
    return [];
  }
}

const cards = () => [...document.querySelectorAll<HTMLElement>("[data-model]")];

function scrollToEnd() {
  for (const o of observers.filter((x) => x.live)) {
    o.callback([{ isIntersecting: true, target: o.target! } as IntersectionObserverEntry], o as unknown as IntersectionObserver);
  }
}

beforeEach(() => {
  observers.length = 0;
  vi.stubGlobal("IntersectionObserver", FakeIntersectionObserver);
  vi.spyOn(toast, "success");
});

const installed = { setup_desktop_extras_check: () => ({ installed: true, missing: [] }) };

describe("AI runtime gate", () => {
  it.each([
    [["modules/lerobot-quorin", "desktop extras marker"], true],
    [["lerobot-quorin/.venv"], true],
    [["desktop extras marker", "xvla bindings"], false],
  ])("%j means the base runtime is missing: %s", (missing, base) => expect(baseRuntimeMissing(missing)).toBe(base));

  it("lists what is missing and sends a user without the base runtime to the setup", async () => {
    installBridge({ setup_desktop_extras_check: () => ({ installed: false, missing: ["modules/lerobot-quorin", "desktop extras marker"] }) });
    renderInApp(<RobotAiModelsTab robot={ARM} />);
    expect((await screen.findByText(/^Missing: /)).textContent).toBe("Missing: modules/lerobot-quorin, desktop extras marker");
    expect(screen.getByText("Install the desktop AI runtime modules before running AI models on this robot.")).toBeTruthy();
    expect(screen.getByText("Base runtime is missing. Run the initial setup first.")).toBeTruthy();
    expect((screen.getByText("Install AI Modules") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("Open Setup")).toBeTruthy();
  });

  it("installs the extras and then shows the tab", async () => {
    let done = false;
    const bridge = installBridge({
      setup_desktop_extras_check: () => (done ? { installed: true, missing: [] } : { installed: false, missing: ["desktop extras marker"] }),
      setup_desktop_extras_run: () => {
        done = true;
        return null;
      },
      get_ai_models_paginated: library(0),
    });
    renderInApp(<RobotAiModelsTab robot={ARM} />);
    const button = (await screen.findByText("Install AI Modules")) as HTMLButtonElement;
    expect(button.disabled).toBe(false);
    expect(screen.queryByText("Open Setup")).toBeNull();
    fireEvent.click(button);
    expect(await screen.findByTestId("robot-models-empty")).toBeTruthy();
    expect(bridge.callsOf("setup_desktop_extras_run")).toHaveLength(1);
    expect(toast.success).toHaveBeenCalledWith("AI runtime modules installed.", expect.anything());
  });
});

describe("robot AI Models tab", () => {
  it("pages 20 at a time as the list is scrolled, and asks for no page after the last", async () => {
    const bridge = installBridge({ ...installed, get_ai_models_paginated: library(45), read_remote_config: () => ({}) });
    renderInApp(<RobotAiModelsTab robot={ARM} />);
    await waitFor(() => expect(cards()).toHaveLength(20));
    act(scrollToEnd);
    await waitFor(() => expect(cards()).toHaveLength(40));
    act(scrollToEnd);
    await waitFor(() => expect(cards()).toHaveLength(45));
    act(scrollToEnd);
    expect(bridge.callsOf("get_ai_models_paginated").map((a) => (a.pagination as { page: number }).page)).toEqual([1, 2, 3]);
  });

  it("opens the run panel for a pressed card, not for a copied path, and closes it when a refresh removes the model", async () => {
    let models = 3;
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    installBridge({
      ...installed,
      get_ai_models_paginated: (args) => library(models)(args),
      sync_ai_models_from_cache: () => {
        models = 1;
        return { added: 0, updated: 0, removed: 2, restored: 0 };
      },
      read_remote_config: () => ({}),
    });
    renderInApp(<RobotAiModelsTab robot={ARM} />);
    await waitFor(() => expect(cards()).toHaveLength(3));
    fireEvent.click(screen.getAllByText("Copy")[2]);
    await waitFor(() => expect(toast.success).toHaveBeenCalledWith("Copied to clipboard", expect.anything()));
    expect(writeText).toHaveBeenCalledWith("/cache/ai_models/model-3");
    const selected = () => cards().map((card) => card.dataset.selected);
    expect(selected()).toEqual(["false", "false", "false"]);
    expect(screen.queryByTestId("run-panel")).toBeNull();
    fireEvent.click(cards()[2]);
    expect(selected()).toEqual(["false", "false", "true"]);
    expect(screen.getByTestId("run-panel").textContent).toContain("model 3");
    fireEvent.click(screen.getByText("Refresh"));
    await waitFor(() => expect(cards()).toHaveLength(1));
    expect(selected()).toEqual(["false"]);
    expect(screen.queryByTestId("run-panel")).toBeNull();
  });

  it("says when the clipboard refuses the path", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const writeText = vi.fn().mockRejectedValueOnce(new Error("Write permission denied."));
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
    installBridge({ ...installed, get_ai_models_paginated: library(2), read_remote_config: () => ({}) });
    renderInApp(
      <>
        <RobotAiModelsTab robot={ARM} />
        <ToastContainer />
      </>,
    );
    await waitFor(() => expect(cards()).toHaveLength(2));
    fireEvent.click(screen.getAllByRole("button", { name: "Copy" })[1]);
    expect(await screen.findByText("Write permission denied.")).toBeTruthy();
    expect(writeText).toHaveBeenCalledWith("/cache/ai_models/model-2");
  });

  it("says why a sync failed, leaves the list as it was and can be pressed again", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    let failures = 1;
    const bridge = installBridge({
      ...installed,
      get_ai_models_paginated: library(2),
      sync_ai_models_from_cache: () => {
        if (failures-- > 0) throw "database is locked";
        return { added: 0, updated: 0, removed: 0, restored: 0 };
      },
      read_remote_config: () => ({}),
    });
    renderInApp(
      <>
        <RobotAiModelsTab robot={ARM} />
        <ToastContainer />
      </>,
    );
    await waitFor(() => expect(cards()).toHaveLength(2));
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    expect(await screen.findByText("Failed to sync AI models: database is locked")).toBeTruthy();
    expect(cards()).toHaveLength(2);
    expect(bridge.callsOf("get_ai_models_paginated")).toHaveLength(1);
    await waitFor(() => expect(screen.getByRole("button", { name: "Refresh" }).hasAttribute("disabled")).toBe(false));
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await waitFor(() => expect(bridge.callsOf("sync_ai_models_from_cache")).toHaveLength(2));
    await waitFor(() => expect(bridge.callsOf("get_ai_models_paginated").length).toBeGreaterThan(1));
  });
});
