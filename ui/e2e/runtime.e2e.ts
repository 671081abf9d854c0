import { chmodSync, existsSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { eventually, Harness, type Session } from "./harness";
import { holdCommand, holdToast, openRoute, pageText, pressButton, releaseCommand, seeToast, waitForText } from "./pageActions";
import { RuntimeServer } from "./runtimeFixture";

// The status word of each step row, in order.
function stepStatuses(session: Session): Promise<Record<string, string>> {
  return session.execute(
    `return Object.fromEntries([...document.querySelectorAll("[data-step]")].map((row) => [row.dataset.step, row.dataset.status]));`,
  );
}

function progressValue(session: Session): Promise<number> {
  return session.execute(`return Number(document.querySelector("[role=progressbar]")?.getAttribute("aria-valuenow") ?? -1)`);
}

describe("local robot runtime from a fresh profile", () => {
  const server = new RuntimeServer();
  const harness = new Harness();
  const data = () => join(harness.home, "data", "QuorinStudio");
  const installGate = () => join(harness.home, "uv-install-gate");

  beforeAll(async () => {
    await server.start();
    // The package tool's installs wait until the first case, having looked at the page they
    // hold, opens the gate; it stays open for the cases after it.
    mkdirSync(installGate(), { recursive: true });
    await harness.start({ ...server.env(), FAKE_UV_HOLD_INSTALL: installGate() });
    // A fresh profile: nothing of the runtime is installed.
    rmSync(data(), { recursive: true, force: true });
  });
  afterAll(async () => {
    await harness.stop();
    await server.stop();
  });

  it("is sent to setup and installs the runtime with its progress to the end", () =>
    harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/setup/");
      await waitForText(session, "Prepare the local robot runtime");
      expect(Object.values(await stepStatuses(session)).every((s) => s === "pending")).toBe(true);
      expect(await pageText(session)).not.toContain("Update modules");

      await pressButton(session, "Install modules");
      // The rows and the bar follow the installer's reports while it runs: held at its
      // dependencies, the steps before them are done and theirs has begun.
      await eventually("the package tool's install waiting at the gate", () => existsSync(join(installGate(), "waiting.pid")), 240_000);
      const held = await eventually("the installation held at its dependencies", async () => {
        const statuses = await stepStatuses(session);
        return statuses.deps === "started" ? statuses : undefined;
      });
      expect(held).toEqual({ reset: "pending", download: "success", extract: "success", uv: "success", venv: "success", deps: "started", protobuf: "pending", complete: "pending" });
      expect(await progressValue(session)).toBe(4);
      expect(await pageText(session)).not.toContain("Go to desktop");
      writeFileSync(join(installGate(), "open"), "");
      await eventually("the completed installation", async () => (await pageText(session)).includes("Go to desktop"), 240_000);
      expect(await progressValue(session)).toBe(8);
      const statuses = await stepStatuses(session);
      expect(statuses).toEqual({
        reset: "success",
        download: "success",
        extract: "success",
        uv: "success",
        venv: "success",
        deps: "success",
        protobuf: "success",
        complete: "success",
      });
      const text = await pageText(session);
      expect(text).toContain("Setup log");
      expect(text).toContain("Downloading lerobot-quorin");
      expect(text).toContain("Setup complete");
      expect(text).toContain("Repair modules");
      expect(text).toContain("Update modules");
      expect(readFileSync(join(data(), "setup", "lerobot_quorin_installed"), "utf8")).toBe("ok");
      expect(existsSync(join(data(), "modules", "lerobot-quorin", ".venv", "bin", "python"))).toBe(true);

      await pressButton(session, "Go to desktop");
      await session.waitForPath("/desktop/");
      await waitForText(session, "Welcome back!");
    }),
    600_000,
  );

  it("installs the AI extras from the settings page's card with its steps", () =>
    harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      await openRoute(session, "/desktop/settings/");
      const base = await session.waitFor("[data-base-status]");
      await eventually("the base status", async () => (await session.text(base)) === "Status: Installed");
      const status = await session.waitFor("[data-extras-status]");
      await eventually("the extras status", async () => (await session.text(status)) === "Status: Not installed");
      expect(await pageText(session)).toContain("Missing: desktop extras marker");

      await holdToast(session, "AI runtime modules installed.");
      await holdCommand(session, "setup_desktop_extras_run");
      await pressButton(session, "Install AI Modules");
      await waitForText(session, "Installing desktop extras. This can take a few minutes.");
      await releaseCommand(session, "setup_desktop_extras_run");
      await eventually("the installed extras", async () => (await session.text(status)) === "Status: Installed", 180_000);
      await seeToast(session, "AI runtime modules installed.");
      const text = await pageText(session);
      expect(text).toContain("Reinstall AI Modules");
      expect(text).toContain("Open Modules Folder");
      expect(text).not.toContain("Install steps");
      expect(existsSync(join(data(), "setup", "lerobot_quorin_desktop_extras_installed"))).toBe(true);
    }),
    600_000,
  );

  // The first route is chosen by the runtime's files; the full check asks the environment's
  // interpreter once the home page is shown. An interpreter that no longer answers for the
  // runtime leads on from the home page to the setup page.
  it("goes on from the home page to setup when the installed environment does not answer for the runtime", async () => {
    const python = join(data(), "modules", "lerobot-quorin", ".venv", "bin", "python");
    renameSync(python, `${python}.kept`);
    writeFileSync(python, "#!/bin/sh\nexit 1\n");
    chmodSync(python, 0o755);
    try {
      await harness.withProgram([], async (session) => {
        await session.waitForPath("/desktop/setup/");
        await waitForText(session, "Prepare the local robot runtime");
        // The start page, the home page, then the setup page.
        expect(await session.execute<number>("return window.history.length")).toBe(3);
      });
    } finally {
      rmSync(python, { force: true });
      renameSync(`${python}.kept`, python);
    }
  });
});
