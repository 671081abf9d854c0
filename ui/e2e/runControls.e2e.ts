import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { eventually, Harness, type Session } from "./harness";
import { START_HOLD_MS } from "../src/components/RunControl";
import { holdClock, holdCommand, loadAnew, openRoute, pressesDecided, releaseClock, releaseCommand, waitForHeldAnswer, waitForHeldCall, watchPresses } from "./pageActions";
import { clickOn, reachable, screenshot, XPointer, type Place } from "./pointer";
import { addCachedModels, addOwnedRobot, installDesktopExtras, installStandInInference, standInProcesses } from "./robotActions";

const ENTER = "\uE007";
const SIZES: [number, number][] = [
  [800, 600],
  [1280, 800],
];

// Every start and stop the page asks of the core, in order, and every press a run control
// decided on (the control tells each one, taken or refused).
async function watchRunCalls(session: Session): Promise<void> {
  await watchPresses(session);
  await session.execute(
    `if (window.__runCalls) return;
     window.__runCalls = [];
     window.__inputs = [];
     for (const kind of ["pointerdown", "mousedown", "click", "keydown"]) {
       document.addEventListener(kind, (e) => window.__inputs.push(kind + ":" + e.detail + ":" + (e.target.dataset?.runFace ?? e.target.tagName)), true);
     }
     const bridge = window.__QUORIN__;
     const original = bridge.invoke;
     bridge.invoke = (command, args) => {
       if (/^(start|stop)_remote_(teleop|inference)$/.test(command)) {
         window.__runCalls.push(command);
       }
       return original.call(bridge, command, args);
     };`,
  );
}

const runCalls = (session: Session) => session.execute<string[]>("return window.__runCalls.splice(0)");

// The presses decided, or the input events the page saw when they were not all decided.
const decided = (session: Session, count: number) =>
  pressesDecided(session, count).catch(async (error) => {
    const inputs = await session.execute("return { face: document.querySelector('[data-run-face]')?.dataset.runFace, calls: window.__runCalls, inputs: window.__inputs?.slice(-30) }");
    throw new Error(`${String(error)}; ${JSON.stringify(inputs)}`);
  });

// What the control shows: "start", "stop", "pending", "stopping" or "blocked".
const faceOf = (session: Session, css: string) => session.execute<string | null>("return document.querySelector(arguments[0])?.dataset.runFace ?? null", css);

async function waitForFace(session: Session, css: string, face: string): Promise<void> {
  await eventually(`${css} showing ${face}`, async () => (await faceOf(session, css)) === face, 30_000).catch(async (error) => {
    const seen = await session.execute("return { face: document.querySelector(arguments[0])?.dataset.runFace, calls: window.__runCalls, presses: window.__presses, inputs: window.__inputs?.slice(-30) }", css);
    await screenshot(session, `failed-waiting-for-${face}`);
    throw new Error(`${String(error)}; ${JSON.stringify(seen)}`);
  });
}

interface Gesture {
  name: string;
  presses: number;
  // The platform counts the later presses as the first one's double (or triple).
  double: boolean;
  run: (session: Session, at: Place, css: string) => Promise<void>;
}

// Every gesture runs on a page clock that stands still from just before it until the flow has
// seen its outcome, past every moment the control keeps after its last change: its first press
// is a deliberate one, and every later press comes at once after it however long a busy machine
// takes to deliver it. The presses themselves are as far apart as each gesture says, which is
// what the engine and the toolkit count doubles by.
function gestures(x: XPointer): Gesture[] {
  return [
    { name: "a double click of the driver, 150 ms apart", presses: 2, double: true, run: (s, at) => s.clickAt(at.x, at.y, { clicks: 2, gapMs: 150 }) },
    { name: "two clicks of the driver, 12 px and 300 ms apart", presses: 2, double: false, run: (s, at) => s.pressAt([at, { x: at.x + 12, y: at.y }], { gapMs: 300 }) },
    { name: "two clicks of the driver at one spot, 550 ms apart", presses: 2, double: true, run: (s, at) => s.pressAt([at, at], { gapMs: 550 }) },
    { name: "an X double click, 150 ms apart", presses: 2, double: true, run: (s, at) => x.click(s, at, 2, 150) },
    {
      name: "two X clicks 12 px apart",
      presses: 2,
      double: false,
      run: async (s, at) => {
        await x.click(s, at, 1, 0);
        await x.click(s, { x: at.x + 12, y: at.y }, 1, 0);
      },
    },
    { name: "an X triple click", presses: 3, double: true, run: (s, at) => x.click(s, at, 3, 100) },
    {
      name: "Enter twice on the focused control",
      presses: 2,
      double: false,
      run: async (s, _at, css) => {
        await s.execute("document.querySelector(arguments[0]).focus({ preventScroll: true })", css);
        await s.pressKeys([ENTER, ENTER]);
      },
    },
  ];
}

// Brings the control to the face by a plain click of its own, when it shows the other.
async function bringTo(session: Session, css: string, neutral: string, face: "start" | "stop"): Promise<void> {
  await eventually(`${css} settled`, async () => ["start", "stop"].includes((await faceOf(session, css)) ?? ""));
  if ((await faceOf(session, css)) !== face) {
    await clickOn(session, neutral);
    await holdClock(session, START_HOLD_MS + 1);
    await clickOn(session, css);
    await decided(session, 1);
  }
  await waitForFace(session, css, face);
  await releaseClock(session);
  await runCalls(session);
  await session.execute("window.__presses.length = 0");
}

// Brings the control to `from` and presses it once, on a page clock held past the control's
// moment, with the core's commands held as `held` names them (a call itself, or its answer):
// returns once the press is decided and the page holds the first command's call.
async function pressWithCallHeld(session: Session, css: string, neutral: string, at: Place, from: "start" | "stop", held: [string, "call" | "answer"][]): Promise<void> {
  await bringTo(session, css, neutral, from);
  for (const [command, what] of held) await holdCommand(session, command, what);
  await clickOn(session, neutral);
  await holdClock(session, START_HOLD_MS + 1);
  await session.clickAt(at.x, at.y);
  await decided(session, 1);
  await waitForHeldCall(session, held[0][0]);
}

// Each way a person presses Stop, made after a press of the same kind elsewhere (so that it is a
// first press of its own to the toolkit).
function stopPresses(x: XPointer, neutral: string): [string, (session: Session, at: Place, css: string) => Promise<void>][] {
  return [
    [
      "an X click",
      async (s, at) => {
        await x.click(s, await reachable(s, neutral), 1, 0);
        await x.click(s, at, 1, 0);
      },
    ],
    [
      "a tap",
      async (s, at) => {
        await s.pressAt([await reachable(s, neutral)], { pointerType: "touch" });
        await s.pressAt([at], { pointerType: "touch" });
      },
    ],
    [
      "Space",
      async (s, _at, css) => {
        await s.execute("document.querySelector(arguments[0]).focus({ preventScroll: true })", css);
        await s.pressKeys([" "]);
      },
    ],
    [
      "Enter",
      async (s, _at, css) => {
        await s.execute("document.querySelector(arguments[0]).focus({ preventScroll: true })", css);
        await s.pressKeys([ENTER]);
      },
    ],
    ["an assistive click", (s, _at, css) => s.execute("document.querySelector(arguments[0]).click()", css)],
  ];
}

// A Stop pressed 0, 300 and 500 ms on the page's clock after its Start was taken (the run
// answering at once), and after a Stop that showed once a start that took 2 s answered: each is
// taken at once.
async function checkStopPresses(session: Session, x: XPointer, css: string, neutral: string, commands: { start: string; stop: string }): Promise<void> {
  for (const [name, press] of stopPresses(x, neutral)) {
    for (const slow of [false, true]) {
      for (const gapMs of [0, 300, 500]) {
        await bringTo(session, css, neutral, "start");
        const at = await reachable(session, css);
        await holdClock(session, START_HOLD_MS + 1);
        if (slow) await holdCommand(session, commands.start);
        await session.execute("document.querySelector(arguments[0]).click()", css);
        await decided(session, 1);
        if (slow) {
          await waitForHeldCall(session, commands.start);
          await holdClock(session, 2000);
          await releaseCommand(session, commands.start);
        }
        await waitForFace(session, css, "stop");
        await holdClock(session, gapMs);
        await press(session, at, css);
        const presses = await decided(session, 1);
        await waitForFace(session, css, "start");
        await releaseClock(session);
        expect({ name, slow, gapMs, presses, calls: await runCalls(session) }).toEqual({
          name,
          slow,
          gapMs,
          presses: [{ taken: true, face: "stop" }],
          calls: [commands.start, commands.stop],
        });
      }
    }
  }
}

// Each gesture on Stop leaves the run stopped once; on Start, one the platform counts as a double
// leaves it started once, and two presses it counts apart start and then stop it, the Start
// after them held. A press on the pending start stops the run once it has started; a press made
// during it and released once Stop shows is refused, says why, and the next press stops.
// The window counts a press close in time and place to the one before as its double or triple,
// whatever came between: a click on an inert spot (`neutral`) far from the control makes the
// next press at the control a first one again. The driver's pointer and the X server's are
// counted apart, so each clicks the spot.
async function checkRunControl(
  session: Session,
  x: XPointer,
  css: string,
  neutral: string,
  commands: { start: string; stop: string },
  label: string,
): Promise<void> {
  await watchRunCalls(session);
  for (const gesture of gestures(x)) {
    for (const from of ["start", "stop"] as const) {
      await bringTo(session, css, neutral, from);
      await x.click(session, await reachable(session, neutral), 1, 0);
      await clickOn(session, neutral);
      const at = await reachable(session, css);
      await holdClock(session, START_HOLD_MS + 1);
      await gesture.run(session, at, css);
      await decided(session, gesture.presses);
      const once = from === "stop" || gesture.double;
      const to = from === "start" && gesture.double ? "stop" : "start";
      await waitForFace(session, css, to);
      await releaseClock(session);
      const calls = from === "stop" ? [commands.stop] : once ? [commands.start] : [commands.start, commands.stop];
      expect({ gesture: gesture.name, from, calls: await runCalls(session) }).toEqual({ gesture: gesture.name, from, calls });
      expect(await faceOf(session, css)).toBe(to);
    }
  }

  // Two presses on Start that the platform counts apart: started, then stopped; a third press at
  // once after them meets the Start's hold.
  await bringTo(session, css, neutral, "start");
  const at = await reachable(session, css);
  await clickOn(session, neutral);
  await holdClock(session, START_HOLD_MS + 1);
  await session.pressAt([at, { x: at.x + 12, y: at.y }], { gapMs: 620 });
  await decided(session, 2);
  await waitForFace(session, css, "start");
  await clickOn(session, neutral);
  await session.clickAt(at.x, at.y);
  expect((await decided(session, 1)).map((p) => p.why)).toEqual(["held"]);
  await releaseClock(session);
  expect(await runCalls(session)).toEqual([commands.start, commands.stop]);

  // A click on the pending start (the core has the start, its answer has not reached the page):
  // the stop goes to the core at once, and the control says "Stopping…" until it has answered.
  await pressWithCallHeld(session, css, neutral, at, "start", [
    [commands.start, "answer"],
    [commands.stop, "answer"],
  ]);
  await waitForFace(session, css, "pending");
  await screenshot(session, `${label}-pending-start`);
  await clickOn(session, neutral);
  await session.clickAt(at.x, at.y);
  expect(await decided(session, 1)).toEqual([{ taken: true, face: "pending" }]);
  await waitForFace(session, css, "stopping");
  expect(await runCalls(session)).toEqual([commands.start, commands.stop]);
  await releaseCommand(session, commands.start);
  await waitForHeldCall(session, commands.stop);
  expect(await faceOf(session, css)).toBe("stopping");
  await releaseCommand(session, commands.stop);
  await waitForFace(session, css, "start");
  await releaseClock(session);
  expect(await runCalls(session)).toEqual([]);

  // A press made during the pending start and released after Stop showed: aimed at the run, it
  // stops it.
  await pressWithCallHeld(session, css, neutral, at, "start", [[commands.start, "answer"]]);
  await clickOn(session, neutral);
  await session.pointerButton("pointerDown", at.x, at.y);
  await releaseCommand(session, commands.start);
  await waitForFace(session, css, "stop");
  await session.pointerButton("pointerUp", at.x, at.y);
  expect(await decided(session, 1)).toEqual([{ taken: true, face: "stop" }]);
  await waitForFace(session, css, "start");
  await releaseClock(session);
  expect(await runCalls(session)).toEqual([commands.start, commands.stop]);
  expect(await session.execute<boolean>("return document.querySelector('[data-run-refusal]') === null")).toBe(true);

  // A press during the pending stop that the engine gives no click for (released away from the
  // control), then a click with no press of its own, a script's, once the control's moment has
  // passed: the dropped press is no press of that click, and the click starts the run.
  await pressWithCallHeld(session, css, neutral, at, "stop", [[commands.stop, "call"]]);
  const neutralAt = await reachable(session, neutral);
  await waitForFace(session, css, "stopping");
  await session.pointerButton("pointerDown", at.x, at.y);
  await session.pointerButton("pointerUp", neutralAt.x, neutralAt.y);
  await releaseCommand(session, commands.stop);
  await waitForFace(session, css, "start");
  await holdClock(session, START_HOLD_MS + 1);
  await session.execute("document.querySelector(arguments[0]).click()", css);
  await decided(session, 1);
  await waitForFace(session, css, "stop");
  await releaseClock(session);
  expect(await runCalls(session)).toEqual([commands.stop, commands.start]);
  // A script's click on Stop is taken at once; the same click on the Start that followed is
  // refused within its moment.
  await holdClock(session, START_HOLD_MS + 1);
  await session.execute("document.querySelector(arguments[0]).click()", css);
  await decided(session, 1);
  await waitForFace(session, css, "start");
  await session.execute("document.querySelector(arguments[0]).click()", css);
  expect((await decided(session, 1)).map((p) => p.why)).toEqual(["held"]);
  await releaseClock(session);
  expect(await runCalls(session)).toEqual([commands.stop]);

}

// What a flow needs to know of a run to check that it ended: its commands, the core's list of
// the runs of its kind, the stand-in script its child runs and the robot's nickname.
interface RunUnderTest {
  start: string;
  stop: string;
  active: "get_active_remote_teleops" | "get_active_remote_inferences";
  script: string;
  nickname: string;
}

// A Stop pressed on the pending start (the core has started the run, its answer has not reached
// the page), then the page loaded anew while it still says "Stopping…", at once or once the core
// has answered the stop: the Stop was sent to the core with the press, so the run ends, its
// child is gone and the new page shows the Start (a stop whose answer the page never saw is sent
// again before the new page reads the core's runs). `reopen` brings the new page back to the
// control.
async function checkStopThenLoadAnew(
  session: Session,
  harness: Harness,
  x: XPointer,
  css: string,
  neutral: string,
  run: RunUnderTest,
  reopen: () => Promise<void>,
  pressNames: [string, "at once" | "once the core answered"][],
): Promise<void> {
  for (const [name, when] of pressNames) {
    const press = stopPresses(x, neutral).find(([pressName]) => pressName === name)![1];
    await watchRunCalls(session);
    await bringTo(session, css, neutral, "start");
    const at = await reachable(session, css);
    await holdCommand(session, run.start, "answer");
    await holdCommand(session, run.stop, "answer");
    await holdClock(session, START_HOLD_MS + 1);
    await session.execute("document.querySelector(arguments[0]).click()", css);
    await decided(session, 1);
    await waitForHeldAnswer(session, run.start);
    await waitForFace(session, css, "pending");
    await eventually("the run's child", () => standInProcesses(harness, run.script, run.nickname).length === 1);
    await press(session, at, css);
    expect({ name, when, presses: await decided(session, 1) }).toEqual({ name, when, presses: [{ taken: true, face: "pending" }] });
    await waitForFace(session, css, "stopping");
    // The core has ended the run; the page has not heard it.
    if (when === "once the core answered") await waitForHeldAnswer(session, run.stop);
    await loadAnew(session, "window.location.reload()");
    await reopen();
    await waitForFace(session, css, "start");
    expect({ name, when, active: (await session.invoke(run.active, {})).ok }).toEqual({ name, when, active: [] });
    expect({ name, when, children: standInProcesses(harness, run.script, run.nickname) }).toEqual({ name, when, children: [] });
    expect(await session.execute<boolean>("return document.querySelector(\"[data-testid='remote-control-bar']\") === null")).toBe(true);
  }
  await watchRunCalls(session);
}

async function sized(session: Session, width: number, height: number): Promise<void> {
  await session.setWindowSize(width, height);
  await eventually(`a ${width}×${height} window`, () =>
    session.execute<boolean>("return window.innerWidth === arguments[0] && window.innerHeight === arguments[1]", width, height),
  );
}

const CONFIG = { remote_ip: "127.0.0.1", remote_port: "22", username: "kestrova", password: "", left_arm_port: "a", right_arm_port: "b", keyboard: "keyboard", fps: 30 };
const CALIBRATION = { shoulder_pan: { id: 1, drive_mode: 0, homing_offset: 0, range_min: 0, range_max: 4095 } };

describe("a run control takes one action per deliberate click", () => {
  const harness = new Harness();
  let x: XPointer;
  beforeAll(async () => {
    await harness.start();
    // The window's toolkit counts presses at one place up to ten minutes apart as one double
    // click: the presses of one gesture are counted so however long a busy machine takes
    // between them, and the flow tells one gesture from the next by place alone.
    harness.setDoubleClickTime(600_000);
    installStandInInference(harness);
    installDesktopExtras(harness);
    addCachedModels(harness, ["fold-shorts"]);
    x = new XPointer(harness);
  });
  afterAll(() => harness.stop());

  it.each(SIZES)("Start Control and Stop Control at %d×%d", (width, height) =>
    harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      await sized(session, width, height);
      const nickname = `teleop-${width}`;
      const id = await addOwnedRobot(session, nickname);
      expect((await session.invoke("write_remote_config", { nickname, config: CONFIG })).err).toBeUndefined();
      expect((await session.invoke("write_calibration", { robotType: "kestrova", nickname, calibration: CALIBRATION })).err).toBeUndefined();
      await openRoute(session, "/desktop/robot/");
      await openRoute(session, `/desktop/robot/?id=${id}`);
      await clickOn(session, "[data-tab='teleoperate']");
      const toggle = "[data-testid='teleop-toggle']";
      await waitForFace(session, toggle, "start");
      await checkRunControl(session, x, toggle, "[data-testid='teleop-panel'] h2", { start: "start_remote_teleop", stop: "stop_remote_teleop" }, `teleop-${width}x${height}`);
      // The presses on Stop at one size: the place and size of the control do not change them.
      if (width === SIZES[0][0]) {
        await checkStopPresses(session, x, toggle, "[data-testid='teleop-panel'] h2", { start: "start_remote_teleop", stop: "stop_remote_teleop" });
        const run = { start: "start_remote_teleop", stop: "stop_remote_teleop", active: "get_active_remote_teleops", script: "teleoperate.py", nickname } as const;
        await checkStopThenLoadAnew(session, harness, x, toggle, "[data-testid='teleop-panel'] h2", run, () => clickOn(session, "[data-tab='teleoperate']"), [
          ["an X click", "at once"],
          ["Enter", "once the core answered"],
          ["Space", "at once"],
        ]);

        // The tab left and opened again while the start is pending, and again once Stop was
        // pressed there: the control shown anew says what is under way, never Start.
        const neutral = "[data-testid='teleop-panel'] h2";
        const leaveAndReopen = async () => {
          await clickOn(session, "[data-tab='overview']");
          await eventually("the teleoperation tab left", () => session.execute<boolean>(`return document.querySelector(arguments[0]) === null`, toggle));
          await clickOn(session, "[data-tab='teleoperate']");
        };
        await bringTo(session, toggle, neutral, "start");
        await holdCommand(session, "start_remote_teleop", "answer");
        await holdCommand(session, "stop_remote_teleop", "answer");
        await holdClock(session, START_HOLD_MS + 1);
        await clickOn(session, toggle);
        await decided(session, 1);
        await waitForHeldAnswer(session, "start_remote_teleop");
        await leaveAndReopen();
        await waitForFace(session, toggle, "pending");
        await clickOn(session, toggle);
        expect(await decided(session, 1)).toEqual([{ taken: true, face: "pending" }]);
        await waitForFace(session, toggle, "stopping");
        await waitForHeldAnswer(session, "stop_remote_teleop");
        await leaveAndReopen();
        await waitForFace(session, toggle, "stopping");
        await releaseCommand(session, "start_remote_teleop");
        await releaseCommand(session, "stop_remote_teleop");
        await waitForFace(session, toggle, "start");
        await releaseClock(session);
        expect(await runCalls(session)).toEqual(["start_remote_teleop", "stop_remote_teleop"]);
        expect(standInProcesses(harness, "teleoperate.py", nickname)).toEqual([]);
      }

      // The tab left and opened again at once after Stop gave way to Start: the Start shown anew
      // takes no click within its moment, and one after it.
      const neutral = "[data-testid='teleop-panel'] h2";
      await bringTo(session, toggle, neutral, "stop");
      await clickOn(session, neutral);
      await holdClock(session, START_HOLD_MS + 1);
      await clickOn(session, toggle);
      await decided(session, 1);
      await waitForFace(session, toggle, "start");
      await clickOn(session, "[data-tab='overview']");
      await eventually("the teleoperation tab left", () => session.execute<boolean>(`return document.querySelector(arguments[0]) === null`, toggle));
      await clickOn(session, "[data-tab='teleoperate']");
      await waitForFace(session, toggle, "start");
      await clickOn(session, toggle);
      await decided(session, 1);
      await waitForFace(session, toggle, "start");
      await releaseClock(session);
      expect(await runCalls(session)).toEqual(["stop_remote_teleop"]);
      await clickOn(session, neutral);
      await holdClock(session, START_HOLD_MS + 1);
      await clickOn(session, toggle);
      await decided(session, 1);
      await waitForFace(session, toggle, "stop");
      await releaseClock(session);
      expect(await runCalls(session)).toEqual(["start_remote_teleop"]);

      // The page loaded anew while the run goes on shows the core's run: Stop, with the Remote
      // Controls bar, and its Stop stops the run without a start.
      await bringTo(session, toggle, neutral, "stop");
      await openRoute(session, `/desktop/robot/?id=${id}`);
      await watchRunCalls(session);
      await clickOn(session, "[data-tab='teleoperate']");
      await waitForFace(session, toggle, "stop");
      await session.waitFor("[data-testid='remote-control-bar']");
      await screenshot(session, `teleop-${width}x${height}-reloaded-running`);
      await clickOn(session, toggle);
      expect(await decided(session, 1)).toEqual([{ taken: true, face: "stop" }]);
      await waitForFace(session, toggle, "start");
      expect(await runCalls(session)).toEqual(["stop_remote_teleop"]);
      expect((await session.invoke("get_active_remote_teleops", {})).ok).toEqual([]);
      await eventually("the Remote Controls bar gone", () => session.execute<boolean>("return document.querySelector(\"[data-testid='remote-control-bar']\") === null"));
    }),
    600_000,
  );

  it.each(SIZES)("Run AI Model and Stop AI Model at %d×%d", (width, height) =>
    harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      await sized(session, width, height);
      const nickname = `infer-${width}`;
      await addOwnedRobot(session, nickname);
      expect((await session.invoke("write_remote_config", { nickname, config: CONFIG })).err).toBeUndefined();
      expect((await session.invoke("sync_ai_models_from_cache")).err).toBeUndefined();
      await openRoute(session, "/desktop/models/");
      await clickOn(session, "[data-model='fold-shorts']");
      await clickOn(session, `[data-robot='${nickname}']`);
      const toggle = "[data-testid='run-model-toggle']";
      await eventually("the robot's address in the panel", async () =>
        (await session.execute<string>("return document.querySelector('[data-panel=run-model] p')?.textContent ?? ''")) === "Robot IP: 127.0.0.1",
      );
      await waitForFace(session, toggle, "start");
      await checkRunControl(session, x, toggle, "[data-panel='run-model'] h3", { start: "start_remote_inference", stop: "stop_remote_inference" }, `model-${width}x${height}`);
      if (width === SIZES[0][0]) {
        await checkStopPresses(session, x, toggle, "[data-panel='run-model'] h3", { start: "start_remote_inference", stop: "stop_remote_inference" });
        const run = { start: "start_remote_inference", stop: "stop_remote_inference", active: "get_active_remote_inferences", script: "inference.py", nickname } as const;
        const reopen = async () => {
          await clickOn(session, "[data-model='fold-shorts']");
          await clickOn(session, `[data-robot='${nickname}']`);
        };
        await checkStopThenLoadAnew(session, harness, x, toggle, "[data-panel='run-model'] h3", run, reopen, [["a tap", "at once"]]);
      }

      // The page loaded anew while the model runs shows the core's run, and its Stop stops it.
      await bringTo(session, toggle, "[data-panel='run-model'] h3", "stop");
      await openRoute(session, "/desktop/models/");
      await watchRunCalls(session);
      await session.waitFor("[data-testid='remote-control-bar']");
      await clickOn(session, "[data-model='fold-shorts']");
      await clickOn(session, `[data-robot='${nickname}']`);
      await waitForFace(session, toggle, "stop");
      await clickOn(session, toggle);
      expect(await decided(session, 1)).toEqual([{ taken: true, face: "stop" }]);
      await waitForFace(session, toggle, "start");
      expect(await runCalls(session)).toEqual(["stop_remote_inference"]);
      expect((await session.invoke("get_active_remote_inferences", {})).ok).toEqual([]);
    }),
    600_000,
  );
});
