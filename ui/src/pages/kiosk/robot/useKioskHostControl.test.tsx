import { afterEach, describe, expect, it, vi } from "vitest";
import { act, renderHook } from "@testing-library/react";
import { installBridge } from "@/test/fakeBridge";
import { RobotStatusProvider } from "@/shell/RobotStatusProvider";
import { HOST_POLL_MS, useKioskHostControl } from "./useKioskHostControl";

// An answer of the core that the test gives when it chooses.
function held<T>() {
  let give: (value: T) => void = () => {};
  const promise = new Promise<T>((resolve) => (give = resolve));
  return { promise, give };
}

describe("the kiosk robot page's host control", () => {
  afterEach(() => void vi.useRealTimers());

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
});
