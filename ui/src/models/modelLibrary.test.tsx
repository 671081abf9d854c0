import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { ToastContainer } from "react-toastify";
import { installBridge, type Answer } from "@/test/fakeBridge";
import { renderInApp } from "@/test/render";
import { queryClient } from "@/store/queryClient";
import { remoteRobotStateKey } from "@/store/keys";
import ModelsPage from "@/pages/desktop/ModelsPage";
import { SelectedModelPanel } from "./SelectedModelPanel";
import { setRemoteRobotState } from "@/store/remoteRobotState";

const installed = { installed: true, missing: [] };
const CACHE = "/home/u/.cache/huggingface/lerobot/ai_models";

function model(i: number) {
  const name = `policy-${String(i).padStart(2, "0")}`;
  return { id: `m${i}`, name, model_path: `${CACHE}/${name}`, model_path_relative: i % 2 === 0 ? name : null };
}

// The listing of a table of count models, newest first, as the core pages it.
function listing(count: number): Answer {
  return (args) => {
    const { page, page_size } = args.pagination as { page: number; page_size: number };
    const all = Array.from({ length: count }, (_, i) => model(i));
    const total_pages = Math.ceil(count / page_size);
    return {
      data: all.slice((page - 1) * page_size, page * page_size),
      page,
      page_size,
      total: count,
      total_pages,
      has_next: page < total_pages,
      has_previous: page > 1,
    };
  };
}

// Lets the test say when the load-more marker comes into view.
function watchMarker() {
  const watchers: ((entries: { isIntersecting: boolean }[]) => void)[] = [];
  class Observer {
    constructor(private readonly callback: (entries: { isIntersecting: boolean }[]) => void) {}
    observe() {
      watchers.push(this.callback);
    }
    disconnect() {
      const at = watchers.indexOf(this.callback);
      if (at >= 0) watchers.splice(at, 1);
    }
  }
  vi.stubGlobal("IntersectionObserver", Observer);
  return {
    scrollToEnd: () => act(() => [...watchers].forEach((watch) => watch([{ isIntersecting: true }]))),
    watching: () => watchers.length,
  };
}

const robots = [
  { id: "r1", nickname: "@arm1", robot: { id: "t1", name: "Kestrova" } },
  { id: "r2", nickname: "arm2", robot: null },
];

function base(extra: Record<string, Answer> = {}): Record<string, Answer> {
  return {
    setup_desktop_extras_check: () => installed,
    setup_check: () => installed,
    get_ai_models_paginated: listing(40),
    get_ai_model_cache_path: () => CACHE,
    get_owned_robots: () => robots,
    read_remote_config: () => ({ remote_ip: "10.0.0.9", remote_port: "22", username: "k", password: "", left_arm_port: "", right_arm_port: "", keyboard: "", fps: 15 }),
    sync_ai_models_from_cache: () => ({ added: 0, updated: 0, restored: 0, removed: 0 }),
    ...extra,
  };
}

const cards = () => [...document.querySelectorAll("[data-model]")].map((card) => card.getAttribute("data-model"));

describe("AI model library page", () => {
  it("pages 18, 18 and 4 as the list scrolls, and asks no more after the last page", async () => {
    const marker = watchMarker();
    const bridge = installBridge(base());
    renderInApp(<ModelsPage />);
    await waitFor(() => expect(cards()).toHaveLength(18));
    marker.scrollToEnd();
    await waitFor(() => expect(cards()).toHaveLength(36));
    marker.scrollToEnd();
    await waitFor(() => expect(cards()).toHaveLength(40));
    await waitFor(() => expect(marker.watching()).toBe(0));
    expect(bridge.callsOf("get_ai_models_paginated").map((a) => a.pagination)).toEqual([
      { page: 1, page_size: 18 },
      { page: 2, page_size: 18 },
      { page: 3, page_size: 18 },
    ]);
    // Rows without a relative path show their path below the cache folder.
    expect([...document.querySelectorAll("[data-model-path]")].slice(0, 2).map((p) => p.textContent)).toEqual(["policy-00", "policy-01"]);
  });

  it("shows only the AI runtime card while the extras are missing", async () => {
    installBridge(base({ setup_desktop_extras_check: () => ({ installed: false, missing: ["desktop extras marker"] }) }));
    renderInApp(<ModelsPage />);
    await screen.findByText("Install the desktop AI runtime modules before downloading or running AI models.");
    expect(screen.queryByText("Your AI Models")).toBeNull();
    expect(screen.queryByRole("button", { name: "Open Modules Folder" })).toBeNull();
  });

  it("shows the library when the extras check fails", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    installBridge(
      base({
        setup_desktop_extras_check: () => {
          throw "extras check: permission denied";
        },
      }),
    );
    renderInApp(<ModelsPage />);
    await waitFor(() => expect(cards()).toHaveLength(18));
    expect(screen.getByText("Your AI Models")).toBeTruthy();
  });

  it("a failed sync shows an error and skips the refetch", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = installBridge(base({ get_ai_models_paginated: listing(0), sync_ai_models_from_cache: () => { throw "database is locked"; } }));
    renderInApp(
      <>
        <ModelsPage />
        <ToastContainer />
      </>,
    );
    await screen.findByText("No AI models found. Click refresh to sync from your cache directory.");
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    expect(await screen.findByText("Failed to sync AI models: database is locked")).toBeTruthy();
    expect(bridge.callsOf("get_ai_models_paginated")).toHaveLength(1);
  });

  it("copies the full path and says when the clipboard refuses", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const writeText = vi.fn().mockRejectedValueOnce(new Error("Write permission denied.")).mockResolvedValueOnce(undefined);
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
    installBridge(base());
    renderInApp(
      <>
        <ModelsPage />
        <ToastContainer />
      </>,
    );
    await waitFor(() => expect(cards()).toHaveLength(18));
    fireEvent.click(screen.getAllByRole("button", { name: "Copy" })[1]);
    expect(await screen.findByText("Write permission denied.")).toBeTruthy();
    expect(writeText).toHaveBeenCalledWith(`${CACHE}/policy-01`);
    fireEvent.click(screen.getAllByRole("button", { name: "Copy" })[1]);
    expect(await screen.findByText("Copied to clipboard")).toBeTruthy();
    // The click also selected the row.
    expect(document.querySelector('[data-model="policy-01"]')?.getAttribute("data-selected")).toBe("true");
  });

  it.each([
    ["opens the cache folder", () => null, null],
    [
      "says when the window refuses the folder",
      () => {
        throw "Not allowed to open path";
      },
      "Could not open the model cache folder: this window may not open it.",
    ],
  ] as [string, Answer, string | null][])("Open cache %s", async (_, open, failure) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = installBridge(base({ "plugin:opener|open_path": open }));
    renderInApp(
      <>
        <ModelsPage />
        <ToastContainer />
      </>,
    );
    // The rows show their paths below the cache folder once its path is known.
    await waitFor(() => expect(document.querySelectorAll("[data-model-path]")[1]?.textContent).toBe("policy-01"));
    fireEvent.click(screen.getByRole("button", { name: "Open cache" }));
    await waitFor(() => expect(bridge.callsOf("plugin:opener|open_path")).toEqual([{ path: CACHE }]));
    if (failure) expect(await screen.findByText(failure)).toBeTruthy();
    else {
      await new Promise((done) => setTimeout(done, 0));
      expect(document.querySelector(".Toastify__toast")).toBeNull();
    }
  });

  it("selects a model and a robot, runs and stops it, and clears the robot on another model", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = installBridge(
      base({
        start_remote_inference: (args) => `Inference script started successfully for nickname: ${(args.config as { nickname: string }).nickname}`,
        stop_remote_inference: (args) => {
          throw `No inference process found for nickname: ${args.nickname}`;
        },
      }),
    );
    renderInApp(
      <>
        <ModelsPage />
        <ToastContainer />
      </>,
    );
    await waitFor(() => expect(cards()).toHaveLength(18));
    fireEvent.click(document.querySelector('[data-model="policy-01"]')!);
    await screen.findByText("Select a robot to run:", { exact: false });
    // The picker names the robot by its nickname, shown once, then by its kind.
    expect(document.querySelector('[data-robot="@arm1"] [data-robot-name] .sr-only')?.textContent).toBe("@arm1");
    expect(screen.getByText("Robot")).toBeTruthy();
    fireEvent.click(document.querySelector('[data-robot="@arm1"]')!);
    await screen.findByText("Robot IP: 10.0.0.9");
    await waitFor(() => expect((document.querySelector("[data-field=fps]") as HTMLInputElement).value).toBe("15"));
    fireEvent.change(document.querySelector("[data-field=task]")!, { target: { value: "  " } });
    fireEvent.change(document.querySelector("[data-field=run-time]")!, { target: { value: "90" } });
    fireEvent.click(screen.getByRole("button", { name: "Run AI Model" }));
    expect(await screen.findByText("Inference started: Inference script started successfully for nickname: arm1")).toBeTruthy();
    expect(bridge.callsOf("start_remote_inference")).toEqual([
      {
        config: {
          nickname: "arm1",
          remote_ip: "10.0.0.9",
          model_path: "/home/u/.cache/huggingface/lerobot/ai_models/policy-01",
          single_task: "Run inference",
          fps: 15,
          episode_time_s: 90,
          display_data: true,
          display_ip: null,
          display_port: null,
          display_compressed_images: false,
        },
      },
    ]);
    // The state key keeps the stored nickname.
    expect(queryClient.getQueryData(remoteRobotStateKey("@arm1"))).toMatchObject({ status: "started", controlType: "inference" });
    // The child ended by itself before the stop: already stopped, not a failure.
    const stop = await screen.findByRole("button", { name: "Stop AI Model" });
    fireEvent.click(stop);
    expect(await screen.findByText("Inference already stopped: arm1")).toBeTruthy();
    expect(screen.queryByText(/^Error:/)).toBeNull();
    expect(bridge.callsOf("stop_remote_inference")).toEqual([{ nickname: "arm1" }]);
    expect(queryClient.getQueryData(remoteRobotStateKey("@arm1"))).toMatchObject({ status: "none", controlType: "none" });
    await screen.findByRole("button", { name: "Run AI Model" });
    fireEvent.click(document.querySelector('[data-model="policy-02"]')!);
    expect(document.querySelector("[data-panel=run-model]")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    expect(screen.queryByText("Select a robot to run:", { exact: false })).toBeNull();
  });

  it("a robot without an address is refused before any call; a pending start is not started again", async () => {
    let answer = (config: unknown): unknown => config;
    const bridge = installBridge(
      base({
        read_remote_config: () => ({ remote_ip: "", fps: 30 }),
        get_owned_robots: () => [robots[1]],
        start_remote_inference: (args) => answer(args),
      }),
    );
    renderInApp(
      <>
        <ModelsPage />
        <ToastContainer />
      </>,
    );
    await waitFor(() => expect(cards()).toHaveLength(18));
    fireEvent.click(document.querySelector('[data-model="policy-00"]')!);
    fireEvent.click(await screen.findByText("@arm2"));
    await waitFor(() => expect(document.querySelector("[data-panel=run-model] p")?.textContent).toBe("Robot IP: "));
    fireEvent.click(screen.getByRole("button", { name: "Run AI Model" }));
    expect(await screen.findByText("Remote IP is required.")).toBeTruthy();
    expect(bridge.callsOf("start_remote_inference")).toEqual([]);

    queryClient.setQueryData(["remote-control-config", "config", "arm2"], { remote_ip: "10.0.0.2", fps: 30 });
    await screen.findByText("Robot IP: 10.0.0.2");
    answer = () => new Promise(() => {});
    fireEvent.click(screen.getByRole("button", { name: "Run AI Model" }));
    const starting = (await screen.findByRole("button", { name: /Starting\.\.\./ })) as HTMLButtonElement;
    expect(starting.getAttribute("aria-busy")).toBe("true");
    fireEvent.click(starting);
    expect(bridge.callsOf("start_remote_inference")).toHaveLength(1);
  });

  it("with no robots points to the robot page", async () => {
    installBridge(base({ get_owned_robots: () => [] }));
    renderInApp(<ModelsPage />);
    await waitFor(() => expect(cards()).toHaveLength(18));
    fireEvent.click(document.querySelector('[data-model="policy-00"]')!);
    expect(await screen.findByText("No robots found. Add or discover a robot first.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Discover Robots" })).toBeTruthy();
  });
});

describe("run-model panel stop", () => {
  const robot = { id: "r1", nickname: "@arm1" };
  it.each([
    ["a confirmed stop", () => "Inference script stop command sent for nickname: arm1", "Inference stopped: Inference script stop command sent for nickname: arm1", "Run AI Model", "none"],
    [
      "no child under the nickname",
      () => {
        throw "No inference process found for nickname: arm1";
      },
      "Inference already stopped: arm1",
      "Run AI Model",
      "none",
    ],
    [
      "a failed stop",
      () => {
        throw "Failed to kill inference process: Operation not permitted";
      },
      "Error: Failed to kill inference process: Operation not permitted",
      "Stop AI Model",
      "started",
    ],
  ] as [string, Answer, string, string, string][])("%s", async (_, stop, toastText, button, status) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = installBridge({ stop_remote_inference: stop });
    renderInApp(
      <>
        <SelectedModelPanel model={model(1)} ownedRobot={robot} remoteConfig={{ remote_ip: "10.0.0.9", fps: 30 }} />
        <ToastContainer />
      </>,
    );
    act(() => setRemoteRobotState({ nickname: "@arm1", status: "started", controlType: "inference", controlledRobot: robot }));
    fireEvent.click(await screen.findByRole("button", { name: "Stop AI Model" }));
    expect(await screen.findByText(toastText)).toBeTruthy();
    await screen.findByRole("button", { name: button });
    expect(bridge.callsOf("stop_remote_inference")).toEqual([{ nickname: "arm1" }]);
    expect(queryClient.getQueryData(remoteRobotStateKey("@arm1"))).toMatchObject({ status, controlType: status === "none" ? "none" : "inference" });
  });
});
