import { describe, expect, it } from "vitest";
import { renderHook } from "@testing-library/react";
import { errorText, invoke, isInShell, listen } from "./bridge";
import { useCoreEvent } from "./useEvent";
import { installBridge } from "@/test/fakeBridge";

describe("command client", () => {
  it("passes the arguments object and resolves with the answer", async () => {
    const bridge = installBridge({ get_owned_robot_by_id: (args) => ({ id: args.id }) });
    await expect(invoke("get_owned_robot_by_id", { id: "7" })).resolves.toEqual({ id: "7" });
    expect(bridge.calls).toEqual([{ cmd: "get_owned_robot_by_id", args: { id: "7" } }]);
  });

  it("gives a command without parameters an empty object", async () => {
    const bridge = installBridge({ get_app_mode: () => true });
    await invoke("get_app_mode");
    expect(bridge.callsOf("get_app_mode")).toEqual([{}]);
  });

  it("rejects with the core's error text, which errorText shows unchanged", async () => {
    installBridge({
      setup_check: () => {
        throw "Failed to read setup status: permission denied";
      },
    });
    const failure = await invoke("setup_check").catch((e: unknown) => e);
    expect(failure).toBe("Failed to read setup status: permission denied");
    expect(errorText(failure)).toBe("Failed to read setup status: permission denied");
  });

  it("calls no command outside the program window", async () => {
    expect(isInShell()).toBe(false);
    await expect(invoke("get_app_mode")).rejects.toMatch(/only available inside the program window/);
  });
});

describe("errorText", () => {
  it.each([
    ["a plain text", "Database not initialized", "Database not initialized"],
    ["an error object", new Error("boom"), "boom"],
    ["an object with a message", { message: "from object" }, "from object"],
    ["another object", { code: 3 }, '{"code":3}'],
    ["an empty text", "", "Unknown error occurred"],
    ["nothing", undefined, "Unknown error occurred"],
  ])("%s", (_, error, expected) => {
    expect(errorText(error)).toBe(expected);
  });
});

describe("events", () => {
  it("hands each event to the handler until unlisten, and unlisten twice is harmless", async () => {
    const bridge = installBridge();
    const seen: unknown[] = [];
    const stop = await listen("teleop-log", (e) => seen.push(e.payload));
    bridge.emit("teleop-log", "one");
    stop();
    stop();
    bridge.emit("teleop-log", "two");
    expect(seen).toEqual(["one"]);
  });

  it("undoes a registration that completes after the component unmounted", async () => {
    const bridge = installBridge();
    const { unmount } = renderHook(() => useCoreEvent("robot-start-success", () => {}));
    unmount();
    await Promise.resolve();
    await Promise.resolve();
    expect(bridge.listenerCount("robot-start-success")).toBe(0);
  });

  it("keeps the handler while mounted and removes it on unmount", async () => {
    const bridge = installBridge();
    const seen: unknown[] = [];
    const { unmount } = renderHook(() => useCoreEvent("kiosk-host-log", (e) => seen.push(e.payload)));
    await Promise.resolve();
    await Promise.resolve();
    bridge.emit("kiosk-host-log", "line");
    unmount();
    bridge.emit("kiosk-host-log", "after");
    expect(seen).toEqual(["line"]);
    expect(bridge.listenerCount("kiosk-host-log")).toBe(0);
  });
});
