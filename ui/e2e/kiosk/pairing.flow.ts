import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { eventually, Harness, type Session } from "../harness";
import { StandInDevice } from "./standIn";
import { clickText, textOf, waitForText } from "../pageActions";
import { openPage } from "./page";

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

// One request line to the kiosk's service from a loopback address of its own, as another
// machine on the network would send it; the answer's message.
function askKiosk(from: string, request: Record<string, unknown>): Promise<string> {
  return new Promise((resolveAnswer, reject) => {
    const socket = connect({ host: "127.0.0.1", port: 42112, localAddress: from });
    let answer = "";
    socket.on("connect", () => socket.write(`${JSON.stringify(request)}\n`));
    socket.on("data", (chunk) => (answer += chunk.toString()));
    socket.on("error", reject);
    socket.on("close", () => {
      try {
        resolveAnswer((JSON.parse(answer) as { message: string }).message);
      } catch {
        reject(new Error(`no answer from the kiosk: ${JSON.stringify(answer)}`));
      }
    });
  });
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
      expect(await textOf(session, "[data-testid='pairing-expiry']")).toMatch(/^Expires in (10:00|\d:[0-5]\d)$/);
      await waitForText(session, "Enter this code in the desktop app:");

      expect(desktop(desktopHome, "pair_with_kiosk_robot", { host: "127.0.0.1", code: "000000" === code ? "111111" : "000000" }).err).toBeTruthy();
      expect(await dialogShown(session)).toBe(true);
      const paired = desktop(desktopHome, "pair_with_kiosk_robot", { host: "127.0.0.1", code, clientName: "e2e desktop" });
      expect(paired.ok).toBeTruthy();
      await eventually("the dialog to close", async () => !(await dialogShown(session)));
    }));

  // Guessers on twenty addresses spend the budget of wrong codes, and pairing pauses: the dialog
  // says so in place of the code and lists the addresses that asked, and even the right code is
  // refused; the owner's desktop is told its own address. The user picks it in the window; the
  // guessers, still at it, are told that pairing is paused, and the owner pairs with the fresh
  // code shown at the first try. The dialog's periodic read of the code is held off for the whole
  // flow, so only the kiosk's events, its list and the pick bring the states to the screen.
  it("says pairing is paused under guesses, and the owner picked on the screen pairs with the fresh code", () =>
    harness.withProgram(["--kiosk"], async (session) => {
      await openPage(session, "/kiosk/robot/");
      await session.execute(
        `const every = window.setInterval.bind(window);
         window.setInterval = (fn, ms, ...rest) => (ms === 30000 ? 0 : every(fn, ms, ...rest));`,
      );
      await eventually("the kiosk's service to answer", () => desktop(desktopHome, "request_kiosk_pairing_modal", { host: "127.0.0.1" }).ok);
      await eventually("the code", async () => /^\d{6}$/.test(await textOf(session, "[data-testid='pairing-code']")));
      const first = await textOf(session, "[data-testid='pairing-code']");
      const wrong = first === "000000" ? "111111" : "000000";
      const paused = (address: string) =>
        `Pairing is paused on the robot after wrong codes from the network; on its screen pick this desktop's address, ${address}, and enter the new code`;

      const peers = Array.from({ length: 20 }, (_, i) => `127.0.0.${i + 2}`);
      let compared = 0;
      for (let round = 0; round < 3; round++) {
        for (const peer of peers) {
          const answer = await askKiosk(peer, { action: "pair", code: wrong });
          if (answer === "Invalid pairing code") compared++;
          else expect(answer).toBe(paused(peer));
        }
      }
      // The first flow's wrong code counts too: the kiosk keeps what bounds guessing across its restarts.
      expect(compared).toBe(9);
      await eventually("the paused state on the screen", async () =>
        (await textOf(session, "[data-testid='pairing-paused']")).includes("Wrong pairing codes came from the network"),
      );
      expect(await askKiosk(peers[0], { action: "pair", code: first })).toBe(paused(peers[0]));
      const refused = desktop(desktopHome, "pair_with_kiosk_robot", { host: "127.0.0.1", code: first, clientName: "e2e desktop" });
      expect(refused.err).toBe(`Pairing rejected by robot 127.0.0.1: ${paused("127.0.0.1")}`);

      const owner = "[data-testid='pairing-asking'][data-address='127.0.0.1']";
      await eventually("the owner's address in the list", () =>
        session.execute<boolean>("return document.querySelector(arguments[0]) !== null", owner),
      );
      await session.click(await session.find(owner));
      await session.click(await session.find("[data-testid='pairing-resume']"));
      await eventually("a fresh code", async () => {
        const shown = await textOf(session, "[data-testid='pairing-code']").catch(() => "");
        return /^\d{6}$/.test(shown) && shown !== first;
      });
      const shown = await textOf(session, "[data-testid='pairing-code']");
      expect(await textOf(session, "[data-testid='pairing-expiry']")).toMatch(/^Expires in (10:00|\d:[0-5]\d)$/);
      expect(await textOf(session, "[data-testid='pairing-picked']")).toBe("Only the desktop at 127.0.0.1 can pair now");
      for (const peer of peers) expect(await askKiosk(peer, { action: "pair", code: shown })).toBe(paused(peer));
      const paired = desktop(desktopHome, "pair_with_kiosk_robot", { host: "127.0.0.1", code: shown, clientName: "e2e desktop" });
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
