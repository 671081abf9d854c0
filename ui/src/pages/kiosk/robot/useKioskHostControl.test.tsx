import type { ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, renderHook, screen } from "@testing-library/react";
import { ToastContainer } from "react-toastify";
import { installBridge } from "@/test/fakeBridge";
import { renderInApp } from "@/test/render";
import { RobotStatusProvider } from "@/shell/RobotStatusProvider";
import type { HostEventPayload } from "@/lib/events";
import { START_HOLD_MS } from "@/components/RunControl";
import { START_HOLD_OFF_MS } from "./hostControl";
import { kioskHostEvents } from "./kioskHostEvents";
import { KioskRobotControlPanel } from "./KioskRobotControlPanel";
import { HOST_POLL_MS, useKioskHostControl } from "./useKioskHostControl";

const WITH_TOASTS = ({ children }: { children: ReactNode }) => (
  <RobotStatusProvider>
    {children}
    <ToastContainer />
  </RobotStatusProvider>
);

// The core's stop events for the host, given by the test.
function catchStopEvents(): ((payload: HostEventPayload) => void)[] {
  const handlers: ((payload: HostEventPayload) => void)[] = [];
  vi.spyOn(kioskHostEvents, "listenStopRobot").mockImplementation((handler) => {
    handlers.push(handler);
    return () => handlers.splice(handlers.indexOf(handler), 1);
  });
  return handlers;
}

// A core whose host runs from its start until its stop (running at first, or not).
function hostBridge(running: boolean) {
  let active = running;
  return installBridge({
    is_kiosk_host_active: () => active,
    start_kiosk_host: () => {
      active = true;
      return "Robot starting for nickname: kestrova";
    },
    stop_kiosk_host: () => {
      active = false;
      return "Robot stopping for nickname: kestrova";
    },
    get_command_logs_paginated: () => ({ data: [], has_next: false }),
  });
}

function KioskControl() {
  return <KioskRobotControlPanel nickname="kestrova" control={useKioskHostControl("kestrova")} />;
}

// An answer of the core that the test gives when it chooses.
function held<T>() {
  let give: (value: T) => void = () => {};
  const promise = new Promise<T>((resolve) => (give = resolve));
  return { promise, give };
}

describe("the kiosk robot page's host control", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("takes no host from a poll asked before the start's host ran, and a poll asked after it ends the start", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const polls: ReturnType<typeof held<boolean>>[] = [];
    const start = held<boolean>();
    installBridge({
      is_kiosk_host_active: () => {
        polls.push(held<boolean>());
        return polls[polls.length - 1].promise;
      },
      start_kiosk_host: () => start.promise,
    });
    const { result } = renderHook(() => useKioskHostControl("kestrova"), { wrapper: RobotStatusProvider });
    expect(polls).toHaveLength(1);

    act(() => void result.current.handleStartRobot());
    expect(result.current.isStarting).toBe(true);
    // Asked before the Start.
    await act(async () => polls[0].give(false));
    expect(result.current.isStarting).toBe(true);

    // Asked while the start had not answered.
    act(() => void vi.advanceTimersByTime(HOST_POLL_MS));
    expect(polls).toHaveLength(2);
    await act(async () => start.give(true));
    await act(async () => polls[1].give(false));
    expect(result.current.isStarting).toBe(true);

    // Asked after: no host means the start has ended.
    act(() => void vi.advanceTimersByTime(HOST_POLL_MS));
    expect(polls).toHaveLength(3);
    await act(async () => polls[2].give(false));
    expect(result.current.isStarting).toBe(false);
    expect(result.current.isRobotStarted).toBe(false);
  });

  // The run control holds a Start after a Stop on the page's clock; the host's own hold-off reads
  // the same clock, so a Start pressed once that clock has passed it starts the host, however
  // little time the machine's clock saw go by (a busy machine's page, a test's held clock).
  it("starts the host once the page's clock has passed the hold-off after a stop", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    let pageClock = 1_000;
    vi.spyOn(performance, "now").mockImplementation(() => pageClock);
    vi.spyOn(Date, "now").mockReturnValue(5_000_000);
    const bridge = hostBridge(false);
    const { result } = renderHook(() => useKioskHostControl("kestrova"), { wrapper: WITH_TOASTS });
    await act(async () => void (await result.current.handleStartRobot()));
    expect(result.current.isStarting).toBe(true);

    // The poll that follows the Stop finds no host: the page marks it stopped.
    await act(async () => result.current.handleStopRobot());
    expect(result.current.isRobotStarted).toBe(false);
    expect(result.current.isStopping).toBe(false);

    pageClock += START_HOLD_OFF_MS - 1;
    await act(async () => void (await result.current.handleStartRobot()));
    expect(bridge.callsOf("start_kiosk_host")).toHaveLength(1);
    // A Start that is not sent says why.
    expect(await screen.findByText("Not started: the robot host stopped a moment ago. Press Start Robot again.")).toBeTruthy();
    pageClock += 1;
    await act(async () => void (await result.current.handleStartRobot()));
    expect(bridge.callsOf("start_kiosk_host")).toHaveLength(2);
    expect(result.current.isStarting).toBe(true);
  });

  // The poll after a Stop sees the host gone first, and the core's stop event comes later: the
  // event starts no new hold-off, so a Start that the control takes once its own hold after the
  // Stop has passed is sent. The page's clock stands still between the steps the test makes.
  it("sends a Start taken once the control's hold passed, though the stop's event came after a poll saw the host gone", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    let pageClock = 1_000;
    vi.spyOn(performance, "now").mockImplementation(() => pageClock);
    const stopEvents = catchStopEvents();
    const bridge = hostBridge(true);
    renderInApp(
      <RobotStatusProvider>
        <KioskControl />
      </RobotStatusProvider>,
      { kiosk: true },
    );
    const button = () => screen.getByTestId("host-button");
    const click = () => {
      fireEvent.pointerDown(button());
      fireEvent.click(button(), { detail: 1 });
    };
    expect(await screen.findByText("Stop Robot")).toBeTruthy();

    await act(async () => click());
    // The poll that follows the Stop finds no host.
    expect(await screen.findByText("Start Robot")).toBeTruthy();
    expect(bridge.callsOf("stop_kiosk_host")).toHaveLength(1);

    pageClock += START_HOLD_OFF_MS / 2;
    act(() => stopEvents.forEach((deliver) => deliver({ nickname: "kestrova", message: "stopped" })));
    pageClock += START_HOLD_MS - START_HOLD_OFF_MS / 2;
    await act(async () => click());
    expect(bridge.callsOf("start_kiosk_host")).toHaveLength(1);
    expect(button().textContent).toContain("Starting...");
  });
});
