import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { toast } from "react-toastify";
import { installBridge, type Answer } from "@/test/fakeBridge";
import { renderInApp } from "@/test/render";
import { deferred } from "@/test/deferred";
import { historyRouter } from "@/lib/router";
import { getRemoteRobotState, setRemoteRobotState } from "@/store/remoteRobotState";
import { setPairedRobotConnection } from "@/store/pairedRobots";

import { remoteConfigKey } from "@/robots/remoteConfig";
import { queryClient } from "@/store/queryClient";
import RobotPage from "../RobotPage";
import { RobotTeleopTab } from "./RobotTeleopTab";
import { START_HOLD_MS } from "@/components/RunControl";
import { RemoteConfigForm, fpsFromText } from "./RemoteConfigForm";
import { startBlocker, CALIBRATION_REQUIRED } from "./teleop";
import type { OwnedRobotWithRobot, RemoteConfig } from "@/lib/records";

const ARM: OwnedRobotWithRobot = { id: "a1", nickname: "@arm", robot: { id: "t", name: "Kestrova", robot_type: "kestrova" } };
const LEG: OwnedRobotWithRobot = { id: "b2", nickname: "leg", robot: null };
const CONFIG: RemoteConfig = {
  remote_ip: "10.0.0.9",
  remote_port: "22",
  username: "kestrova",
  password: "pw",
  left_arm_port: "/dev/ttyACM0",
  right_arm_port: "/dev/ttyACM1",
  keyboard: "keyboard",
  fps: 30,
};

function robotBridge(extra: Record<string, Answer> = {}) {
  return installBridge({
    get_owned_robot_by_id: ({ id }) => [ARM, LEG].find((r) => r.id === id) ?? null,
    read_calibration: () => [{ shoulder: { id: 1 } }, true],
    read_remote_config: () => CONFIG,
    write_remote_config: () => null,
    start_remote_teleop: ({ config }) => `Local Teleop script started successfully for nickname: ${(config as { nickname: string }).nickname}`,
    stop_remote_teleop: ({ nickname }) => `Teleop script stop command sent for nickname: ${nickname}`,
    ...extra,
  });
}

beforeEach(() => {
  vi.spyOn(toast, "error");
  vi.spyOn(toast, "success");
  window.history.replaceState(null, "", "/desktop/robot/");
});

describe("teleoperation start blockers", () => {
  it.each([
    [false, CONFIG, undefined, CALIBRATION_REQUIRED],
    [true, undefined, "Failed to parse remote config file", "Remote config could not be loaded: Failed to parse remote config file"],
    [true, undefined, undefined, "Loading the remote config..."],
    [true, { ...CONFIG, remote_ip: " " }, undefined, "Set the robot's Host in the Config tab before controlling"],
    [true, { ...CONFIG, fps: 0 }, undefined, "FPS must be a whole number of at least 1."],
    [true, CONFIG, undefined, undefined],
  ])("calibrated %s, config %j, error %j: %j", (calibrated, config, configError, blocker) => {
    expect(startBlocker({ calibrated, config, configError })).toBe(blocker);
  });

  it.each([
    ["", 0],
    ["12", 12],
    ["2.5", 2.5],
  ])("the FPS text %j is %d", (text, value) => expect(fpsFromText(text)).toBe(value));
});

describe("robot page", () => {
  it("shows only the robot of the address, and Robot not found for an unknown id", async () => {
    robotBridge();
    renderInApp(<RobotPage />);
    act(() => historyRouter.push("/desktop/robot/?id=a1"));
    expect((await screen.findByTestId("robot-title")).textContent).toBe("Kestrova");
    act(() => historyRouter.push("/desktop/robot/?id=b2"));
    await waitFor(() => expect(screen.getByTestId("robot-title").textContent).toBe("Robot Overview"));
    act(() => historyRouter.push("/desktop/robot/?id=zz"));
    expect((await screen.findByTestId("robot-not-found")).textContent).toBe("Robot not found");
  });

  it("keeps the selected tab across robots", async () => {
    robotBridge();
    renderInApp(<RobotPage />);
    act(() => historyRouter.push("/desktop/robot/?id=a1"));
    fireEvent.click(await screen.findByText("Teleoperate", { selector: "span" }));
    await screen.findByTestId("teleop-toggle");
    act(() => historyRouter.push("/desktop/robot/?id=b2"));
    await waitFor(() => expect(document.querySelector("[data-robot-id='b2']")).toBeTruthy());
    expect(screen.getByTestId("teleop-toggle")).toBeTruthy();
  });
});

describe("teleoperation panel", () => {
  it("starts with the bare nickname and the loaded config once its lines are listened to, keeps the first lines, and stops", async () => {
    const started = deferred<string>();
    const bridge = robotBridge({ start_remote_teleop: () => started.promise });
    const registrations = bridge.holdRegistrations();
    renderInApp(<RobotTeleopTab robot={ARM} />);
    const button = await screen.findByTestId("teleop-toggle");
    await waitFor(() => expect(button.textContent).toContain("Start Control"));
    await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
    expect(bridge.callsOf("read_calibration")).toEqual([{ robotType: "kestrova", nickname: "@arm" }]);
    fireEvent.click(button);
    // Nothing starts before the robot's lines are listened to.
    await act(async () => {});
    expect(bridge.callsOf("start_remote_teleop")).toEqual([]);
    act(() => registrations.release());
    await waitFor(() => expect(bridge.callsOf("start_remote_teleop")).toHaveLength(1));
    expect(bridge.callsOf("start_remote_teleop")).toEqual([
      {
        config: { nickname: "arm", remote_ip: "10.0.0.9", left_arm_port: "/dev/ttyACM0", right_arm_port: "/dev/ttyACM1", keyboard: "keyboard", fps: 30 },
      },
    ]);
    // What the core and the child print before the start has answered is shown.
    act(() => {
      bridge.emit("teleop-log", "[arm] Starting remote teleop: nickname=arm");
      bridge.emit("teleop-log", "[arm] teleop ready");
    });
    await act(async () => started.resolve("Local Teleop script started successfully for nickname: arm"));
    await waitFor(() => expect(button.textContent).toContain("Stop Control"));
    expect(toast.success).toHaveBeenCalledWith("Remote Teleop started: Teleop script started successfully for nickname: arm", expect.anything());
    expect(getRemoteRobotState("@arm")).toMatchObject({ status: "started", controlType: "teleop", controlledRobot: ARM });
    expect(screen.getByTestId("robot-logs-status").textContent).toBe("Live");
    act(() => bridge.emit("teleop-log", "[arm] step 1"));
    await waitFor(() =>
      expect([...screen.getByTestId("robot-logs-lines").children].map((row) => row.textContent)).toEqual([
        "[arm] Starting remote teleop: nickname=arm",
        "[arm] teleop ready",
        "[arm] step 1",
      ]),
    );
    // A click on Stop is taken at once, however soon after the Start.
    fireEvent.click(button);
    await waitFor(() => expect(button.textContent).toContain("Start Control"));
    expect(bridge.callsOf("stop_remote_teleop")).toEqual([{ nickname: "arm" }]);
    expect(toast.success).toHaveBeenCalledWith("Remote Teleop stopped: Teleop script stop command sent for nickname: arm", expect.anything());
    expect(getRemoteRobotState("@arm").status).toBe("none");
    expect((await screen.findByTestId("robot-logs-ended")).textContent).toBe("Last run: stopped");
    expect(screen.getByTestId("robot-logs-lines").children).toHaveLength(3);
  });

  it("shows a child that ends by itself stopped at once, with its lines and how it ended", async () => {
    const bridge = robotBridge();
    renderInApp(<RobotTeleopTab robot={ARM} />);
    const button = await screen.findByTestId("teleop-toggle");
    await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(button);
    await waitFor(() => expect(button.textContent).toContain("Stop Control"));
    act(() => {
      bridge.emit("teleop-log", "[arm] ConnectionError: [Errno 111] Connection refused");
      bridge.emit("teleop-log", "[arm] Teleop process terminated (code=Some(1), signal=None)");
    });
    await waitFor(() => expect(button.textContent).toContain("Start Control"));
    expect(screen.getByTestId("robot-logs-status").textContent).toBe("Inactive");
    expect(screen.getByTestId("robot-logs-ended").textContent).toBe("Last run: exited with code 1");
    expect([...screen.getByTestId("robot-logs-lines").children].map((row) => row.textContent)).toEqual([
      "[arm] ConnectionError: [Errno 111] Connection refused",
      "[arm] Teleop process terminated (exited with code 1)",
    ]);
  });

  it("keeps the state when a stop fails, and clears it when a start fails", async () => {
    robotBridge({
      stop_remote_teleop: () => {
        throw "Failed to kill teleop process";
      },
      start_remote_teleop: () => {
        throw "Python executable not found at: /x";
      },
    });
    renderInApp(<RobotTeleopTab robot={ARM} />);
    act(() => setRemoteRobotState({ nickname: "@arm", status: "started", controlType: "teleop", controlledRobot: ARM }));
    const button = await screen.findByTestId("teleop-toggle");
    await waitFor(() => expect(button.textContent).toContain("Stop Control"));
    await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(button);
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith("Error: Failed to kill teleop process", expect.anything()));
    expect(getRemoteRobotState("@arm").status).toBe("started");
    act(() => setRemoteRobotState({ nickname: "@arm", status: "none", controlType: "none" }));
    await waitFor(() => expect(button.textContent).toContain("Start Control"));
    // A Start that took the place of a Stop takes a click only once its moment has passed.
    const real = performance.now.bind(performance);
    vi.spyOn(performance, "now").mockImplementation(() => real() + START_HOLD_MS);
    fireEvent.click(button);
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith("Error: Python executable not found at: /x", expect.anything()));
    expect(getRemoteRobotState("@arm").status).toBe("none");
  });

  it("enables Start for the answer a robot whose calibration lives on the robot gets", async () => {
    const bridge = robotBridge({ read_calibration: () => [{}, true] });
    renderInApp(<RobotTeleopTab robot={ARM} />);
    const button = (await screen.findByTestId("teleop-toggle")) as HTMLButtonElement;
    await waitFor(() => expect(button.disabled).toBe(false));
    expect(document.getElementById("teleop-control-tooltip")).toBeNull();
    fireEvent.click(button);
    await waitFor(() => expect(bridge.callsOf("start_remote_teleop")).toHaveLength(1));
  });

  it.each([
    ["a calibration that cannot be read", { read_calibration: () => Promise.reject("Failed to read calibration") }, CALIBRATION_REQUIRED],
    ["a config without a host", { read_remote_config: () => ({ ...CONFIG, remote_ip: "" }) }, "Set the robot's Host in the Config tab before controlling"],
  ])("stays disabled with %s and says why", async (_what, answers, reason) => {
    const bridge = robotBridge(answers as Record<string, Answer>);
    renderInApp(<RobotTeleopTab robot={ARM} />);
    await waitFor(() => expect(document.getElementById("teleop-control-tooltip")?.textContent).toBe(reason));
    const button = screen.getByTestId("teleop-toggle") as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    fireEvent.click(button);
    expect(bridge.callsOf("start_remote_teleop")).toEqual([]);
  });
});

describe("remote config form", () => {
  it("saves the edits, refuses an FPS below 1, and shows a paired host read-only", async () => {
    const bridge = robotBridge();
    renderInApp(<RemoteConfigForm robot={ARM} embedded />);
    act(() =>
      setPairedRobotConnection("arm", { nickname: "arm", host: "10.211.0.1", port: 1, token: "t", robotType: "k", robotName: "K", pairedAt: 1 }),
    );
    const host = (await screen.findByDisplayValue("10.211.0.1")) as HTMLInputElement;
    expect(host.readOnly).toBe(true);
    expect(screen.getByText("from pairing")).toBeTruthy();
    fireEvent.change(document.querySelector("input[name='username']")!, { target: { value: "pi" } });
    fireEvent.change(document.querySelector("input[name='fps']")!, { target: { value: "" } });
    fireEvent.click(screen.getByTestId("save-config"));
    expect(toast.error).toHaveBeenCalledWith("FPS must be a whole number of at least 1.", expect.anything());
    expect(bridge.callsOf("write_remote_config")).toEqual([]);
    fireEvent.change(document.querySelector("input[name='fps']")!, { target: { value: "15" } });
    fireEvent.click(screen.getByTestId("save-config"));
    await waitFor(() => expect(toast.success).toHaveBeenCalledWith("Remote config updated.", expect.anything()));
    expect(bridge.callsOf("write_remote_config")).toEqual([
      { nickname: "@arm", config: { ...CONFIG, remote_ip: "10.211.0.1", username: "pi", fps: 15 } },
    ]);
  });

  it.each([
    ["the core's text", "Failed to write remote config: Permission denied", "Failed to write remote config: Permission denied"],
    ["the fixed text for an empty failure", "", "Failed to update remote config."],
  ])("a failed save shows %s and keeps the loaded config", async (_, failure, text) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = robotBridge({
      write_remote_config: () => {
        throw failure;
      },
    });
    renderInApp(<RemoteConfigForm robot={LEG} embedded />);
    const user = (await screen.findByDisplayValue("kestrova")) as HTMLInputElement;
    fireEvent.change(user, { target: { value: "pi" } });
    fireEvent.click(screen.getByTestId("save-config"));
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith(text, expect.anything()));
    expect(toast.success).not.toHaveBeenCalled();
    expect(bridge.callsOf("write_remote_config")).toHaveLength(1);
    expect(queryClient.getQueryData(remoteConfigKey("leg"))).toEqual(CONFIG);
    // The edit stays in the form for another try.
    await waitFor(() => expect(screen.getByTestId("save-config").textContent).toBe("Save Config"));
    expect((document.querySelector("input[name='username']") as HTMLInputElement).value).toBe("pi");
  });

  it("shows a failed read, after its retries, and offers no save", async () => {
    const bridge = robotBridge({
      read_remote_config: () => {
        throw "Failed to parse remote config file: expected value";
      },
    });
    // The query's own option: its retries come at once instead of after 1, 2 and 4 s.
    queryClient.setQueryDefaults(remoteConfigKey("leg"), { retryDelay: 0 });
    try {
      renderInApp(<RemoteConfigForm robot={LEG} embedded />);
      expect((await screen.findByTestId("remote-config-error")).textContent).toContain(
        "Failed to parse remote config file: expected value",
      );
      expect(bridge.callsOf("read_remote_config")).toHaveLength(4);
      expect(screen.queryByTestId("save-config")).toBeNull();
      expect(bridge.callsOf("write_remote_config")).toEqual([]);
    } finally {
      queryClient.setQueryDefaults(remoteConfigKey("leg"), {});
    }
  });
});
