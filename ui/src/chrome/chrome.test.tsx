import { describe, expect, it, vi } from "vitest";
import { act, screen, waitFor } from "@testing-library/react";
import { installBridge } from "@/test/fakeBridge";
import { renderInApp } from "@/test/render";
import { queryClient } from "@/store/queryClient";
import { LEROBOT_UPDATE_STATUS_KEY } from "@/store/keys";
import { getRemoteRobotState, setRemoteRobotState } from "@/store/remoteRobotState";
import { historyRouter } from "@/lib/router";
import { isItemActive } from "./navItems";
import { controlLabel, controlTarget, RemoteControlBar } from "./RemoteControlBar";
import { DesktopSectionLayout } from "./DesktopSectionLayout";

describe("active side-bar item", () => {
  it.each([
    ["/desktop/", "/desktop", "/desktop", true],
    ["/desktop/", "/desktop/robot", "/desktop", false],
    ["/desktop/robot/", "/desktop/robot", "/desktop", true],
    ["/desktop/robot/", "/desktop", "/desktop", false],
    ["/desktop/settings/logs/", "/desktop/settings", "/desktop", true],
    ["/desktop/robotics/", "/desktop/robot", "/desktop", false],
    ["/kiosk/robot/", "/kiosk/robot/", "/kiosk", true],
    ["/kiosk/robot/", "/kiosk/", "/kiosk", false],
  ])("on %s the item %s is active: %s", (path, href, home, active) => {
    expect(isItemActive(path, href, home)).toBe(active);
  });
});

describe("remote-control bar", () => {
  it.each([
    ["x".repeat(24), "x".repeat(24)],
    ["y".repeat(25), `${"y".repeat(24)}...`],
    [null, "Robot"],
  ])("labels %s as %s", (nickname, label) => {
    expect(controlLabel({ status: "started", controlType: "teleop", controlledRobot: nickname === null ? null : { nickname } })).toBe(label);
  });

  it.each([
    [{ id: "5" }, "/desktop/robot?id=5"],
    [null, "/desktop/robot"],
  ])("leads to the robot %j", (robot, target) => {
    expect(controlTarget({ status: "started", controlType: "teleop", controlledRobot: robot })).toBe(target);
  });

  it("shows only robots whose status is not none", async () => {
    renderInApp(<RemoteControlBar />);
    act(() => {
      setRemoteRobotState({ nickname: "a", status: "started", controlType: "teleop", controlledRobot: { nickname: "arm-a", id: "1" } });
      setRemoteRobotState({ nickname: "b", status: "none" });
    });
    await waitFor(() => expect(screen.getByTestId("remote-control-bar").textContent).toContain("arm-a"));
    act(() => setRemoteRobotState({ nickname: "a", status: "none" }));
    await waitFor(() => expect(screen.queryByTestId("remote-control-bar")).toBeNull());
  });

  it("gives the first robots a chip each and counts the rest in one", async () => {
    queryClient.clear();
    renderInApp(<RemoteControlBar />);
    act(() => {
      for (const n of [1, 2, 3, 4, 5]) setRemoteRobotState({ nickname: `r${n}`, status: "started", controlType: "teleop", controlledRobot: { nickname: `arm-${n}`, id: String(n) } });
    });
    await waitFor(() => expect(document.querySelector("[data-remote-more]")?.textContent).toBe("+2 more"));
    expect([...document.querySelectorAll("[data-remote-chips] button[title]")].map((chip) => chip.getAttribute("title"))).toEqual(["arm-1", "arm-2", "arm-3"]);
  });

  it("keeps the previous control type and robot when given null", () => {
    queryClient.clear();
    setRemoteRobotState({ nickname: "c", status: "started", controlType: "inference", controlledRobot: { id: "9" } });
    const next = setRemoteRobotState({ nickname: "c", status: "stopping", controlType: null, controlledRobot: null });
    expect(next).toEqual({ status: "stopping", controlType: "inference", controlledRobot: { id: "9" } });
  });
});

describe("desktop frame", () => {
  it.each([
    [{ upToDate: false, currentCommit: "a", latestCommit: "b" }, true],
    [{ upToDate: true }, false],
  ])("the update link for %j shows: %s", async (status, shown) => {
    installBridge({ check_lerobot_update: () => status, write_frontend_log: () => null });
    window.history.replaceState(null, "", "/desktop/");
    renderInApp(<DesktopSectionLayout>page</DesktopSectionLayout>);
    await waitFor(() => expect(queryClient.getQueryData(LEROBOT_UPDATE_STATUS_KEY)).toEqual(status));
    expect(screen.queryByText("Update Required") !== null).toBe(shown);
  });

  it("shows the setup page without top bar, side bar or remote-control bar", () => {
    installBridge({ write_frontend_log: () => null });
    window.history.replaceState(null, "", "/desktop/setup/");
    renderInApp(<DesktopSectionLayout>setup page</DesktopSectionLayout>);
    act(() => setRemoteRobotState({ nickname: "a", status: "started", controlledRobot: { nickname: "arm" } }));
    expect(screen.getByText("setup page")).toBeTruthy();
    expect(document.querySelector("nav")).toBeNull();
    expect(document.querySelector("header")).toBeNull();
    expect(screen.queryByTestId("remote-control-bar")).toBeNull();
  });

  it.each([
    ["/desktop/setup/", "/desktop/robot/"],
    ["/desktop/robot/", "/desktop/setup/"],
  ])("on %s a child that ends by itself clears its robot, with one subscription kept on the way to %s", async (start, next) => {
    const bridge = installBridge({ write_frontend_log: () => null });
    const listen = vi.spyOn(window.__QUORIN__!, "listen");
    const subscriptions = () => listen.mock.calls.filter(([event]) => event.endsWith("-process-shutdown")).map(([event]) => event);
    window.history.replaceState(null, "", start);
    renderInApp(<DesktopSectionLayout>page</DesktopSectionLayout>);
    await waitFor(() => expect(subscriptions().sort()).toEqual(["inference-process-shutdown", "teleop-process-shutdown"]));
    act(() => historyRouter.push(next));
    act(() => setRemoteRobotState({ nickname: "@arm", status: "started", controlType: "teleop", controlledRobot: { id: "1" } }));
    act(() => bridge.emit("teleop-process-shutdown", { nickname: "arm", message: "Teleop process died unexpectedly", exit_code: 1 }));
    expect(getRemoteRobotState("@arm").status).toBe("none");
    expect(subscriptions()).toHaveLength(2);
    expect(bridge.listenerCount("teleop-process-shutdown")).toBe(1);
  });
});
