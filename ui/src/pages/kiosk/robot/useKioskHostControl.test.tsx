import type { ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, renderHook, screen } from "@testing-library/react";
import { ToastContainer } from "react-toastify";
import { installBridge } from "@/test/fakeBridge";
import { renderInApp } from "@/test/render";
import { RobotStatusProvider } from "@/shell/RobotStatusProvider";
import type { HostEventPayload } from "@/lib/events";
import { forgetRunMoments, START_HOLD_MS } from "@/components/RunControl";
import type { Calibration } from "@/lib/records";
import { START_HOLD_OFF_MS } from "./hostControl";
import { kioskHostEvents } from "./kioskHostEvents";
import { KioskRobotControlPanel, type HostControl } from "./KioskRobotControlPanel";
import { CALIBRATE_AFTER_STOP, KioskRobotView } from "./KioskRobotView";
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

// The host's log lines, given by the test.
function catchHostLines(): (line: string) => void {
  const handlers: ((line: string) => void)[] = [];
  vi.spyOn(kioskHostEvents, "listenHostLog").mockImplementation((handler) => {
    handlers.push(handler);
    return () => handlers.splice(handlers.indexOf(handler), 1);
  });
  return (line) => handlers.forEach((deliver) => deliver(line));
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

// The control on a page of its own whose core answers the start and stop as the test says, and no
// poll; the page's clock is far past any hold.
function showWithCore(start: () => unknown, stop: () => unknown) {
  forgetRunMoments();
  vi.spyOn(performance, "now").mockReturnValue(1e9);
  const bridge = installBridge({
    is_kiosk_host_active: () => new Promise(() => {}),
    start_kiosk_host: start,
    stop_kiosk_host: stop,
    get_command_logs_paginated: () => ({ data: [], has_next: false }),
  });
  renderInApp(
    <RobotStatusProvider>
      <KioskControl />
    </RobotStatusProvider>,
    { kiosk: true },
  );
  return bridge;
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
  // A start error line asks the core to stop the host; a Stop pressed meanwhile (on the pending
  // start still drawn) is taken, and when that stop fails it goes to the core: the page never
  // shows Start for a host that may run.
  it("sends the Stop pressed while the stop after a start error is in flight once that stop fails, and shows the host running", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const hostLine = catchHostLines();
    const stops: ReturnType<typeof held<string>>[] = [];
    const bridge = showWithCore(
      () => "Robot starting for nickname: kestrova",
      () => {
        stops.push(held<string>());
        return stops[stops.length - 1].promise.then((answer) => Promise.reject(answer));
      },
    );
    const button = () => screen.getByTestId("host-button");
    await act(async () => void fireEvent.click(button(), { detail: 0 }));
    act(() => {
      hostLine("[[kestrova] HOST-ERR] connect timed out");
      expect(button().textContent).toContain("Starting...");
      fireEvent.click(button(), { detail: 0 });
    });
    expect(bridge.callsOf("stop_kiosk_host")).toHaveLength(1);
    expect(button().textContent).toContain("Stopping...");
    // The stop after the error fails: the Stop pressed meanwhile goes, and the face stays.
    await act(async () => stops[0].give("busy"));
    expect(bridge.callsOf("stop_kiosk_host")).toHaveLength(2);
    expect(button().textContent).toContain("Stopping...");
    // That one fails too: the host may run, and the page offers its Stop.
    await act(async () => stops[1].give("busy"));
    expect(button().textContent).toContain("Stop Robot");
    expect(screen.getByTestId("host-badge").textContent).toBe("Running");
  });

  // The host's ready line may come before the start's call answers: the control then still waits
  // for its start, and says so, not "Stopping...".
  it("says Starting... while its start has not answered, though the host's ready line came", async () => {
    const hostLine = catchHostLines();
    const start = held<string>();
    showWithCore(
      () => start.promise,
      () => "Robot stopping for nickname: kestrova",
    );
    const button = () => screen.getByTestId("host-button");
    await act(async () => void fireEvent.click(button(), { detail: 0 }));
    act(() => hostLine("[[kestrova] HOST] Waiting for commands on port 5555"));
    expect(button().textContent).toContain("Starting...");
    await act(async () => start.give("Robot starting for nickname: kestrova"));
    expect(button().textContent).toContain("Stop Robot");
  });
});

describe("the kiosk robot view", () => {
  const motor = { id: 1, drive_mode: 0, homing_offset: 0, range_min: 10, range_max: 20 };
  const CALIBRATED: Calibration = { shoulder_pan: motor };
  const idle: HostControl = { isRobotStarted: false, isStarting: false, isStopping: false, handleStartRobot: () => {}, handleStopRobot: () => {} };
  const render = (control: HostControl, calibration: Calibration | null = CALIBRATED) => {
    installBridge({ get_command_logs_paginated: () => ({ data: [], has_next: false }) });
    return renderInApp(<KioskRobotView nickname="kestrova" robotType="kestrova" calibration={calibration} control={control} />, { kiosk: true });
  };
  const toggle = () => screen.getByTestId("view-toggle") as HTMLButtonElement;

  // The only Stop of the page stays on it while the host starts, runs or stops.
  it.each<[string, Partial<HostControl>]>([
    ["starting", { isStarting: true }],
    ["running", { isRobotStarted: true }],
    ["stopping", { isRobotStarted: true, isStopping: true }],
  ])("keeps the control on the page while the host is %s, and says why the calibration waits", (_state, host) => {
    const view = render({ ...idle, ...host });
    expect(toggle().disabled).toBe(true);
    expect(toggle().title).toBe(CALIBRATE_AFTER_STOP);
    expect(screen.getByTestId("view-toggle-why").textContent).toBe(CALIBRATE_AFTER_STOP);
    fireEvent.click(toggle());
    expect(screen.queryByTestId("host-button")).not.toBeNull();
    // The calibration goes while the host runs: its view shows, below the control.
    view.rerender(<KioskRobotView nickname="kestrova" robotType="kestrova" calibration={null} control={{ ...idle, ...host }} />);
    expect(screen.queryByTestId("host-button")).not.toBeNull();
    expect(screen.getByText("No calibration file found for the selected robot yet.")).toBeTruthy();
    // Once the host has stopped, the calibration alone.
    view.rerender(<KioskRobotView nickname="kestrova" robotType="kestrova" calibration={null} control={idle} />);
    expect(screen.queryByTestId("host-button")).toBeNull();
  });

  it("opens the calibration from the control of a stopped host, and shows the control above it when a host starts meanwhile", () => {
    const view = render(idle);
    expect(toggle().disabled).toBe(false);
    expect(screen.queryByTestId("view-toggle-why")).toBeNull();
    fireEvent.click(toggle());
    expect(screen.queryByTestId("host-button")).toBeNull();
    expect(toggle().textContent).toBe("Back to Control");
    view.rerender(<KioskRobotView nickname="kestrova" robotType="kestrova" calibration={CALIBRATED} control={{ ...idle, isStarting: true }} />);
    expect(screen.getByTestId("host-button").textContent).toContain("Starting...");
    expect(screen.getByText("Calibration Configuration")).toBeTruthy();
    fireEvent.click(toggle());
    expect(screen.queryByText("Calibration Configuration")).toBeNull();
    expect(screen.queryByTestId("host-button")).not.toBeNull();
  });
});
