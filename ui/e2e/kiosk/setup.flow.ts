import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { eventually, Harness, type Session } from "../harness";
import { DEVICE_DIR, StandInDevice } from "./standIn";
import { clickText, pageText, textOf, waitForText } from "../pageActions";
import { openPage } from "./page";

// Local repositories may serve submodules only with the file transport allowed.
const GIT_ENV = { GIT_CONFIG_COUNT: "1", GIT_CONFIG_KEY_0: "protocol.file.allow", GIT_CONFIG_VALUE_0: "always" };

function git(cwd: string, ...args: string[]): string {
  const run = spawnSync("git", ["-c", "user.name=Kiosk Test", "-c", "user.email=kiosk@test", ...args], {
    cwd,
    env: { ...process.env, ...GIT_ENV },
  });
  if (run.status !== 0) throw new Error(`git ${args.join(" ")}: ${run.stderr.toString()}`);
  return run.stdout.toString().trim();
}

// The kiosk project and its runtime module as two remotes, the device's checkout cloned from
// them, and one newer commit on each remote, so that the kiosk has an update to take.
function makeRepositories(base: string, marker: string) {
  const lerobotWork = join(base, "lerobot-work");
  const kioskWork = join(base, "kiosk-work");
  const lerobotRemote = join(base, "lerobot.git");
  const kioskRemote = join(base, "kiosk.git");
  mkdirSync(lerobotWork, { recursive: true });
  git(lerobotWork, "init", "-q", "-b", "main");
  writeFileSync(join(lerobotWork, "README"), "runtime 1\n");
  git(lerobotWork, "add", ".");
  git(lerobotWork, "commit", "-q", "-m", "runtime 1");
  git(base, "clone", "-q", "--bare", lerobotWork, lerobotRemote);

  mkdirSync(join(kioskWork, "setup/kiosk"), { recursive: true });
  git(kioskWork, "init", "-q", "-b", "main");
  writeFileSync(join(kioskWork, "setup/kiosk/setup.py"), `import pathlib, sys\npathlib.Path(${JSON.stringify(marker)}).write_text(" ".join(sys.argv[1:]))\nprint("kiosk setup done")\n`);
  git(kioskWork, "submodule", "add", "-q", "-b", "main", lerobotRemote, "modules/lerobot-quorin");
  git(kioskWork, "commit", "-q", "-m", "kiosk 1");
  git(base, "clone", "-q", "--bare", kioskWork, kioskRemote);

  rmSync(DEVICE_DIR, { recursive: true, force: true });
  git(base, "clone", "-q", "--recurse-submodules", kioskRemote, DEVICE_DIR);

  writeFileSync(join(lerobotWork, "README"), "runtime 2\n");
  git(lerobotWork, "commit", "-q", "-am", "runtime 2");
  git(lerobotWork, "push", "-q", lerobotRemote, "main");
  writeFileSync(join(kioskWork, "VERSION"), "2\n");
  git(kioskWork, "add", ".");
  git(kioskWork, "commit", "-q", "-m", "kiosk 2");
  git(kioskWork, "push", "-q", kioskRemote, "main");
  return { kioskRemote, lerobotRemote };
}

const stepStatuses = (session: Session) =>
  session.execute<string[]>(
    "return [...document.querySelectorAll('[data-testid=setup-steps] li')].map((li) => li.dataset.step + ' ' + li.querySelector('[data-status]').innerText)",
  );

describe("kiosk setup page", () => {
  let device: StandInDevice;
  const harness = new Harness();
  const base = mkdtempSync(join(tmpdir(), "quorin-kiosk-git-"));
  const marker = join(base, "setup-ran");
  let remotes: { kioskRemote: string; lerobotRemote: string };
  beforeAll(async () => {
    device = new StandInDevice({ withRuntime: false });
    remotes = makeRepositories(base, marker);
    await harness.start({ ...device.env(), ...GIT_ENV });
  });
  afterAll(async () => {
    await harness.stop();
    rmSync(base, { recursive: true, force: true });
  });

  it("repairs the runtime and updates the kiosk, reached from the top bar's Update button", () =>
    harness.withProgram(["--kiosk"], async (session) => {
      await openPage(session, "/kiosk/");
      await clickText(session, "Update");
      await session.waitForPath("/kiosk/setup/");
      expect(await session.execute("return document.querySelector('nav') === null")).toBe(true);

      await clickText(session, "Repair lerobot");
      await waitForText(session, "Lerobot repair complete.", 60_000);
      expect(await stepStatuses(session)).toEqual(["submodules SUCCESS", "complete SUCCESS"]);
      expect(await textOf(session, "[data-testid='setup-log']")).toBe(
        ["Updating lerobot-quorin submodule", "lerobot-quorin updated", "Repair complete", "Lerobot repair complete."].join("\n"),
      );

      await clickText(session, "Update kiosk");
      await waitForText(session, "Kiosk update complete.", 120_000);
      expect(await stepStatuses(session)).toEqual(["fetch SUCCESS", "reset SUCCESS", "submodules SUCCESS", "setup SUCCESS", "complete SUCCESS"]);
      const log = await textOf(session, "[data-testid='setup-log']");
      expect(log.split("\n")).toEqual([
        "Fetching latest kiosk code",
        "Resetting to origin/main",
        "Updating submodules",
        "Running kiosk setup (this can take 30-40 minutes)",
        "Kiosk update complete",
        "Kiosk update complete.",
      ]);
      expect(git(DEVICE_DIR, "rev-parse", "HEAD")).toBe(git(remotes.kioskRemote, "rev-parse", "main"));
      // The runtime module sits at the commit that the updated checkout records for it.
      expect(git(join(DEVICE_DIR, "modules/lerobot-quorin"), "rev-parse", "HEAD")).toBe(git(DEVICE_DIR, "rev-parse", "HEAD:modules/lerobot-quorin"));
      expect(existsSync(marker)).toBe(true);
      expect(await pageText(session)).toContain("Back to settings");
    }));

  it("shows a failed update and lets it run again", () =>
    harness.withProgram(["--kiosk"], async (session) => {
      writeFileSync(join(base, "kiosk-work/setup/kiosk/setup.py"), "import sys\nsys.exit(3)\n");
      git(join(base, "kiosk-work"), "commit", "-q", "-am", "kiosk 3");
      git(join(base, "kiosk-work"), "push", "-q", remotes.kioskRemote, "main");
      await openPage(session, "/kiosk/setup/");
      await clickText(session, "Update kiosk");
      await eventually("the failure banner", async () => (await textOf(session, "[data-testid='setup-error']")) === "Kiosk setup failed.", 120_000);
      expect(await stepStatuses(session)).toEqual(["fetch SUCCESS", "reset SUCCESS", "submodules SUCCESS", "setup STARTED", "complete ERROR"]);
      expect(await session.execute("return [...document.querySelectorAll('button')].find((b) => b.innerText.trim() === 'Update kiosk').disabled")).toBe(false);
    }));
});
