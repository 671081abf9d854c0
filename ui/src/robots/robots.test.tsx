import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { toast } from "react-toastify";
import { installBridge } from "@/test/fakeBridge";
import { renderInApp } from "@/test/render";
import { getRemoteRobotState, setRemoteRobotState } from "@/store/remoteRobotState";
import { setPairedRobotConnection } from "@/store/pairedRobots";
import { queryClient } from "@/store/queryClient";
import { appendLogLine, linkEventLine, MAX_LOG_LINES, outputEventLine } from "./robotLogs";
import { RobotLogs } from "./RobotLogs";
import { ProcessShutdownWatcher } from "./processShutdown";
import { bareNickname } from "./ownedRobots";
import { fpsProblem, loadRemoteConfig, remoteConfigKey } from "./remoteConfig";
import { hasCalibration } from "./calibration";

describe("bare nicknames", () => {
  it.each([
    ["@arm", "arm"],
    ["arm", "arm"],
    ["@@arm", "@arm"],
    [null, ""],
    ["", ""],
  ])("%j is %j", (nickname, bare) => expect(bareNickname(nickname)).toBe(bare));
});

describe("robot log lines", () => {
  it.each([
    ["ssh-is-connected", { nickname: "arm", message: "SSH is connected" }, "arm", "[SSH] Status: SSH is connected"],
    ["ssh-connection-error", { nickname: "arm", error: "refused" }, "", "[SSH] Connection error: refused"],
    ["robot-is-started-success", { nickname: "arm", message: "yes", output: "" }, "arm", "[SSH] Running: yes"],
    ["robot-is-started-success", { nickname: "arm", message: "yes", output: "pid 4" }, "arm", "[SSH] Running: yes (pid 4)"],
    ["robot-stop-success", { nickname: "arm" }, "arm", "[SSH] Stop:"],
    ["robot-start-success", { nickname: "arm2", message: "x" }, "arm", undefined],
  ])("%s %j for %j adds %j", (event, payload, nickname, line) => {
    expect(linkEventLine(event, payload, nickname)).toBe(line);
  });

  it.each([
    ["[arm] step 1", "arm", "[arm] step 1"],
    ["[arm2] step 1", "arm", undefined],
    ["[arm2] step 1", "", "[arm2] step 1"],
  ])("output %j for %j is %j", (payload, nickname, line) => {
    expect(outputEventLine(payload, nickname)).toBe(line);
  });

  it("keeps the last 100 non-blank lines", () => {
    let buffer: string[] = [];
    for (let i = 1; i <= 101; i++) buffer = appendLogLine(buffer, `line ${i}`);
    buffer = appendLogLine(buffer, "   ");
    expect(buffer).toHaveLength(MAX_LOG_LINES);
    expect(buffer[0]).toBe("line 2");
  });
});

describe("robot logs panel", () => {
  it("is live only while controlled, shows 50 of 100 lines, and clears when control ends", async () => {
    const bridge = installBridge();
    const { rerender } = renderInApp(<RobotLogs isControlling={false} nickname="arm" embedded />);
    expect(screen.getByTestId("robot-logs-status").textContent).toBe("Inactive");
    expect(screen.queryByTestId("robot-logs-lines")).toBeNull();
    rerender(<RobotLogs isControlling nickname="arm" embedded />);
    expect(screen.getByText("Waiting for robot output...")).toBeTruthy();
    await waitFor(() => expect(bridge.listenerCount("inference-log")).toBe(1));
    act(() => {
      for (let i = 1; i <= 101; i++) bridge.emit("teleop-log", `[arm] line ${i}`);
      bridge.emit("teleop-log", "[arm2] other");
      bridge.emit("teleop-log", "  ");
    });
    const rows = screen.getByTestId("robot-logs-lines").children;
    expect(rows).toHaveLength(50);
    expect(rows[0].textContent).toBe("[arm] line 52");
    expect(screen.getByText("ENTRIES: 100")).toBeTruthy();
    // The user may collapse a live panel.
    fireEvent.click(screen.getByText("Hide"));
    expect(screen.queryByTestId("robot-logs-lines")).toBeNull();
    rerender(<RobotLogs isControlling={false} nickname="arm" embedded />);
    expect(bridge.listenerCount("teleop-log")).toBe(0);
    fireEvent.click(screen.getByText("Show"));
    expect(screen.getByText("Log stream is inactive")).toBeTruthy();
    rerender(<RobotLogs isControlling nickname="arm" embedded />);
    expect(screen.getByText("Waiting for robot output...")).toBeTruthy();
  });
});

describe("process shutdown", () => {
  it("clears the ended kind of control of that robot only, with an info toast", async () => {
    vi.spyOn(toast, "info");
    const bridge = installBridge();
    renderInApp(<ProcessShutdownWatcher />);
    act(() => {
      setRemoteRobotState({ nickname: "@arm", status: "started", controlType: "teleop", controlledRobot: { id: "1" } });
      setRemoteRobotState({ nickname: "leg", status: "started", controlType: "inference", controlledRobot: { id: "2" } });
    });
    await waitFor(() => expect(bridge.listenerCount("inference-process-shutdown")).toBe(1));
    act(() => bridge.emit("inference-process-shutdown", { nickname: "arm", message: "Inference process died unexpectedly", exit_code: 1 }));
    expect(getRemoteRobotState("@arm").status).toBe("started");
    act(() => bridge.emit("teleop-process-shutdown", { nickname: "arm", message: "Teleop process died unexpectedly", exit_code: 3 }));
    expect(getRemoteRobotState("@arm")).toEqual({ status: "none", controlType: "none", controlledRobot: { id: "1" } });
    expect(getRemoteRobotState("leg").status).toBe("started");
    expect(toast.info).toHaveBeenCalledWith("Teleop process died unexpectedly: arm", expect.anything());
  });
});

describe("remote configuration", () => {
  const fileConfig = {
    remote_ip: "192.168.1.9",
    remote_port: "22",
    username: "kestrova",
    password: "secret",
    left_arm_port: "/dev/ttyACM0",
    right_arm_port: "/dev/ttyACM1",
    keyboard: "keyboard",
    fps: 30,
  };

  it("puts the paired host into the loaded config and writes nothing back", async () => {
    const bridge = installBridge({ read_remote_config: () => fileConfig });
    queryClient.clear();
    setPairedRobotConnection("arm", { nickname: "arm", host: "10.0.0.7", port: 1, token: "t", robotType: "k", robotName: "K", pairedAt: 1 });
    expect(await loadRemoteConfig("@arm")).toEqual({ ...fileConfig, remote_ip: "10.0.0.7" });
    expect(await loadRemoteConfig("leg")).toEqual(fileConfig);
    expect(bridge.callsOf("write_remote_config")).toEqual([]);
  });

  it("fails a failed read instead of falling back to defaults", async () => {
    installBridge({
      read_remote_config: () => {
        throw "Failed to parse remote config file";
      },
    });
    queryClient.clear();
    queryClient.setQueryData(remoteConfigKey("arm"), fileConfig);
    await expect(loadRemoteConfig("arm")).rejects.toBe("Failed to parse remote config file");
  });

  it.each([
    [30, undefined],
    [1, undefined],
    [0, "FPS must be a whole number of at least 1."],
    [-5, "FPS must be a whole number of at least 1."],
    [2.5, "FPS must be a whole number of at least 1."],
    [Number.NaN, "FPS must be a whole number of at least 1."],
    [2 ** 32, "FPS is too large."],
  ])("fps %d: %j", (fps, problem) => expect(fpsProblem(fps)).toBe(problem));

  it.each([
    [[{ left: {} }, true], true],
    [[{}, true], false],
    [undefined, false],
  ])("calibration %j counts: %s", (answer, present) => {
    expect(hasCalibration(answer as never)).toBe(present);
  });
});
