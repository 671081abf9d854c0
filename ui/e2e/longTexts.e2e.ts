// Texts as long as the core sends them (a child's output line of almost 64 KiB, a failure of
// 2 MiB) are shown while a teleoperation runs, and the window keeps answering: the Stop ends the
// run, the failure's controls take their clicks.
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { eventually, Harness, type Session } from "./harness";
import { advanceClock, dismissToast, holdCommand, holdToast, openInPage, releaseCommand, waitForButton, waitForTextIn, waitForToast } from "./pageActions";
import { clickOn } from "./pointer";
import { installDesktopExtras, installStandInTeleop, openTeleopOfNewRobot, startExtrasInstall, waitForToggle } from "./robotActions";
import { RuntimeServer } from "./runtimeFixture";
import { ref } from "./sight";
import { START_HOLD_MS } from "../src/components/RunControl";

const TOGGLE = "[data-testid='teleop-toggle']";
const LINES = "[data-testid='robot-logs-lines'] div";

// The longest line the core passes whole is 64 KiB: one of 65,000 letters and no ':' or
// parenthesis, the form that took the page's error-number expression time with its square.
const LONG_LINE = 65_000;
// A stand-in teleoperation that prints, after its first line, long lines of three kinds (letters
// alone; an error number's mark cut short again and again; one of 200,000 letters that the core
// cuts), then 60 more lines of 65,000 letters, so that the panel keeps 50 long rows, then "done",
// and runs on silently until it is ended.
const LONG_TELEOP = `import sys, time
print("teleop ready", flush=True)
print("L" * ${LONG_LINE}, flush=True)
print(("x (os error " * 6000)[:${LONG_LINE}], flush=True)
print("C" * 200000, flush=True)
for i in range(60):
    print(chr(ord("a") + i % 26) * ${LONG_LINE}, flush=True)
print("done", flush=True)
while True:
    time.sleep(1)
`;

async function startTeleop(session: Session, harness: Harness, nickname: string, script?: string): Promise<string> {
  const scriptDir = installStandInTeleop(harness);
  if (script) writeFileSync(join(scriptDir, "teleoperate.py"), script);
  const id = await openTeleopOfNewRobot(session, nickname);
  await waitForToggle(session, "Start Control");
  await advanceClock(session, START_HOLD_MS + 1);
  await clickOn(session, TOGGLE);
  await waitForToggle(session, "Stop Control");
  return id;
}

// A real click on Stop Control, and the run ended by it.
async function stopTeleop(session: Session): Promise<void> {
  // The page area keeps the scroll of the page before: the user brings the control into view.
  await session.execute("document.querySelector(arguments[0]).scrollIntoView({ block: 'center' })", TOGGLE);
  await advanceClock(session, START_HOLD_MS + 1);
  await clickOn(session, TOGGLE);
  await waitForToggle(session, "Start Control");
  expect(await session.execute<string[]>(`return [...document.querySelectorAll("[data-testid='robot-logs-status']")].map((s) => s.textContent)`)).toEqual(["Inactive"]);
}

// The rows the panel shows, by length and first character.
const shownRows = (session: Session) =>
  session.execute<{ length: number; start: string }[]>(
    `return [...document.querySelectorAll(arguments[0])].map((row) => ({ length: row.textContent.length, start: row.textContent.slice(0, 12) }))`,
    LINES,
  );

describe("a robot's output line as long as the core passes", () => {
  const harness = new Harness();
  beforeAll(() => harness.start());
  afterAll(() => harness.stop());

  it("shows the long lines and stops the run on a click while they show", () =>
    harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      await startTeleop(session, harness, "long-arm", LONG_TELEOP);
      await waitForTextIn(session, LINES, "[long-arm] done");
      const rows = await shownRows(session);
      // The panel keeps the last 50 lines: 49 long ones, whole with their prefix, and the last.
      expect(rows).toHaveLength(50);
      const long = rows.filter((row) => row.length >= LONG_LINE);
      expect(long).toHaveLength(49);
      for (const row of long) expect(row.length).toBe(LONG_LINE + "[long-arm] ".length);
      await stopTeleop(session);
      // The lines stay after the run, and the page still answers: the tab switch is taken.
      expect((await shownRows(session)).filter((row) => row.length >= LONG_LINE).length).toBe(long.length);
      await clickOn(session, "[data-tab='config']");
      await session.waitFor("input[name='remote_ip']");
    }),
  300_000);

  it("a line of error-number marks is shaped whole, and a line past the core's cut arrives in pieces", () =>
    harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      const script = `import time
print("x (os error " * 5000 + "Broken pipe (os error 32)", flush=True)
print("C" * 200000, flush=True)
print("done", flush=True)
while True:
    time.sleep(1)
`;
      await startTeleop(session, harness, "mark-arm", script);
      await waitForTextIn(session, LINES, "[mark-arm] done");
      const texts = await session.execute<string[]>(`return [...document.querySelectorAll(arguments[0])].map((row) => row.textContent)`, LINES);
      const marks = texts.find((text) => text.includes("x (os error x"));
      // Only the whole mark at its end goes; the message before it reads from the last '('.
      expect({ end: marks?.slice(-40), length: marks?.length }).toEqual({ end: "x (os error ".repeat(3).slice(-17) + "x (os error Broken pipe", length: "[mark-arm] ".length + 60_000 + "Broken pipe".length });
      const pieces = texts.filter((text) => text.includes("CCCC"));
      expect(pieces.length).toBeGreaterThan(1);
      expect(pieces.reduce((sum, text) => sum + text.replace(/^\[mark-arm\] /, "").length, 0)).toBe(200_000);
      await stopTeleop(session);
    }),
  300_000);
});

// A failure text of 2 MiB on one line without a space, as a tool or the hub client may leave.
const HUGE = 2 * 1024 * 1024;

describe("a failure of 2 MiB while a teleoperation runs", () => {
  const server = new RuntimeServer();
  const harness = new Harness();
  const texts = mkdtempSync(join(tmpdir(), "quorin-e2e-texts-"));
  beforeAll(async () => {
    await server.start();
    const failure = join(texts, "failure.txt");
    writeFileSync(failure, "E".repeat(HUGE));
    await harness.start({ ...server.env(), FAKE_UV_FAIL: [`pip install -e .[kestrova]=>1=>@${failure}`, `pip install -e .[kestrova-desktop,xvla]=>1=>@${failure}`].join(";;") });
  });
  afterAll(async () => {
    await harness.stop();
    await server.stop();
    rmSync(texts, { recursive: true, force: true });
  });

  it("the AI runtime card's install: the failure shows, its disclosure opens, and Stop ends the run", () =>
    harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      await startTeleop(session, harness, "busy-arm");
      await openInPage(session, "/desktop/settings/");
      await startExtrasInstall(session, "EEEE");
      await waitForToast(session, "EEEE", 180_000);
      await session.waitFor("[data-extras-failure]");
      // The whole text is behind the disclosure, and it opens on a click.
      const summary = "[data-extras-failure] [data-failure-details] summary";
      await session.execute("document.querySelector(arguments[0]).scrollIntoView({ block: 'center' })", summary);
      await clickOn(session, summary);
      await eventually("the disclosure open", () => session.execute<boolean>("return document.querySelector('[data-extras-failure] [data-failure-details]').open"));
      const pre = await session.find("[data-extras-failure] [data-failure-details] pre");
      expect(await session.execute<number>("return arguments[0].textContent.length", ref(pre))).toBeGreaterThanOrEqual(HUGE);
      await dismissToast(session, "EEEE");
      // With the failure in view, the Remote Controls bar leads to the robot, whose Stop is taken.
      await clickOn(session, "[data-testid='remote-control-bar'] [data-remote-chips] button");
      await session.waitFor(TOGGLE);
      await waitForToggle(session, "Stop Control");
      await stopTeleop(session);
    }),
  300_000);

  it("a model download: the failure shows in the dialog, and after Close the Stop ends the run", () =>
    harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      installDesktopExtras(harness);
      const hub = join(harness.home, "data", "QuorinStudio", "modules", "lerobot-quorin", ".venv");
      installHugeHub(hub);
      await startTeleop(session, harness, "load-arm");
      await openInPage(session, "/desktop/models/");
      await session.click(await waitForButton(session, "Download Model"));
      await session.sendKeys(await session.waitFor("#download-model-repo"), "org/model");
      await holdToast(session, "Model download failed.");
      await session.click(await waitForButton(session, "Download"));
      await session.waitFor("[data-download-status=error]", 180_000);
      await dismissToast(session, "Model download failed.");
      await clickOn(session, "[data-failure-details] summary");
      await eventually("the disclosure open", () => session.execute<boolean>("return document.querySelector('[data-failure-details]').open"));
      const pre = await session.find("[data-failure-details] pre");
      expect(await session.execute<number>("return arguments[0].textContent.length", ref(pre))).toBeGreaterThanOrEqual(HUGE);
      await clickOn(session, "[role=dialog] button[aria-label=Close]");
      await eventually("the dialog closed", () => session.execute<boolean>(`return document.querySelector("[role=dialog]") === null`));
      await clickOn(session, "[data-testid='remote-control-bar'] [data-remote-chips] button");
      await waitForToggle(session, "Stop Control");
      await stopTeleop(session);
    }),
  300_000);

  // Last: it takes the installed runtime away.
  it("the setup page's install: the failure shows with its disclosure in reach, and the retry is taken", () => {
    rmSync(join(harness.home, "data", "QuorinStudio"), { recursive: true, force: true });
    return harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/setup/");
      await clickOn(session, "[data-action=setup-run]");
      await eventually("the failed setup", () => session.execute<boolean>(`return document.querySelector("[data-error=setup]") !== null && !document.querySelector("[data-action=setup-run]").disabled`), 180_000);
      const summary = "[data-error=setup] [data-failure-details] summary";
      await clickOn(session, summary);
      await eventually("the disclosure open", () => session.execute<boolean>("return document.querySelector('[data-error=setup] [data-failure-details]').open"));
      const pre = await session.find("[data-error=setup] [data-failure-details] pre");
      expect(await session.execute<number>("return arguments[0].textContent.length", ref(pre))).toBeGreaterThanOrEqual(HUGE);
      await holdCommand(session, "setup_run");
      await clickOn(session, "[data-action=setup-run]");
      await eventually("the retried setup", () => session.execute<boolean>(`return document.querySelector("[data-action=setup-run]").disabled && document.querySelector("[data-error=setup]") === null`));
      await releaseCommand(session, "setup_run");
      await eventually("the setup failed again", () => session.execute<boolean>(`return document.querySelector("[data-error=setup]") !== null && !document.querySelector("[data-action=setup-run]").disabled`), 180_000);
    });
  }, 300_000);
});

// The hub client of a download that fails with one line of 2 MiB.
function installHugeHub(venv: string): void {
  const source = `class HfApi:
    def list_repo_tree(self, **kwargs):
        raise RuntimeError("E" * ${HUGE})

def snapshot_download(**kwargs):
    raise RuntimeError("E" * ${HUGE})
`;
  const lib = join(venv, "lib");
  const version = spawnSync("/usr/bin/python3", ["-c", "import sys; print('%d.%d' % sys.version_info[:2])"]).stdout.toString().trim();
  const hub = join(lib, `python${version}`, "site-packages", "huggingface_hub");
  mkdirSync(hub, { recursive: true });
  writeFileSync(join(hub, "__init__.py"), source);
}
