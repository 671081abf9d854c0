import { afterEach, describe, expect, it, vi } from "vitest";
import { act, renderHook } from "@testing-library/react";
import { installBridge } from "@/test/fakeBridge";
import { RobotStatusProvider } from "@/shell/RobotStatusProvider";
import { START_HOLD_OFF_MS } from "./hostControl";
import { HOST_POLL_MS, useKioskHostControl } from "./useKioskHostControl";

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
    let active = false;
    const bridge = installBridge({
      is_kiosk_host_active: () => active,
      start_kiosk_host: () => {
        active = true;
        return "Robot starting for nickname: kestrova";
      },
      stop_kiosk_host: () => {
        active = false;
        return "Robot stopping for nickname: kestrova";
      },
    });
    const { result } = renderHook(() => useKioskHostControl("kestrova"), { wrapper: RobotStatusProvider });
    await act(async () => void (await result.current.handleStartRobot()));
    expect(result.current.isStarting).toBe(true);

    // The poll that follows the Stop finds no host: the page marks it stopped.
    await act(async () => result.current.handleStopRobot());
    expect(result.current.isRobotStarted).toBe(false);
    expect(result.current.isStopping).toBe(false);

    pageClock += START_HOLD_OFF_MS - 1;
    await act(async () => void (await result.current.handleStartRobot()));
    expect(bridge.callsOf("start_kiosk_host")).toHaveLength(1);
    pageClock += 1;
    await act(async () => void (await result.current.handleStartRobot()));
    expect(bridge.callsOf("start_kiosk_host")).toHaveLength(2);
    expect(result.current.isStarting).toBe(true);
  });
});
