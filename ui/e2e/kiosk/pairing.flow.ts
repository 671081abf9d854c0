import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { eventually, Harness, type Session } from "../harness";
import { StandInDevice } from "./standIn";
import { clickText, openPage, textOf, waitForText } from "./page";

const ipcPath = join(process.env.QUORIN_BINARY_DIR ?? resolve(__dirname, "../../../build"), "src/main/ipc/quorin-ipc");

// A desktop installation on the same network: the headless program in desktop mode with a
// profile of its own, one command per run.
function desktop(home: string, cmd: string, args: Record<string, unknown>): { ok?: unknown; err?: unknown } {
  const run = spawnSync(ipcPath, [], {
    input: `${JSON.stringify({ cmd, args })}\n`,
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, "data"), DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home, "no-bus")}` },
    timeout: 60_000,
  });
  const lines = run.stdout.toString().trim().split("\n");
  return JSON.parse(lines[lines.length - 1]) as { ok?: unknown; err?: unknown };
}

const dialogShown = (session: Session) => session.execute<boolean>("return document.querySelector(\"[data-testid='pairing-modal']\") !== null");

describe("pairing code dialog", () => {
  let device: StandInDevice;
  const harness = new Harness();
  const desktopHome = mkdtempSync(join(tmpdir(), "quorin-desktop-"));
  beforeAll(async () => {
    device = new StandInDevice();
    await harness.start(device.env());
  });
  afterAll(async () => {
    await harness.stop();
    rmSync(desktopHome, { recursive: true, force: true });
  });

  it("opens on a desktop's request, shows the code until it is used, and closes when the desktop pairs", () =>
    harness.withProgram(["--kiosk"], async (session) => {
      await openPage(session, "/kiosk/robot/");
      const asked = await eventually("the kiosk's service to answer", () => {
        const answer = desktop(desktopHome, "request_kiosk_pairing_modal", { host: "127.0.0.1" });
        return answer.ok !== undefined ? answer : undefined;
      });
      expect(asked.ok).toBeTruthy();
      await eventually("the pairing dialog", () => dialogShown(session));
      await eventually("the code", async () => /^\d{6}$/.test(await textOf(session, "[data-testid='pairing-code']")));
      const code = await textOf(session, "[data-testid='pairing-code']");
      expect(await textOf(session, "[data-testid='pairing-expiry']")).toMatch(/^Expires in (10:00|9:[0-5]\d)$/);
      await waitForText(session, "Enter this code in the desktop app:");

      expect(desktop(desktopHome, "pair_with_kiosk_robot", { host: "127.0.0.1", code: "000000" === code ? "111111" : "000000" }).err).toBeTruthy();
      expect(await dialogShown(session)).toBe(true);
      const paired = desktop(desktopHome, "pair_with_kiosk_robot", { host: "127.0.0.1", code, clientName: "e2e desktop" });
      expect(paired.ok).toBeTruthy();
      await eventually("the dialog to close", async () => !(await dialogShown(session)));
    }));

  it("opens from the settings page and closes with its × button", () =>
    harness.withProgram(["--kiosk"], async (session) => {
      await openPage(session, "/kiosk/settings/");
      await clickText(session, "Show Pairing Code");
      await eventually("the code", async () => /^\d{6}$/.test(await textOf(session, "[data-testid='pairing-code']")));
      await session.click(await session.find("[data-testid='pairing-modal'] [aria-label='Close']"));
      await eventually("the dialog to close", async () => !(await dialogShown(session)));
    }));
});
