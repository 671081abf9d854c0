import { existsSync, mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { eventually, Harness, type Session } from "./harness";
import { openRoute, pageText, pressButton, waitForText } from "./pageActions";

async function logFolder(session: Session): Promise<string> {
  const answer = await session.invoke("get_log_dir");
  expect(typeof answer.ok).toBe("string");
  return answer.ok as string;
}

describe("logs pages", () => {
  const harness = new Harness();
  beforeAll(() => harness.start());
  afterAll(() => harness.stop());

  it("the desktop page shows, refreshes and clears the real log files", () =>
    harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      const folder = await logFolder(session);
      mkdirSync(folder, { recursive: true });
      writeFileSync(join(folder, "pairing.log"), "2026-03-01T10:00:00Z pairing started with kiosk-e2e\n");
      writeFileSync(join(folder, "runtime.log"), "2026-03-01T10:00:05Z runtime line one\n");
      await openRoute(session, "/desktop/settings/logs/");
      const shown = await waitForText(session, "runtime line one");
      expect(shown).toContain("pairing started with kiosk-e2e");
      expect(shown).toContain(folder);
      expect(shown).toContain("Combined logs from the app data folder, sorted by timestamp.");

      writeFileSync(join(folder, "later.log"), "2026-03-01T10:01:00Z written after the page opened\n");
      expect(await pageText(session)).not.toContain("written after the page opened");
      await pressButton(session, "Refresh");
      await waitForText(session, "written after the page opened");

      await pressButton(session, "Clear Logs");
      await pressButton(session, "Delete");
      await waitForText(session, "No logs yet.");
      await eventually("the log files deleted", () => !existsSync(join(folder, "pairing.log")) && !existsSync(join(folder, "later.log")));
      // A refresh shows only what was written since.
      await pressButton(session, "Refresh");
      await eventually("the refreshed lines", async () => {
        const text = await pageText(session);
        return !text.includes("Loading...") && !text.includes("runtime line one");
      });
      expect(readdirSync(folder).filter((name) => name.includes("pairing"))).toEqual([]);
    }));

  it("the kiosk page shows the folder and the lines in the kiosk frame", () =>
    harness.withProgram(["--kiosk"], async (session) => {
      await session.waitForPath("/kiosk/");
      const folder = await logFolder(session);
      mkdirSync(folder, { recursive: true });
      writeFileSync(join(folder, "robot.log"), "2026-03-02T08:00:00Z kiosk robot host ready\n");
      await openRoute(session, "/kiosk/settings/logs/");
      const shown = await waitForText(session, "kiosk robot host ready");
      expect(shown).toContain("Review local log files captured on the robot.");
      expect(shown).toContain(folder);
      expect(shown).not.toContain("Open Logs Folder");
    }));
});
