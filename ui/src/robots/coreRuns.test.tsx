import { describe, expect, it } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { installBridge } from "@/test/fakeBridge";
import { renderInApp } from "@/test/render";
import { deferred } from "@/test/deferred";
import { RemoteControlBar } from "@/chrome/RemoteControlBar";
import { TeleopControlPanel } from "@/pages/desktop/robots/RobotTeleopTab";
import { getRemoteRobotState, setRemoteRobotState } from "@/store/remoteRobotState";
import type { OwnedRobotWithRobot } from "@/lib/records";
import { ProcessShutdownWatcher } from "./processShutdown";
import { readCoreRuns } from "./coreRuns";

const ARM: OwnedRobotWithRobot = { id: "a1", nickname: "arm", robot: { id: "t", name: "Kestrova", robot_type: "kestrova" } };
const MODEL_ROBOT: OwnedRobotWithRobot = { id: "m1", nickname: "folder", robot: { id: "t", name: "Kestrova", robot_type: "kestrova" } };
const CONFIG = { remote_ip: "10.0.0.9", remote_port: "22", username: "k", password: "", left_arm_port: "a", right_arm_port: "b", keyboard: "k", fps: 30 };

// The core runs the teleoperation of "arm"; the page opens on its panel, with the Remote Controls
// bar, and shows Stop Control. `answers` replaces the core's answers it names.
async function openOnRunningTeleop(answers: Parameters<typeof installBridge>[0] = {}) {
  const bridge = installBridge({
    get_active_remote_teleops: () => ["arm"],
    get_active_remote_inferences: () => [],
    get_owned_robots: () => [ARM],
    get_command_logs_paginated: () => ({ data: [], page: 1, page_size: 10, total: 0, total_pages: 0, has_next: false, has_previous: false }),
    read_calibration: () => [{ shoulder: { id: 1 } }, true],
    read_remote_config: () => CONFIG,
    stop_remote_teleop: () => "Teleop script stop command sent for nickname: arm",
    ...answers,
  });
  renderInApp(
    <>
      <ProcessShutdownWatcher />
      <TeleopControlPanel robot={ARM} onClose={() => {}} />
      <RemoteControlBar />
    </>,
  );
  const button = await screen.findByTestId("teleop-toggle");
  await waitFor(() => expect(button.textContent).toContain("Stop Control"));
  return { bridge, button };
}

describe("the runs the core has, read when the page opens", () => {
  it("shows a teleoperation that runs as Stop Control with the Remote Controls bar, and Stop stops it", async () => {
    const { bridge, button } = await openOnRunningTeleop();
    expect(screen.getByTestId("remote-control-bar").textContent).toContain("arm");
    fireEvent.click(button);
    await waitFor(() => expect(button.textContent).toContain("Start Control"));
    expect(bridge.callsOf("stop_remote_teleop")).toEqual([{ nickname: "arm" }]);
    expect(bridge.callsOf("start_remote_teleop")).toEqual([]);
    expect(screen.queryByTestId("remote-control-bar")).toBeNull();
  });

  // A Stop waits for nothing: not for the calibration that a Start needs.
  it("takes Stop on a run the core has while the robot's calibration is still being read", async () => {
    const { bridge, button } = await openOnRunningTeleop({ read_calibration: () => new Promise(() => {}) });
    expect((button as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(button);
    await waitFor(() => expect(bridge.callsOf("stop_remote_teleop")).toEqual([{ nickname: "arm" }]));
  });

  it("marks each kind under the robot's stored entry, and a robot the list lacks under its bare nickname", async () => {
    installBridge({
      get_active_remote_teleops: () => ["arm"],
      get_active_remote_inferences: () => ["folder", "gone"],
      get_owned_robots: () => [ARM, MODEL_ROBOT],
    });
    renderInApp(<p />);
    await act(() => readCoreRuns());
    expect(getRemoteRobotState("arm")).toMatchObject({ status: "started", controlType: "teleop", controlledRobot: ARM });
    expect(getRemoteRobotState("folder")).toMatchObject({ status: "started", controlType: "inference", controlledRobot: MODEL_ROBOT });
    expect(getRemoteRobotState("gone")).toMatchObject({ status: "started", controlType: "inference", controlledRobot: { nickname: "gone" } });
  });

  it("keeps what the page wrote while the core was asked", async () => {
    const answer = deferred<string[]>();
    installBridge({
      get_active_remote_teleops: () => answer.promise,
      get_active_remote_inferences: () => [],
      get_owned_robots: () => [ARM],
    });
    renderInApp(<p />);
    const reading = readCoreRuns();
    // The page's own Stop answered after the core was asked, before its answer arrived.
    setRemoteRobotState({ nickname: "arm", status: "none", controlType: "none", controlledRobot: ARM });
    answer.resolve(["arm"]);
    await act(() => reading);
    expect(getRemoteRobotState("arm").status).toBe("none");
  });

  // A Stop sent just before the page was loaded anew may reach the core after the new page asks
  // for its runs: the new page sends it again first, and reads the runs once it has answered.
  it("sends again a Stop that an earlier load of the page sent and never saw answered, before it reads the runs", async () => {
    window.sessionStorage.setItem("quorin.unansweredStops", JSON.stringify([{ load: "earlier", id: 1, kind: "teleop", nickname: "arm" }]));
    const stopped = deferred<string>();
    let running = ["arm"];
    const bridge = installBridge({
      get_active_remote_teleops: () => running,
      get_active_remote_inferences: () => [],
      get_owned_robots: () => [ARM],
      stop_remote_teleop: () => stopped.promise,
    });
    renderInApp(<p />);
    const reading = readCoreRuns();
    expect(bridge.callsOf("stop_remote_teleop")).toEqual([{ nickname: "arm" }]);
    expect(bridge.callsOf("get_active_remote_teleops")).toEqual([]);
    // Loaded anew again now, the page would find this load's stop, not the earlier one.
    expect(JSON.parse(window.sessionStorage.getItem("quorin.unansweredStops") ?? "[]")).toEqual([expect.objectContaining({ kind: "teleop", nickname: "arm", id: expect.any(Number) })]);
    expect(JSON.parse(window.sessionStorage.getItem("quorin.unansweredStops") ?? "[]")[0].load).not.toBe("earlier");
    running = [];
    stopped.resolve("Teleop script stop command sent for nickname: arm");
    await act(() => reading);
    expect(bridge.callsOf("get_active_remote_teleops")).toHaveLength(1);
    expect(getRemoteRobotState("arm").status).toBe("none");
    expect(window.sessionStorage.getItem("quorin.unansweredStops")).toBeNull();
  });

  // The page's own Stop is noted from the moment its call goes until its answer arrives.
  it("notes the Stop of Stop Control until it answers", async () => {
    window.sessionStorage.clear();
    const stopped = deferred<string>();
    const { button } = await openOnRunningTeleop({ stop_remote_teleop: () => stopped.promise });
    fireEvent.click(button);
    expect(JSON.parse(window.sessionStorage.getItem("quorin.unansweredStops") ?? "[]")).toEqual([expect.objectContaining({ kind: "teleop", nickname: "arm" })]);
    await act(async () => stopped.resolve("Teleop script stop command sent for nickname: arm"));
    await waitFor(() => expect(button.textContent).toContain("Start Control"));
    expect(window.sessionStorage.getItem("quorin.unansweredStops")).toBeNull();
  });
});
