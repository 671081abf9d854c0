import { describe, expect, it } from "vitest";
import { classifyHostLog } from "./hostLogClassifier";
import { hostStep, initialHostFlags, START_HOLD_OFF_MS, type HostFlags, type HostInput } from "./hostControl";
import { pageCalibration, hasCalibration } from "./calibration";
import { filterLogs } from "./KioskHostLogPanel";
import { robotIdentity } from "./KioskRobotPage";
import type { CalibrationAnswer } from "@/lib/records";

const ARMS = "Arms not connected. Check USB/data cables and arm power.";
const NETWORK = "Robot network unavailable. Confirm Wi-Fi/Ethernet and robot IP.";
const PERMISSION = "Permission blocked. Restart app with required system permissions.";
const CALIBRATION = "Calibration missing or invalid. Re-run calibration before starting.";
const INTERNAL = "Robot start failed with an internal error. Check robot service health.";
const READY = "Robot started successfully.";

describe("host log classifier", () => {
  it.each([
    ["[[kestrova] HOST] Waiting for commands on port 5555", READY],
    ["[[kestrova] HOST-ERR] serial port read timed out", ARMS],
    ["[[kestrova] HOST-ERR] SERIAL PORT READ TIMED OUT", ARMS],
    ["[[kestrova] HOST-ERR] Port not found: /dev/ttyACM0", ARMS],
    ["[[kestrova] HOST-ERR] could not open /dev/ttyACM0", ARMS],
    ["[[kestrova] HOST-ERR] USB device disconnected", ARMS],
    // A healthy host naming its devices is no failure.
    ["[[kestrova] HOST] Connecting arms on /dev/ttyACM0 and /dev/ttyACM1", null],
    ["[[kestrova] HOST] usb camera opened", null],
    ["[[kestrova] HOST-ERR] connect timed out", NETWORK],
    ["[[kestrova] HOST-ERR] Connection refused", NETWORK],
    ["[[kestrova] HOST-ERR] OSError: Network is unreachable", NETWORK],
    ["[[kestrova] HOST-ERR] open: Permission denied", PERMISSION],
    ["[[kestrova] HOST-ERR] Access denied", PERMISSION],
    ["[[kestrova] HOST-ERR] calibration file missing", CALIBRATION],
    ["[[kestrova] HOST-ERR] error: calibration invalid", CALIBRATION],
    ["[[kestrova] HOST] calibration loaded", null],
    ["[[kestrova] HOST-ERR] Traceback (most recent call last):", INTERNAL],
    ["[[kestrova] HOST-ERR] RuntimeError: boom", INTERNAL],
    ["[[kestrova] HOST] all good", null],
  ])("%s gives %s", (line, message) => {
    expect(classifyHostLog(line)?.message ?? null).toBe(message);
  });
});

function run(inputs: HostInput[], start: HostFlags = initialHostFlags()) {
  let flags = start;
  const effects = [];
  for (const input of inputs) {
    const step = hostStep(flags, input);
    flags = step.flags;
    effects.push(...step.effects);
  }
  return { flags, effects };
}

const shown = (f: HostFlags) => (f.isStopping ? "stopping" : f.isStarting ? "starting" : f.isRobotStarted ? "started" : "stopped");
const calls = (effects: ReturnType<typeof run>["effects"]) =>
  effects.flatMap((e) => (e.kind === "call" ? [e.command] : []));
const toasts = (effects: ReturnType<typeof run>["effects"]) =>
  effects.flatMap((e) => (e.kind === "toast" ? [e.text] : []));

const NICK = "kestrova";
const line = (text: string): HostInput => ({ kind: "log", line: `[[${NICK}] HOST] ${text}`, nickname: NICK });
const press: HostInput = { kind: "start-pressed", now: 10_000 };

describe("host state machine", () => {
  it.each<[string, HostInput[], string, string[], string[]]>([
    ["Start then the ready line", [press, { kind: "start-event" }, line("waiting for commands")], "started", ["start"],
      ["Robot is starting...", READY]],
    ["a rejected start", [press, { kind: "start-rejected", error: "x" }], "stopped", ["start"],
      ["Robot is starting...", "Failed to start robot. Check connection and try again."]],
    ["an error line during a start stops the host once", [press, line("Traceback"), line("Traceback")], "stopping",
      ["start", "auto-stop"], ["Robot is starting...", INTERNAL]],
    ["the auto-stop settling clears stopping", [press, line("Traceback"), { kind: "auto-stop-settled" }], "stopped",
      ["start", "auto-stop"], ["Robot is starting...", INTERNAL]],
    ["an error line with no start under way changes nothing", [line("RuntimeError: x")], "stopped", [], [INTERNAL]],
    ["a device line does not stop a starting host", [press, line("opening /dev/ttyACM0")], "starting", ["start"],
      ["Robot is starting..."]],
    ["a host found running without a start of this page is started", [{ kind: "poll", active: true, now: 0 }], "started", [], []],
    ["a host found running during a start waits for its ready line", [press, { kind: "poll", active: true, now: 0 }], "starting",
      ["start"], ["Robot is starting..."]],
    ["a poll that finds no host ends a start", [press, { kind: "poll", active: false, now: 0 }], "stopped", ["start"],
      ["Robot is starting..."]],
    ["no host, said by a poll asked before the Start, leaves the start under way",
      [press, { kind: "poll", active: false, now: 0, asked: { startsAnswered: 0, ends: 0 } }], "starting", ["start"], ["Robot is starting..."]],
    ["no host, said by a poll asked while the start had not answered, leaves it under way",
      [press, { kind: "start-answered" }, { kind: "poll", active: false, now: 0, asked: { startsAnswered: 0, ends: 0 } }], "starting", ["start"],
      ["Robot is starting..."]],
    ["no host, said by a poll asked after the start answered, ends it",
      [press, { kind: "start-answered" }, { kind: "poll", active: false, now: 0, asked: { startsAnswered: 1, ends: 0 } }], "stopped", ["start"],
      ["Robot is starting..."]],
    ["no host, said by a poll asked after the start and its event answered, ends it",
      [press, { kind: "start-event" }, { kind: "start-answered" }, { kind: "poll", active: false, now: 0, asked: { startsAnswered: 2, ends: 0 } }],
      "stopped", ["start"], ["Robot is starting..."]],
    ["no host, said by a poll asked before a start elsewhere, leaves that start under way",
      [{ kind: "start-event" }, { kind: "poll", active: false, now: 0, asked: { startsAnswered: 0, ends: 0 } }], "starting", [], []],
    ["no host, said by a poll asked after a start elsewhere, ends it",
      [{ kind: "start-event" }, { kind: "poll", active: false, now: 0, asked: { startsAnswered: 1, ends: 0 } }], "stopped", [], []],
    ["no host, said by a poll asked before the ready line's start, leaves the host started",
      [press, { kind: "start-event" }, { kind: "start-answered" }, line("waiting for commands"), { kind: "poll", active: false, now: 0, asked: { startsAnswered: 0, ends: 0 } }],
      "started", ["start"], ["Robot is starting...", READY]],
    ["a rejected poll asked before the Start leaves the start under way",
      [press, { kind: "poll-rejected", asked: { startsAnswered: 0, ends: 0 } }], "starting", ["start"], ["Robot is starting..."]],
    ["a host, said by a poll asked before its stop event, stays stopped",
      [{ kind: "poll", active: true, now: 0 }, { kind: "stop-pressed" }, { kind: "stop-event", now: 0 }, { kind: "poll", active: true, now: 0, asked: { startsAnswered: 0, ends: 0 } }],
      "stopped", ["stop"], ["Robot stopped successfully"]],
    ["a host, said by a poll asked before another poll ended its stop, stays stopped",
      [{ kind: "poll", active: true, now: 0 }, { kind: "stop-pressed" }, { kind: "poll", active: false, now: 0, asked: { startsAnswered: 0, ends: 0 } },
        { kind: "poll", active: true, now: 0, asked: { startsAnswered: 0, ends: 0 } }],
      "stopped", ["stop"], []],
    ["a host, said by a poll asked after its stop, is started",
      [{ kind: "stop-event", now: 0 }, { kind: "poll", active: true, now: 0, asked: { startsAnswered: 0, ends: 1 } }], "started", [],
      ["Robot stopped successfully"]],
    ["Stop then the stop event", [{ kind: "poll", active: true, now: 0 }, { kind: "stop-pressed" }, { kind: "stop-event", now: 0 }],
      "stopped", ["stop"], ["Robot stopped successfully"]],
    ["Stop then a stop-error event without text", [{ kind: "poll", active: true, now: 0 }, { kind: "stop-pressed" }, { kind: "stop-error-event" }],
      "started", ["stop"], ["Failed to stop robot."]],
    ["the stop-error event's own text", [{ kind: "stop-error-event", error: "No kiosk host process found" }], "stopped", [],
      ["No kiosk host process found"]],
    ["a rejected stop", [{ kind: "poll", active: true, now: 0 }, { kind: "stop-pressed" }, { kind: "stop-rejected", error: "x" }],
      "started", ["stop"], ["Failed to stop robot."]],
    ["a stop completed by the poll", [{ kind: "poll", active: true, now: 0 }, { kind: "stop-pressed" }, { kind: "poll", active: false, now: 0 }],
      "stopped", ["stop"], []],
    ["a rejected poll while a stop is pending keeps stopping", [{ kind: "poll", active: true, now: 0 }, { kind: "stop-pressed" }, { kind: "poll-rejected" }],
      "stopping", ["stop"], []],
    ["a rejected poll leaves a start under way", [press, { kind: "poll-rejected" }], "starting", ["start"], ["Robot is starting..."]],
    ["Start while stopping is not sent, and says why", [{ kind: "poll", active: true, now: 0 }, { kind: "stop-pressed" }, press], "stopping", ["stop"],
      ["Not started: the robot host is still stopping. Press Start Robot again once it has stopped."]],
    // A Stop during a start is taken; the host that then starts is the one it ends.
    ["Stop during a start", [press, { kind: "stop-pressed" }], "stopping", ["start", "stop"], ["Robot is starting..."]],
    ["Stop during a start, then the host's start and ready line", [press, { kind: "stop-pressed" }, { kind: "start-event" }, line("waiting for commands"), { kind: "stop-event", now: 0 }],
      "stopped", ["start", "stop"], ["Robot is starting...", READY, "Robot stopped successfully"]],
    ["Stop during a start made elsewhere", [{ kind: "start-event" }, { kind: "stop-pressed" }], "stopping", ["stop"], []],
  ])("%s", (_name, inputs, state, expectedCalls, expectedToasts) => {
    const { flags, effects } = run(inputs);
    expect(shown(flags)).toBe(state);
    expect(calls(effects)).toEqual(expectedCalls);
    expect(toasts(effects)).toEqual(expectedToasts);
  });

  // A host that may still run (a start was sent or seen, and no end since) is shown running when
  // a stop fails or the core does not answer: only the core's "not active" or a stop event shows
  // it stopped, and a Stop pressed during the stop a start's error asked for is sent if that fails.
  const failLine = line("Traceback");
  const failedStart: HostInput[] = [press, { kind: "start-answered" }, { kind: "start-event" }, failLine];
  it.each<[string, HostInput[], string, string[], string[], HostFlags?]>([
    ["a Stop during the start whose stop the core refuses",
      [press, { kind: "stop-pressed" }, { kind: "start-answered" }, { kind: "start-event" }, { kind: "stop-error-event", error: "busy" }],
      "started", ["start", "stop"], ["Robot is starting...", "busy"]],
    ["a Stop during the start whose call is refused", [press, { kind: "stop-pressed" }, { kind: "stop-rejected", error: "x" }],
      "started", ["start", "stop"], ["Robot is starting...", "Failed to stop robot."]],
    ["a Stop during a start elsewhere whose stop the core refuses", [{ kind: "start-event" }, { kind: "stop-pressed" }, { kind: "stop-error-event" }],
      "started", ["stop"], ["Failed to stop robot."]],
    ["a Stop during a start the core refused, whose stop fails",
      [press, { kind: "stop-pressed" }, { kind: "start-rejected", error: "x" }, { kind: "stop-rejected", error: "x" }], "stopped", ["start", "stop"],
      ["Robot is starting...", "Failed to start robot. Check connection and try again.", "Failed to stop robot."]],
    ["a stop elsewhere refused while this page's start waits for its ready line", [press, { kind: "stop-error-event" }], "starting",
      ["start"], ["Robot is starting...", "Failed to stop robot."]],
    ["a stop refused after its host's end was seen", [{ kind: "poll", active: true, now: 0 }, { kind: "stop-pressed" }, { kind: "stop-event", now: 0 },
      { kind: "stop-rejected", error: "x" }], "stopped", ["stop"], ["Robot stopped successfully", "Failed to stop robot."]],
    ["a rejected poll of a running host", [{ kind: "poll-rejected" }], "started", [], [], initialHostFlags(true)],
    ["a rejected poll after the ready line", [press, line("waiting for commands"), { kind: "poll-rejected" }], "started", ["start"],
      ["Robot is starting...", READY]],
    ["an auto-stop that fails, then polls that see the host", [...failedStart, { kind: "auto-stop-rejected", error: "busy" },
      { kind: "auto-stop-settled" }, { kind: "poll", active: true, now: 0 }], "started", ["start", "auto-stop"],
      ["Robot is starting...", INTERNAL, "Failed to stop robot."]],
    ["an auto-stop that fails, then a poll that finds no host", [...failedStart, { kind: "auto-stop-rejected", error: "busy" },
      { kind: "auto-stop-settled" }, { kind: "poll", active: false, now: 0 }], "stopped", ["start", "auto-stop"],
      ["Robot is starting...", INTERNAL, "Failed to stop robot."]],
    ["a host that a poll sees after an auto-stop that answered", [...failedStart, { kind: "auto-stop-settled" }, { kind: "poll", active: true, now: 0 }],
      "started", ["start", "auto-stop"], ["Robot is starting...", INTERNAL]],
    ["a Stop during an auto-stop that fails is sent", [...failedStart, { kind: "stop-pressed" }, { kind: "auto-stop-rejected", error: "busy" },
      { kind: "auto-stop-settled" }], "stopping", ["start", "auto-stop", "stop"], ["Robot is starting...", INTERNAL]],
    ["a Stop during an auto-stop the core says it could not do is sent", [...failedStart, { kind: "stop-pressed" },
      { kind: "stop-error-event", error: "busy" }, { kind: "auto-stop-rejected", error: "busy" }, { kind: "auto-stop-settled" }],
      "stopping", ["start", "auto-stop", "stop"], ["Robot is starting...", INTERNAL, "busy"]],
    ["that Stop, refused in turn, leaves the host shown running", [...failedStart, { kind: "stop-pressed" },
      { kind: "auto-stop-rejected", error: "busy" }, { kind: "auto-stop-settled" }, { kind: "stop-rejected", error: "busy" }],
      "started", ["start", "auto-stop", "stop"], ["Robot is starting...", INTERNAL, "Failed to stop robot."]],
    ["a Stop during an auto-stop that ends the host goes no further", [...failedStart, { kind: "stop-pressed" }, { kind: "stop-event", now: 0 },
      { kind: "auto-stop-settled" }], "stopped", ["start", "auto-stop"], ["Robot is starting...", INTERNAL, "Robot stopped successfully"]],
    ["a Stop during an auto-stop whose host's end was seen before it failed goes no further", [...failedStart, { kind: "stop-pressed" },
      { kind: "stop-event", now: 0 }, { kind: "auto-stop-rejected", error: "x" }, { kind: "auto-stop-settled" }], "stopped", ["start", "auto-stop"],
      ["Robot is starting...", INTERNAL, "Robot stopped successfully"]],
  ])("%s", (_name, inputs, state, expectedCalls, expectedToasts, from) => {
    const { flags, effects } = run(inputs, from);
    expect(shown(flags)).toBe(state);
    expect(calls(effects)).toEqual(expectedCalls);
    expect(toasts(effects)).toEqual(expectedToasts);
  });

  // A page that shows the host running sends no Start, whatever asks for one.
  it("sends no Start for a host shown running after a failed auto-stop", () => {
    const { flags } = run([...failedStart, { kind: "auto-stop-rejected", error: "busy" }, { kind: "auto-stop-settled" }]);
    const { effects } = run([{ kind: "start-pressed", now: 1_000_000 }], flags);
    expect(calls(effects)).toEqual([]);
    expect(toasts(effects)).toEqual(["Not started again: the robot host is already running."]);
  });

  // A Start within the hold-off after a stop is not sent, and the page says why; the hold-off
  // counts from the first end seen, however many words of that end come after it.
  const running: HostInput = { kind: "poll", active: true, now: 0 };
  const HELD = "Not started: the robot host stopped a moment ago. Press Start Robot again.";
  it.each<[string, HostInput[], number, string[], string[]]>([
    ["just within the hold-off after a stop event", [running, { kind: "stop-event", now: 1000 }], START_HOLD_OFF_MS - 1, [], [HELD]],
    ["once the hold-off after a stop event passed", [running, { kind: "stop-event", now: 1000 }], START_HOLD_OFF_MS, ["start"], ["Robot is starting..."]],
    ["just within the hold-off after a poll ended the stop", [running, { kind: "stop-pressed" }, { kind: "poll", active: false, now: 1000 }], START_HOLD_OFF_MS - 1, [], [HELD]],
    ["once the hold-off after a poll ended the stop passed, its stop event later",
      [running, { kind: "stop-pressed" }, { kind: "poll", active: false, now: 1000 }, { kind: "stop-event", now: 1000 + START_HOLD_OFF_MS - 1 }],
      START_HOLD_OFF_MS, ["start"], ["Robot is starting..."]],
    ["the stop event of a host that a poll found ended by itself",
      [running, { kind: "poll", active: false, now: 1000 }, { kind: "stop-event", now: 1500 }], 0, ["start"], ["Robot is starting..."]],
  ])("Start %s", (_case, before, after, expectedCalls, expectedToasts) => {
    const stopped = run(before).flags;
    const { effects } = run([{ kind: "start-pressed", now: 1000 + after }], stopped);
    expect(calls(effects)).toEqual(expectedCalls);
    expect(toasts(effects)).toEqual(expectedToasts);
  });

  it("toasts the same error again in a new start attempt, also one started elsewhere", () => {
    const first = run([press, line("Traceback"), { kind: "auto-stop-settled" }, { kind: "stop-event", now: 0 }]);
    const again = run([{ kind: "start-pressed", now: 20_000 }, line("Traceback")], first.flags);
    expect(toasts(again.effects)).toEqual(["Robot is starting...", INTERNAL]);
    expect(calls(again.effects)).toEqual(["start", "auto-stop"]);
    const remote = run([{ kind: "stop-event", now: 0 }, { kind: "start-event" }, line("Traceback")], again.flags);
    expect(toasts(remote.effects)).toEqual(["Robot stopped successfully", INTERNAL]);
    expect(calls(remote.effects)).toEqual(["auto-stop"]);
  });

  it("keeps a host started after its ready line when a later error line comes", () => {
    const { flags, effects } = run([press, line("waiting for commands"), line("RuntimeError: x")]);
    expect(shown(flags)).toBe("started");
    expect(calls(effects)).toEqual(["start"]);
  });
});

describe("page calibration and identity", () => {
  const motor = { id: 1, drive_mode: 0, homing_offset: 0, range_min: 10, range_max: 20 };
  const result = (map: Record<string, typeof motor>): CalibrationAnswer => [map, true];
  it.each([
    [result({ a: motor }), result({ b: motor }), result({ w: motor }), ["left_a", "right_b"]],
    [undefined, result({ b: motor }), result({ w: motor }), ["right_b"]],
    [undefined, undefined, result({ w: motor }), ["w"]],
    [undefined, undefined, undefined, null],
  ])("merges %j %j %j", (left, right, whole, keys) => {
    const merged = pageCalibration(left, right, whole);
    expect(merged === null ? null : Object.keys(merged)).toEqual(keys);
  });

  it("counts an empty object as no calibration", () => {
    expect(hasCalibration(pageCalibration(undefined, undefined, result({})))).toBe(false);
    expect(hasCalibration(pageCalibration(result({}), undefined, result({ w: motor })))).toBe(false);
  });

  it.each([
    [null, true, "kestrova", "kestrova_follower", "kestrova_right"],
    [{ nickname: "", robotType: "" }, true, "kestrova", "kestrova_follower", "kestrova_left"],
    [null, false, "", "", ""],
    [{ nickname: "arm", robotType: "so100" }, false, "arm", "so100_follower", "arm_right"],
  ])("identity of %j (kiosk %s)", (selected, kiosk, nickname, armType, arm) => {
    const id = robotIdentity(selected, kiosk);
    expect(id.nickname).toBe(nickname);
    expect(id.armRobotType).toBe(armType);
    expect(arm.endsWith("_left") ? id.leftArmNickname : id.rightArmNickname).toBe(arm);
  });

  it("keeps only the last 100 non-blank lines", () => {
    const incoming = Array.from({ length: 150 }, (_, i) => (i % 3 === 0 ? "  " : `line ${i}`));
    const kept = filterLogs([], incoming);
    expect(kept.length).toBe(100);
    expect(kept.every((l) => l.trim() !== "")).toBe(true);
    expect(kept[kept.length - 1]).toBe("line 149");
  });
});
