import { beforeEach, describe, expect, it, vi } from "vitest";
import { forwardLogLine, formatLogMessage, formatLogValue, initFrontendLogger, resetFrontendLoggerForTests } from "./logger";
import { installBridge } from "@/test/fakeBridge";

const circular: Record<string, unknown> = {};
circular.self = circular;

describe("formatting", () => {
  it.each([
    ["a text and an object", ["a", { b: 1 }], 'a {"b":1}'],
    ["numbers and null", [1, null, true], "1 null true"],
    ["undefined and a function", ["x", undefined, () => 1], "x  "],
    ["a value JSON cannot write", [circular], "[object Object]"],
    ["nothing", [], ""],
    ["an empty text", [""], ""],
  ])("%s", (_, values, expected) => {
    expect(formatLogMessage(values)).toBe(expected);
  });

  it("writes an error's name and message, then its stack on the following lines", () => {
    const error = new TypeError("bad input");
    error.stack = "TypeError: bad input\n    at f (page.js:1:2)";
    expect(formatLogValue(error)).toBe("TypeError: bad input\nTypeError: bad input\n    at f (page.js:1:2)");
  });

  it.each([
    [3999, 3999],
    [4000, 4000],
    [4001, 4003],
  ])("a joined text of %i characters is sent as %i", (length, sent) => {
    const message = formatLogMessage(["x".repeat(length)]);
    expect(message.length).toBe(sent);
    if (length > 4000) expect(message.endsWith("...")).toBe(true);
  });
});

describe("forwarding", () => {
  it("sends one write_frontend_log per line and nothing for an empty one", () => {
    const bridge = installBridge({ write_frontend_log: () => null });
    forwardLogLine("warn", ["low battery", { percent: 9 }]);
    forwardLogLine("log", []);
    forwardLogLine("log", [""]);
    expect(bridge.callsOf("write_frontend_log")).toEqual([{ level: "warn", message: 'low battery {"percent":9}' }]);
  });

  it("drops a failed write silently", async () => {
    installBridge({
      write_frontend_log: () => {
        throw "disk full";
      },
    });
    const error = vi.spyOn(console, "error");
    forwardLogLine("info", ["hello"]);
    await new Promise((r) => setTimeout(r, 0));
    expect(error).not.toHaveBeenCalled();
  });

  it("does nothing outside the program window", () => {
    expect(() => forwardLogLine("error", ["x"])).not.toThrow();
  });
});

describe("initFrontendLogger", () => {
  beforeEach(() => {
    resetFrontendLoggerForTests();
  });

  it("wraps the console once, calling the console's own method first", () => {
    const bridge = installBridge({ write_frontend_log: () => null });
    const own = vi.fn();
    console.info = own;
    initFrontendLogger();
    initFrontendLogger();
    console.info("started", 2);
    expect(own).toHaveBeenCalledWith("started", 2);
    expect(bridge.callsOf("write_frontend_log")).toEqual([{ level: "info", message: "started 2" }]);
  });

  it("forwards uncaught errors and unhandled rejections", () => {
    const bridge = installBridge({ write_frontend_log: () => null });
    initFrontendLogger();
    window.dispatchEvent(
      new ErrorEvent("error", { message: "boom", filename: "app.js", lineno: 3, colno: 9, error: new Error("boom") }),
    );
    const rejection = new Event("unhandledrejection") as Event & { reason: unknown };
    rejection.reason = "Failed to start teleop: busy";
    window.dispatchEvent(rejection);
    expect(bridge.callsOf("write_frontend_log")).toEqual([
      { level: "error", message: "window.error boom app.js:3:9 Error: boom" },
      { level: "error", message: "unhandledrejection Failed to start teleop: busy" },
    ]);
  });

  it("outside the program window it installs nothing, also on a later call inside", () => {
    const own = vi.fn();
    console.warn = own;
    initFrontendLogger();
    const bridge = installBridge({ write_frontend_log: () => null });
    initFrontendLogger();
    console.warn("later");
    expect(bridge.callsOf("write_frontend_log")).toEqual([]);
    expect(console.warn).toBe(own);
  });
});
