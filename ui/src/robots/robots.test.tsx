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
import { beginCapture, childEndOf, endCapture } from "./robotLogCapture";
import { bareNickname } from "./ownedRobots";
import { fpsProblem, loadRemoteConfig, remoteConfigKey } from "./remoteConfig";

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
  it("shows 50 of the last 100 lines of the robot's run from its start on, and keeps them after it", async () => {
    const bridge = installBridge();
    const { rerender } = renderInApp(<RobotLogs isControlling={false} nickname="arm" embedded />);
    expect(screen.getByTestId("robot-logs-status").textContent).toBe("Inactive");
    expect(screen.queryByTestId("robot-logs-lines")).toBeNull();
    // The events are listened to while the panel is shown, live or not.
    await waitFor(() => expect(bridge.listenerCount("inference-log")).toBe(1));
    act(() => bridge.emit("teleop-log", "[arm] before any start"));
    act(() => beginCapture("arm"));
    rerender(<RobotLogs isControlling nickname="arm" embedded />);
    expect(screen.getByText("Waiting for robot output...")).toBeTruthy();
    act(() => {
      for (let i = 1; i <= 101; i++) bridge.emit("teleop-log", `[arm] line ${i}`);
      bridge.emit("teleop-log", "[arm2] other");
      bridge.emit("teleop-log", "  ");
      bridge.emit("ssh-is-connected", { nickname: "arm2", message: "SSH is connected" });
    });
    await waitFor(() => expect(screen.getByTestId("robot-logs-lines").children).toHaveLength(50));
    const rows = screen.getByTestId("robot-logs-lines").children;
    expect(rows[0].textContent).toBe("[arm] line 52");
    expect(screen.getByText("ENTRIES: 100")).toBeTruthy();
    // The user may collapse a live panel and open it again.
    fireEvent.click(screen.getByText("Hide"));
    expect(screen.queryByTestId("robot-logs-lines")).toBeNull();
    fireEvent.click(screen.getByText("Show"));
    // The run ends: its lines stay in view with how it ended.
    act(() => endCapture("arm", "stopped"));
    rerender(<RobotLogs isControlling={false} nickname="arm" embedded />);
    expect((await screen.findByTestId("robot-logs-ended")).textContent).toBe("Last run: stopped");
    expect(screen.getByTestId("robot-logs-lines").children).toHaveLength(50);
    // A link event of the robot no longer belongs to the ended run.
    act(() => bridge.emit("ssh-is-connected", { nickname: "arm", message: "SSH is connected" }));
    expect(screen.getByText("ENTRIES: 100")).toBeTruthy();
    // The next start begins anew.
    act(() => beginCapture("arm"));
    rerender(<RobotLogs isControlling nickname="arm" embedded />);
    expect(await screen.findByText("Waiting for robot output...")).toBeTruthy();
    expect(screen.queryByTestId("robot-logs-ended")).toBeNull();
  });

  it("gives the events back when the last panel goes", async () => {
    const bridge = installBridge();
    const first = renderInApp(<RobotLogs isControlling={false} nickname="arm" />);
    await waitFor(() => expect(bridge.listenerCount("teleop-log")).toBe(1));
    first.unmount();
    expect(bridge.listenerCount("teleop-log")).toBe(0);
  });
});

describe("a run's end", () => {
  it.each([
    ["teleop-log", "[arm] Teleop process terminated (code=Some(1), signal=None)", { nickname: "arm", controlType: "teleop", how: "exited with code 1" }],
    ["inference-log", "[@x] y] Inference process terminated (code=None, signal=Some(9))", { nickname: "@x] y", controlType: "inference", how: "ended by signal 9 (killed)" }],
    ["teleop-log", "[arm] Inference process terminated (code=Some(0), signal=None)", undefined],
    ["teleop-log", "[arm] step 1", undefined],
    ["teleop-log", "[arm] Teleop process terminated (code=Some(1), signal=None) later", undefined],
  ])("%s %j is %j", (event, line, end) => expect(childEndOf(event, line)).toEqual(end));

  it("shows the robot stopped at its termination line, keeps its lines, and toasts once", async () => {
    vi.spyOn(toast, "info");
    const bridge = installBridge();
    renderInApp(
      <>
        <ProcessShutdownWatcher />
        <RobotLogs isControlling nickname="arm" embedded />
      </>,
    );
    act(() => {
      beginCapture("arm");
      setRemoteRobotState({ nickname: "@arm", status: "started", controlType: "teleop", controlledRobot: { id: "1" } });
    });
    await waitFor(() => expect(bridge.listenerCount("teleop-process-shutdown")).toBe(1));
    await waitFor(() => expect(bridge.listenerCount("teleop-log")).toBe(1));
    act(() => {
      bridge.emit("teleop-log", "[arm] ConnectionError: the robot did not answer");
      bridge.emit("teleop-log", "[arm] Teleop process terminated (code=Some(1), signal=None)");
    });
    expect(getRemoteRobotState("@arm")).toEqual({ status: "none", controlType: "none", controlledRobot: { id: "1" } });
    expect(toast.info).toHaveBeenCalledWith("Teleop process ended: arm (exited with code 1)", expect.anything());
    await waitFor(() =>
      expect(screen.getByTestId("robot-logs-lines").textContent).toContain("[arm] Teleop process terminated (exited with code 1)"),
    );
    expect(screen.getByTestId("robot-logs-lines").textContent).toContain("ConnectionError: the robot did not answer");
    // The exit monitor's report comes later and changes nothing.
    act(() => bridge.emit("teleop-process-shutdown", { nickname: "arm", message: "Teleop process died unexpectedly", exit_code: 1 }));
    expect(toast.info).toHaveBeenCalledTimes(1);
    expect(screen.getByTestId("robot-logs-lines").textContent).toContain("ConnectionError");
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
    expect(toast.info).toHaveBeenCalledWith("Teleop process died unexpectedly: arm (exited with code 3)", expect.anything());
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
});
