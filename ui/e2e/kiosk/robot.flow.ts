import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { eventually, Harness, type Session } from "../harness";
import { SCRIPTS, StandInDevice } from "./standIn";
import {
  advanceClock,
  dismissToast,
  failCommand,
  holdClock,
  holdCommand,
  holdToast,
  loadAnew,
  pageText,
  pressesDecided,
  releaseClock,
  seeToast,
  textOf,
  waitForHeldAnswer,
  waitForNoToast,
  waitForText,
  waitForTextOf,
  waitForToast,
  watchPresses,
} from "../pageActions";
import { START_HOLD_MS } from "../../src/components/RunControl";
import { placeOf } from "../pointer";
import { openPage } from "./page";

const BUTTON = "[data-testid='host-button']";

// From now on every face the host's run control shows is kept, in order.
async function watchFaces(session: Session): Promise<void> {
  await session.execute(
    `const button = document.querySelector(arguments[0]);
     const faces = (window.__faces = [button.dataset.runFace]);
     new MutationObserver(() => { if (faces[faces.length - 1] !== button.dataset.runFace) faces.push(button.dataset.runFace); })
       .observe(button, { attributes: true, attributeFilter: ["data-run-face"] });`,
    BUTTON,
  );
}

// The faces shown since the control first showed `face`.
const facesSince = async (session: Session, face: string) => {
  const faces = await session.execute<string[]>("return window.__faces.slice()");
  expect(faces).toContain(face);
  return faces.slice(faces.indexOf(face));
};

// Where a shown toast lies over the run control's button, and how many toasts show.
const toastsOverButton = (session: Session) =>
  session.execute<{ shown: number; over: string[] }>(
    `const b = document.querySelector(arguments[0]).getBoundingClientRect();
     const toasts = [...document.querySelectorAll(".Toastify__toast")];
     const over = toasts.filter((t) => { const r = t.getBoundingClientRect(); return r.left < b.right && b.left < r.right && r.top < b.bottom && b.top < r.bottom; });
     return { shown: toasts.length, over: over.map((t) => t.textContent) };`,
    BUTTON,
  );

describe("kiosk robot page", () => {
  let device: StandInDevice;
  const harness = new Harness();
  beforeAll(async () => {
    device = new StandInDevice();
    await harness.start(device.env());
  });
  afterAll(() => harness.stop());

  // The robot page showing Start Robot, every press of its control watched, and a host that
  // prints `line` and then runs until it is stopped.
  async function openWithHost(session: Session, line: string): Promise<void> {
    await openPage(session, "/kiosk/robot/");
    await waitForTextOf(session, BUTTON, "Start Robot");
    await watchPresses(session);
    device.set(SCRIPTS.host, { steps: [{ out: line }, { sleep: 300 }], interrupt_exit_code: 0 });
  }

  it("calibrates the arms, then starts and stops the host with its log lines", () =>
    harness.withProgram(["--kiosk"], async (session) => {
      await openPage(session, "/kiosk/robot/");
      await waitForTextOf(session, "[data-testid='view-toggle']", "Control (Calibrate first)");
      await waitForText(session, "No calibration file found for the selected robot yet.");

      // A mark on the document, which a reload would drop.
      await session.execute("window.__calibrationMark = 'kept'");
      const go = device.scratch("calibrate-go");
      device.set(SCRIPTS.autoCalibrate, { steps: [{ wait_file: go, timeout: 60 }, { out: "Calibration complete" }] });
      await session.click(await session.find("[data-testid='calibrate-auto']"));
      await eventually("the calibration run", () => device.runs(SCRIPTS.autoCalibrate) === 1);
      await waitForTextOf(session, "[data-testid='calibrate-auto']", "Calibrating...");
      expect(await session.execute("return document.querySelector(\"[data-testid='calibrate-full']\").disabled")).toBe(true);
      const folder = join(harness.home, ".cache/huggingface/lerobot/calibration/robots/kestrova_follower");
      mkdirSync(folder, { recursive: true });
      const motor = { id: 1, drive_mode: 0, homing_offset: 12, range_min: 700, range_max: 3300 };
      writeFileSync(join(folder, "kestrova_right.json"), JSON.stringify({ shoulder_pan: motor }));
      await holdToast(session, "Auto calibrate completed successfully!");
      writeFileSync(go, "");
      await seeToast(session, "Auto calibrate completed successfully!");
      // The calibration is read again in place: the control view, no reload of the page.
      await waitForTextOf(session, BUTTON, "Start Robot");
      await waitForTextOf(session, "[data-testid='view-toggle']", "Calibration");
      expect(await session.execute("return window.__calibrationMark ?? null")).toBe("kept");

      const ready = device.scratch("host-ready");
      device.set(SCRIPTS.host, {
        steps: [{ out: "Connecting arms on /dev/ttyACM0" }, { wait_file: ready, timeout: 120 }, { out: "Waiting for commands..." }, { sleep: 300 }],
        interrupt_exit_code: 0,
      });
      await holdToast(session, "Robot is starting...");
      await holdToast(session, "Robot started successfully.");
      await session.click(await session.find(BUTTON));
      await seeToast(session, "Robot is starting...");
      await waitForTextOf(session, BUTTON, "Starting...");
      await waitForText(session, "[[kestrova] HOST] Connecting arms on /dev/ttyACM0");
      // A host that names its serial device goes on starting.
      expect(await textOf(session, BUTTON)).toBe("Starting...");
      expect(await textOf(session, "[data-testid='host-badge']")).toBe("Stopped");
      writeFileSync(ready, "");
      await waitForTextOf(session, BUTTON, "Stop Robot");
      await seeToast(session, "Robot started successfully.");
      expect(await textOf(session, "[data-testid='host-badge']")).toBe("Running");
      expect(await pageText(session)).toContain("Live");

      await holdToast(session, "Robot stopped successfully");
      await advanceClock(session, START_HOLD_MS + 1);
      await session.click(await session.find(BUTTON));
      await seeToast(session, "Robot stopped successfully");
      await waitForTextOf(session, BUTTON, "Start Robot");
      expect(await textOf(session, "[data-testid='host-badge']")).toBe("Stopped");
      expect((await session.invoke("is_kiosk_host_active", { nickname: "kestrova" })).ok).toBe(false);
    }));

  // Two taps of a finger on a touch screen, about as far apart as a user's quick second tap:
  // the page's clock stands still from before the first until the flow has seen the outcome, so
  // that the second comes at once after the first on the page's clock, whatever face it meets.
  // On Start Robot the second tap meets the pending start: the host starts and is stopped at
  // once (the safe side), and a tap right after meets the held Start. On Stop Robot the second
  // tap meets the pending stop. Each tap is waited for by the page's word on it.
  it("stops the host that two taps on Start Robot started, and takes the first of two taps on Stop Robot", () =>
    harness.withProgram(["--kiosk"], async (session) => {
      await openWithHost(session, "Waiting for commands...");
      const before = device.runs(SCRIPTS.host);
      const place = await session.execute<{ x: number; y: number }>(
        `const r = document.querySelector(arguments[0]).getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`,
        BUTTON,
      );
      const twoTaps = async () => {
        await holdClock(session, START_HOLD_MS + 1);
        await session.pressAt([place, place], { gapMs: 430, pointerType: "touch" });
        return pressesDecided(session, 2);
      };
      await holdToast(session, "Robot stopped successfully");
      const onStart = await twoTaps();
      expect(onStart.map((p) => p.taken)).toEqual([true, true]);
      await seeToast(session, "Robot stopped successfully");
      await waitForTextOf(session, BUTTON, "Start Robot");
      expect(device.runs(SCRIPTS.host)).toBe(before + 1);
      expect((await session.invoke("is_kiosk_host_active", { nickname: "kestrova" })).ok).toBe(false);
      await session.pressAt([place], { pointerType: "touch" });
      expect(await pressesDecided(session, 1)).toEqual([{ taken: false, face: "start", why: "held" }]);
      await releaseClock(session);
      expect(device.runs(SCRIPTS.host)).toBe(before + 1);

      await holdToast(session, "Robot started successfully.");
      await advanceClock(session, START_HOLD_MS + 1);
      await session.pressAt([place], { pointerType: "touch" });
      await pressesDecided(session, 1);
      await waitForTextOf(session, BUTTON, "Stop Robot");
      await seeToast(session, "Robot started successfully.");
      expect(device.runs(SCRIPTS.host)).toBe(before + 2);

      await holdToast(session, "Robot stopped successfully");
      const onStop = await twoTaps();
      expect(onStop).toEqual([
        { taken: true, face: "stop" },
        { taken: false, face: expect.stringMatching(/^(stopping|start)$/), why: expect.stringMatching(/^(stopping|held)$/) },
      ]);
      await waitForTextOf(session, BUTTON, "Start Robot");
      await seeToast(session, "Robot stopped successfully");
      await releaseClock(session);
      expect(await textOf(session, BUTTON)).toBe("Start Robot");
      expect(device.runs(SCRIPTS.host)).toBe(before + 2);
      expect((await session.invoke("is_kiosk_host_active", { nickname: "kestrova" })).ok).toBe(false);
    }));

  // A press that began on the words "Starting..." and ended once the host had started: the words
  // under the pointer went while it was down, and the press is the Stop it was aimed at.
  it("stops the host with a press that began on the words of its pending start and ended on Stop Robot", () =>
    harness.withProgram(["--kiosk"], async (session) => {
      await openPage(session, "/kiosk/robot/");
      await waitForTextOf(session, BUTTON, "Start Robot");
      await watchPresses(session);
      const ready = device.scratch("host-ready-press");
      device.set(SCRIPTS.host, {
        steps: [{ out: "Connecting arms" }, { wait_file: ready, timeout: 120 }, { out: "Waiting for commands..." }, { sleep: 300 }],
        interrupt_exit_code: 0,
      });
      await advanceClock(session, START_HOLD_MS + 1);
      await session.click(await session.find(BUTTON));
      await pressesDecided(session, 1);
      await waitForTextOf(session, BUTTON, "Starting...");
      const words = await session.execute<{ x: number; y: number } | null>(
        `const walker = document.createTreeWalker(document.querySelector(arguments[0]), NodeFilter.SHOW_TEXT);
         for (let node = walker.nextNode(); node; node = walker.nextNode()) {
           if (!node.nodeValue.includes("Starting")) continue;
           const range = document.createRange();
           range.selectNodeContents(node);
           const r = range.getBoundingClientRect();
           return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
         }
         return null;`,
        BUTTON,
      );
      expect(words).not.toBeNull();
      await holdToast(session, "Robot stopped successfully");
      await session.pointerButton("pointerDown", words!.x, words!.y);
      writeFileSync(ready, "");
      await waitForTextOf(session, BUTTON, "Stop Robot");
      await session.pointerButton("pointerUp", words!.x, words!.y);
      expect(await pressesDecided(session, 1)).toEqual([{ taken: true, face: "stop" }]);
      await seeToast(session, "Robot stopped successfully");
      await waitForTextOf(session, BUTTON, "Start Robot");
      expect((await session.invoke("is_kiosk_host_active", { nickname: "kestrova" })).ok).toBe(false);
    }));

  // A host whose start takes long (no ready line yet): a tap shows "Stopping..." and ends it.
  it("stops a host that is still starting when Start Robot's pending face is tapped", () =>
    harness.withProgram(["--kiosk"], async (session) => {
      await openWithHost(session, "Connecting arms");
      await advanceClock(session, START_HOLD_MS + 1);
      await session.click(await session.find(BUTTON));
      await pressesDecided(session, 1);
      await waitForText(session, "[[kestrova] HOST] Connecting arms");
      expect(await textOf(session, BUTTON)).toBe("Starting...");
      await holdToast(session, "Robot stopped successfully");
      await session.click(await session.find(BUTTON));
      expect(await pressesDecided(session, 1)).toEqual([{ taken: true, face: "pending" }]);
      await seeToast(session, "Robot stopped successfully");
      await waitForTextOf(session, BUTTON, "Start Robot");
      expect((await session.invoke("is_kiosk_host_active", { nickname: "kestrova" })).ok).toBe(false);

      // A tap on the start whose call the core has taken and not yet answered, then the page
      // loaded anew while it says "Stopping...": the stop went to the core with the tap, so the
      // host ends and the new page shows Start Robot.
      await holdCommand(session, "start_kiosk_host", "answer");
      await holdCommand(session, "stop_kiosk_host", "answer");
      await advanceClock(session, START_HOLD_MS + 1);
      await session.click(await session.find(BUTTON));
      await pressesDecided(session, 1);
      await waitForHeldAnswer(session, "start_kiosk_host");
      await waitForText(session, "[[kestrova] HOST] Connecting arms");
      await session.click(await session.find(BUTTON));
      expect(await pressesDecided(session, 1)).toEqual([{ taken: true, face: "pending" }]);
      await waitForTextOf(session, BUTTON, "Stopping...");
      await waitForHeldAnswer(session, "stop_kiosk_host");
      await loadAnew(session, "window.location.reload()");
      await waitForTextOf(session, BUTTON, "Start Robot");
      await eventually("the host ended", async () => (await session.invoke("is_kiosk_host_active", { nickname: "kestrova" })).ok === false);
      expect(await textOf(session, BUTTON)).toBe("Start Robot");
    }));

  it("stops a host whose start fails, and shows a host that already runs as started", () =>
    harness.withProgram(["--kiosk"], async (session) => {
      await openPage(session, "/kiosk/robot/");
      await waitForTextOf(session, BUTTON, "Start Robot");
      device.set(SCRIPTS.host, {
        steps: [{ err: "Traceback (most recent call last):" }, { err: "RuntimeError: motor bus failed" }, { sleep: 300 }],
        interrupt_exit_code: 0,
      });
      const before = device.runs(SCRIPTS.host);
      await holdToast(session, "Robot start failed with an internal error.");
      await session.click(await session.find(BUTTON));
      await seeToast(session, "Robot start failed with an internal error. Check robot service health.");
      await waitForTextOf(session, BUTTON, "Start Robot");
      await eventually("the failed host to end", async () => (await session.invoke("is_kiosk_host_active", { nickname: "kestrova" })).ok === false);
      expect(device.runs(SCRIPTS.host)).toBe(before + 1);

      // A host that runs when the page opens (here started by the core itself) is shown started.
      device.set(SCRIPTS.host, { steps: [{ out: "fake robot host started" }, { sleep: 300 }], interrupt_exit_code: 0 });
      expect((await session.invoke("start_kiosk_host", { nickname: "kestrova" })).ok).toBeTruthy();
      await loadAnew(session, "window.location.reload()");
      await session.waitFor(BUTTON);
      await waitForTextOf(session, BUTTON, "Stop Robot");
      await session.click(await session.find(BUTTON));
      await waitForTextOf(session, BUTTON, "Start Robot");
      expect((await session.invoke("is_kiosk_host_active", { nickname: "kestrova" })).ok).toBe(false);
    }));
  // The core refuses the stop that a start's error line asks for: the host may still run, so the
  // page shows Stop Robot (never Start Robot) and the next press stops it. A Stop pressed on a
  // pending start whose call the core refuses leaves Stop Robot too.
  it("shows Stop Robot, and never Start Robot, for a host whose stop failed, and stops it with the next press", () =>
    harness.withProgram(["--kiosk"], async (session) => {
      await openPage(session, "/kiosk/robot/");
      await waitForTextOf(session, BUTTON, "Start Robot");
      await watchPresses(session);
      device.set(SCRIPTS.host, { steps: [{ err: "connect timed out" }, { sleep: 300 }], interrupt_exit_code: 0 });
      await failCommand(session, "stop_kiosk_host", "the core is busy");
      await watchFaces(session);
      await holdToast(session, "Failed to stop robot.");
      await advanceClock(session, START_HOLD_MS + 1);
      await session.click(await session.find(BUTTON));
      await pressesDecided(session, 1);
      await seeToast(session, "Failed to stop robot.");
      await waitForTextOf(session, BUTTON, "Stop Robot");
      expect(await textOf(session, "[data-testid='host-badge']")).toBe("Running");
      expect((await session.invoke("is_kiosk_host_active", { nickname: "kestrova" })).ok).toBe(true);
      expect(await facesSince(session, "pending")).not.toContain("start");
      await holdToast(session, "Robot stopped successfully");
      await session.click(await session.find(BUTTON));
      expect(await pressesDecided(session, 1)).toEqual([{ taken: true, face: "stop" }]);
      await seeToast(session, "Robot stopped successfully");
      await waitForTextOf(session, BUTTON, "Start Robot");
      expect((await session.invoke("is_kiosk_host_active", { nickname: "kestrova" })).ok).toBe(false);

      device.set(SCRIPTS.host, { steps: [{ out: "Connecting arms" }, { sleep: 300 }], interrupt_exit_code: 0 });
      await advanceClock(session, START_HOLD_MS + 1);
      await session.click(await session.find(BUTTON));
      await pressesDecided(session, 1);
      await waitForText(session, "[[kestrova] HOST] Connecting arms");
      await watchFaces(session);
      await failCommand(session, "stop_kiosk_host", "the core is busy");
      await holdToast(session, "Failed to stop robot.");
      await session.click(await session.find(BUTTON));
      expect(await pressesDecided(session, 1)).toEqual([{ taken: true, face: "pending" }]);
      await seeToast(session, "Failed to stop robot.");
      await waitForTextOf(session, BUTTON, "Stop Robot");
      expect(await facesSince(session, "pending")).not.toContain("start");
      expect((await session.invoke("is_kiosk_host_active", { nickname: "kestrova" })).ok).toBe(true);
      await holdToast(session, "Robot stopped successfully");
      await session.click(await session.find(BUTTON));
      expect(await pressesDecided(session, 1)).toEqual([{ taken: true, face: "stop" }]);
      await seeToast(session, "Robot stopped successfully");
      await waitForTextOf(session, BUTTON, "Start Robot");
    }));

  // Toasts of a start that say much (the ready line, then one failure after another) show one at
  // a time in the top bar's lane: none lies over Start or Stop Robot, and a tap at the button's
  // right end, where a pile of toasts would lie, stops the host.
  // The kiosk's full-screen window, sized as small as it goes (1280×800 here).
  it("keeps every toast off Start and Stop Robot in a small window, and a tap at the button's end stops the host", () =>
    harness.withProgram(["--kiosk"], async (session) => {
      const size = await session.setWindowSize(800, 600);
      await eventually(`a ${size.width}×${size.height} window`, () =>
        session.execute<boolean>("return window.innerWidth === arguments[0] && window.innerHeight === arguments[1]", size.width, size.height),
      );
      expect(size.width * size.height).toBeLessThanOrEqual(1280 * 800);
      await openPage(session, "/kiosk/robot/");
      await waitForTextOf(session, BUTTON, "Start Robot");
      await watchPresses(session);
      const failures = [
        ["serial port read timed out", "Arms not connected. Check USB/data cables and arm power."],
        ["connect timed out", "Robot network unavailable. Confirm Wi-Fi/Ethernet and robot IP."],
        ["open: Permission denied", "Permission blocked. Restart app with required system permissions."],
        ["calibration file missing", "Calibration missing or invalid. Re-run calibration before starting."],
        ["RuntimeError: boom", "Robot start failed with an internal error. Check robot service health."],
      ];
      // The failures come once the host has started, so that they stop nothing.
      const go = device.scratch("host-failures");
      device.set(SCRIPTS.host, {
        steps: [{ out: "Waiting for commands..." }, { wait_file: go, timeout: 120 }, ...failures.map(([line]) => ({ err: line })), { sleep: 300 }],
        interrupt_exit_code: 0,
      });
      const messages = ["Robot is starting...", "Robot started successfully.", ...failures.map(([, message]) => message)];
      for (const message of messages) await holdToast(session, message);
      await advanceClock(session, START_HOLD_MS + 1);
      await session.click(await session.find(BUTTON));
      await pressesDecided(session, 1);
      await waitForTextOf(session, BUTTON, "Stop Robot");
      // The page scrolled as far as it goes, the button as high as it comes.
      await session.execute("document.querySelector(arguments[0]).scrollIntoView({ block: 'start' })", BUTTON);
      writeFileSync(go, "");
      for (const message of messages) {
        await waitForToast(session, message);
        expect({ message, ...(await toastsOverButton(session)) }).toEqual({ message, shown: 1, over: [] });
        const place = await placeOf(session, BUTTON);
        expect(place?.reached).toBe(true);
        await dismissToast(session, message);
        await waitForNoToast(session, message);
      }
      await waitForText(session, "[[kestrova] HOST-ERR] RuntimeError: boom");
      expect(await textOf(session, BUTTON)).toBe("Stop Robot");
      await holdToast(session, "Robot stopped successfully");
      const end = await session.execute<{ x: number; y: number }>(
        "const r = document.querySelector(arguments[0]).getBoundingClientRect(); return { x: r.right - 12, y: r.top + 12 };",
        BUTTON,
      );
      await session.pressAt([end], { pointerType: "touch" });
      expect(await pressesDecided(session, 1)).toEqual([{ taken: true, face: "stop" }]);
      await waitForToast(session, "Robot stopped successfully");
      expect(await toastsOverButton(session)).toEqual({ shown: 1, over: [] });
      await dismissToast(session, "Robot stopped successfully");
      await waitForTextOf(session, BUTTON, "Start Robot");
      expect((await session.invoke("is_kiosk_host_active", { nickname: "kestrova" })).ok).toBe(false);
    }));
});
