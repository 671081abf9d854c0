// A program killed mid-run, started again: the robot's teleoperation tab says, beside Start
// Control, that the last teleoperation ended with the program, until a new run starts.

import { spawnSync } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, realpathSync, rmSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { eventually, Harness, programPath, type Session } from "./harness";
import { openRoute } from "./pageActions";
import { clickOn } from "./pointer";
import { addOwnedRobot, installStandInTeleop } from "./robotActions";
import { shownWhole } from "./sight";

const SIZES: [number, number][] = [
  [800, 600],
  [1280, 800],
];
const CONFIG = { remote_ip: "127.0.0.1", remote_port: "22", username: "kestrova", password: "", left_arm_port: "a", right_arm_port: "b", keyboard: "keyboard", fps: 30 };
const CALIBRATION = { shoulder_pan: { id: 1, drive_mode: 0, homing_offset: 0, range_min: 0, range_max: 4095 } };
const TOGGLE = "[data-testid='teleop-toggle']";
const NOTE = "[data-testid='last-run-ended']";

// The processes whose command line matches, among those that run with the harness's home.
function processesOf(harness: Harness, matches: (argv: string[], exe: string) => boolean): number[] {
  const found: number[] = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const environ = readFileSync(`/proc/${entry}/environ`, "utf8").split("\0");
      if (!environ.includes(`HOME=${harness.home}`)) continue;
      const argv = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0");
      let exe = "";
      try {
        exe = realpathSync(`/proc/${entry}/exe`);
      } catch {
        // a process that has ended, or a zombie
      }
      const state = readFileSync(`/proc/${entry}/stat`, "utf8").replace(/^.*\) /, "")[0];
      if (state !== "Z" && matches(argv, exe)) found.push(Number(entry));
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

const teleopChildren = (harness: Harness) => processesOf(harness, (argv) => argv.some((a) => a.endsWith("teleoperate.py")));
const programs = (harness: Harness) => processesOf(harness, (_argv, exe) => exe === realpathSync(programPath));

// The program's window as the X server shows it, as a PNG in QUORIN_E2E_SCREENSHOTS (with xwd
// and ImageMagick): the driver's own screenshot does not answer on this machine's WebKit.
function windowShot(harness: Harness, name: string): void {
  const folder = process.env.QUORIN_E2E_SCREENSHOTS;
  if (!folder) return;
  mkdirSync(folder, { recursive: true });
  const env = harness.env();
  const window = spawnSync("xdotool", ["search", "--onlyvisible", "--name", "Quorin Studio"], { env, timeout: 30_000 }).stdout?.toString().trim().split("\n").pop();
  const raw = join(folder, `${name}.xwd`);
  const shot = spawnSync("xwd", ["-silent", ...(window ? ["-id", window] : ["-root"]), "-out", raw], { env, timeout: 60_000 });
  expect(shot.status, shot.stderr?.toString()).toBe(0);
  const made = spawnSync("/usr/bin/convert", [`xwd:${raw}`, join(folder, `${name}.png`)], { timeout: 60_000 });
  rmSync(raw, { force: true });
  expect(made.status, made.stderr?.toString()).toBe(0);
}

async function sized(session: Session, width: number, height: number): Promise<void> {
  await session.setWindowSize(width, height);
  await eventually(`a ${width}×${height} window`, () =>
    session.execute<boolean>("return window.innerWidth === arguments[0] && window.innerHeight === arguments[1]", width, height),
  );
}

const face = (session: Session) => session.execute<string | null>("return document.querySelector(arguments[0])?.dataset.runFace ?? null", TOGGLE);
const noteText = (session: Session) => session.execute<string | null>("return document.querySelector(arguments[0])?.textContent ?? null", NOTE);

async function waitForFace(session: Session, wanted: string): Promise<void> {
  await eventually(`the toggle showing ${wanted}`, async () => (await face(session)) === wanted, 60_000);
}

async function openTeleop(session: Session, id: string): Promise<void> {
  await openRoute(session, "/desktop/robot/");
  await openRoute(session, `/desktop/robot/?id=${id}`);
  await clickOn(session, "[data-tab='teleoperate']");
  await waitForFace(session, "start");
}

// The robot's remote configuration and calibration.
async function writeRobotFiles(session: Session, nickname: string): Promise<void> {
  expect((await session.invoke("write_remote_config", { nickname, config: CONFIG })).err).toBeUndefined();
  expect((await session.invoke("write_calibration", { robotType: "kestrova", nickname, calibration: CALIBRATION })).err).toBeUndefined();
}

// The note once the robot's last run has been read: its text, or null when there is none.
async function settledNote(session: Session, nickname: string): Promise<string | null> {
  await eventually("the last run read", () =>
    session.execute<boolean>(
      `const store = window.__QUORIN_TEST_STORE__;
       return !!store && store.hasSettled(["command-log", "last-run", "teleop", arguments[0]]);`,
      nickname,
    ),
  );
  return noteText(session);
}

describe("after the program was killed mid-teleoperation", () => {
  const harness = new Harness();
  const ids: Record<string, string> = {};
  beforeAll(async () => {
    await harness.start();
    installStandInTeleop(harness);
  });
  afterAll(() => harness.stop());

  it("the next start says beside Start Control that the last run ended with the program, until a new run starts", async () => {
    await harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      for (const nickname of ["arm", "leg"]) {
        ids[nickname] = await addOwnedRobot(session, nickname);
        await writeRobotFiles(session, nickname);
      }
      await openTeleop(session, ids.arm);
      expect(await settledNote(session, "arm")).toBeNull();
      await clickOn(session, TOGGLE);
      await waitForFace(session, "stop");
      await eventually("the stand-in teleoperation running", () => teleopChildren(harness).length === 1);
      const [program] = programs(harness);
      expect(program).toBeGreaterThan(0);
      process.kill(program, "SIGKILL");
      // The child loses the reader of its output with the program, and ends at its next line.
      await eventually("the program gone", () => programs(harness).length === 0);
      await eventually("the teleoperation child gone with it", () => teleopChildren(harness).length === 0);
    });

    // Started again, at each size: the words lie whole in the window beside Start Control.
    await harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      for (const [width, height] of SIZES) {
        await sized(session, width, height);
        await openTeleop(session, ids.arm);
        const text = await eventually("the note on the last run", () => noteText(session));
        expect(text).toMatch(/^The last teleoperation of this robot, started .+, ended with the program: .*its exit status is unknown\.$/);
        expect(await shownWhole(session, await session.waitFor(NOTE))).toBe(true);
        expect(await shownWhole(session, await session.waitFor(TOGGLE))).toBe(true);
        windowShot(harness, `after-restart-teleop-${width}x${height}`);
      }
      // Another robot's tab says nothing of it.
      await openTeleop(session, ids.leg);
      expect(await settledNote(session, "leg")).toBeNull();
    });

    // A further start still says it; a new run that is stopped ends it, and it stays gone.
    await harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      await sized(session, 1280, 800);
      await openTeleop(session, ids.arm);
      expect(await eventually("the note on the last run", () => noteText(session))).toContain("ended with the program");
      await clickOn(session, TOGGLE);
      await waitForFace(session, "stop");
      expect(await noteText(session)).toBeNull();
      await clickOn(session, "[data-testid='teleop-panel'] h2");
      await clickOn(session, TOGGLE);
      await waitForFace(session, "start");
      // Read again once the run has stopped: its row ended as the program watched it.
      await eventually("the note gone after the stop", async () => (await noteText(session)) === null);
      windowShot(harness, "after-restart-teleop-new-run-stopped");
    });
    await harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      await openTeleop(session, ids.arm);
      expect(await settledNote(session, "arm")).toBeNull();
    });
  }, 600_000);
});
