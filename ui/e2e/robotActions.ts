// What the robot flows set up: robots added through the core, the runtime's extras and cached
// models, and stand-in teleoperation and inference scripts in the runtime of the harness.

import { spawnSync } from "node:child_process";
import { lstatSync, mkdirSync, readdirSync, readFileSync, readlinkSync, statSync, symlinkSync, unlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect } from "vitest";
import { eventually, type Harness, type Session } from "./harness";
import { holdToast, openRoute } from "./pageActions";
import { clickOn } from "./pointer";

// A robot's remote configuration on this computer (no password) and a calibration of one motor:
// what a teleoperation start needs.
export const LOCAL_ROBOT_CONFIG = { remote_ip: "127.0.0.1", remote_port: "22", username: "kestrova", password: "", left_arm_port: "a", right_arm_port: "b", keyboard: "keyboard", fps: 30 };
export const ONE_MOTOR_CALIBRATION = { shoulder_pan: { id: 1, drive_mode: 0, homing_offset: 0, range_min: 0, range_max: 4095 } };

// An owned robot that can be teleoperated on this computer, with its teleoperation tab open;
// answers its id.
export async function openTeleopOfNewRobot(session: Session, nickname: string): Promise<string> {
  const id = await addOwnedRobot(session, nickname);
  expect((await session.invoke("write_remote_config", { nickname, config: LOCAL_ROBOT_CONFIG })).err).toBeUndefined();
  expect((await session.invoke("write_calibration", { robotType: "kestrova", nickname, calibration: ONE_MOTOR_CALIBRATION })).err).toBeUndefined();
  await openRoute(session, "/desktop/robot/");
  await openRoute(session, `/desktop/robot/?id=${id}`);
  await clickOn(session, "[data-tab='teleoperate']");
  return id;
}

// On the settings page with the extras not installed: the AI runtime card's install, pressed where
// the user scrolls to it (below the window's foot at 800×600), with the toast that holds the text
// held until the flow has seen it.
export async function startExtrasInstall(session: Session, toast: string): Promise<void> {
  const status = await session.waitFor("[data-extras-status]");
  await eventually("the extras status", async () => (await session.text(status)) === "Status: Not installed");
  await session.execute("document.querySelector('[data-action=install-extras]').scrollIntoView({ block: 'center' })");
  await holdToast(session, toast);
  await clickOn(session, "[data-action=install-extras]");
}

export async function addOwnedRobot(session: Session, nickname: string): Promise<string> {
  const template = await session.invoke("upsert_robot_template", { robotType: "kestrova", robotName: "Kestrova" });
  const id = (template.ok as { id: string }).id;
  const added = await session.invoke("add_owned_robot", { request: { robot_id: id, nickname } });
  expect(added.err).toBeUndefined();
  return (added.ok as { id: string }).id;
}

// A stand-in teleoperation script of the robot runtime: it notes its arguments, prints a line
// then a line every 0.2 s; once the file "end" appears beside it, it ends by itself with code 3,
// and once the file "fail" appears, it prints a ConnectionError and exits with code 1.
const TELEOP_SCRIPT = `import os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "args.txt"), "a") as f:
    f.write(" ".join(sys.argv[1:]) + "\\n")
print("teleop ready", flush=True)
end = os.path.join(here, "end")
fail = os.path.join(here, "fail")
step = 0
while not os.path.exists(end):
    if os.path.exists(fail):
        os.remove(fail)
        print("ConnectionError: the robot did not answer", file=sys.stderr, flush=True)
        sys.exit(1)
    step += 1
    print("step %d" % step, flush=True)
    time.sleep(0.2)
os.remove(end)
print("teleop ending", flush=True)
sys.exit(3)
`;

export function findFile(root: string, name: string): string | undefined {
  for (const entry of readdirSync(root)) {
    const path = join(root, entry);
    if (statSync(path).isDirectory()) {
      const found = findFile(path, name);
      if (found) return found;
    } else if (entry === name) {
      return path;
    }
  }
  return undefined;
}

const runtimeModule = (harness: Harness) => join(harness.home, "data", "QuorinStudio", "modules", "lerobot-quorin");

// The installed runtime's interpreter is the system's python.
function runOnSystemPython(harness: Harness): void {
  const python = join(runtimeModule(harness), ".venv", "bin", "python");
  if (lstatSync(python).isSymbolicLink()) return;
  unlinkSync(python);
  symlinkSync("/usr/bin/python3", python);
}

// The desktop AI extras are there: their marker, and an interpreter that imports transformers.
export function installDesktopExtras(harness: Harness): void {
  runOnSystemPython(harness);
  const venv = join(runtimeModule(harness), ".venv");
  const version = spawnSync("/usr/bin/python3", ["-c", "import sys; print('%d.%d' % sys.version_info[:2])"]).stdout.toString().trim();
  writeFileSync(join(venv, "pyvenv.cfg"), `home = /usr/bin\ninclude-system-site-packages = false\nversion = ${version}\n`);
  const transformers = join(venv, "lib", `python${version}`, "site-packages", "transformers");
  mkdirSync(transformers, { recursive: true });
  writeFileSync(join(transformers, "__init__.py"), "");
  writeFileSync(join(harness.home, "data", "QuorinStudio", "setup", "lerobot_quorin_desktop_extras_installed"), "ok");
}

// Trained policies in the harness's model cache, one checkpoint each.
export function addCachedModels(harness: Harness, names: string[]): void {
  for (const name of names) {
    mkdirSync(join(harness.home, ".cache", "huggingface", "lerobot", "ai_models", name, "checkpoints", "000500"), { recursive: true });
  }
}

// Puts the stand-in teleoperation script into the harness's installed runtime, run by the
// system's python; answers the script's folder.
export function installStandInTeleop(harness: Harness): string {
  const module = runtimeModule(harness);
  runOnSystemPython(harness);
  const scriptDir = join(module, "src", "lerobot", "control", "kestrova", "kestrova");
  mkdirSync(scriptDir, { recursive: true });
  writeFileSync(join(scriptDir, "teleoperate.py"), TELEOP_SCRIPT);
  return scriptDir;
}

// A stand-in inference script beside the teleoperation one: it prints a line, then a line every
// 0.2 s until it is ended.
const INFERENCE_SCRIPT = `import sys, time
print("inference started " + " ".join(sys.argv[1:]), flush=True)
step = 0
while True:
    step += 1
    print("inference step %d" % step, flush=True)
    time.sleep(0.2)
`;

// The processes of a stand-in script that run for the robot in the harness's runtime (a robot's
// run of another harness on the machine is not one of them).
export function standInProcesses(harness: Harness, script: string, nickname: string): number[] {
  const found: number[] = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const args = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0");
      if (!args.some((arg) => arg.endsWith(script)) || !args.includes(`--id=${nickname}`)) continue;
      if (readlinkSync(`/proc/${entry}/cwd`).startsWith(runtimeModule(harness))) found.push(Number(entry));
    } catch {
      // It ended meanwhile, or is not this login's.
    }
  }
  return found;
}

export function installStandInInference(harness: Harness): void {
  const scriptDir = installStandInTeleop(harness);
  writeFileSync(join(scriptDir, "inference.py"), INFERENCE_SCRIPT);
}

export const toggleState = (session: Session) =>
  session.execute<{ text: string; disabled: boolean } | null>(
    `const b = document.querySelector("[data-testid='teleop-toggle']");
     return b ? { text: b.textContent.trim(), disabled: b.disabled } : null;`,
  );

export const waitForToggle = (session: Session, text: string) =>
  eventually(`the toggle reading ${text}`, async () => {
    const state = await toggleState(session);
    return state && state.text === text && !state.disabled ? state : undefined;
  });
