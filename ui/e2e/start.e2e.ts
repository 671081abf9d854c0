import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { eventually, Harness } from "./harness";
import { SilentResolverNamespace } from "./netns";
import { openRoute, waitForText } from "./pageActions";

describe("start page", () => {
  const harness = new Harness();
  beforeAll(() => harness.start());
  afterAll(() => harness.stop());

  it("routes a kiosk to its own area in the kiosk frame", () =>
    harness.withProgram(["--kiosk"], async (session) => {
      await session.waitForPath("/kiosk/");
      expect(await session.text(await session.waitFor("nav a[data-active='true']"))).toBe("Home");
      expect(await session.execute("return document.title")).toBe("Quorin Studio - The #1 Hub of Robotics Control");
    }));

  it("routes a desktop to its area inside the desktop chrome", () =>
    harness.withProgram([], async (session) => {
      // The runtime check decides between the home page and the setup page.
      const setup = await session.invoke("setup_check");
      const installed = (setup.ok as { installed?: boolean } | undefined)?.installed;
      await session.waitForPath(installed === false ? "/desktop/setup/" : "/desktop/");
      if (installed === false) return;
      expect(await session.text(await session.waitFor("nav button[data-active='true']"))).toBe("Home");
      // The side bar moves client-side and marks its item.
      await session.click(await session.find("nav button:nth-child(2)"));
      await session.waitForPath("/desktop/robot/");
      expect(await session.text(await session.waitFor("nav button[data-active='true']"))).toBe("Robots");
    }));

  it("shows the not-found page on /404 in the app's own frame, with the way home", () =>
    harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      await openRoute(session, "/404");
      await session.waitFor("[data-page='NotFound'] h1");
      expect(await session.execute("return document.title")).toBe("404: This page could not be found.");
      expect(await session.execute("return document.querySelector('nav') !== null")).toBe(true);
      await session.click(await session.waitFor("[data-page='NotFound'] a, [data-page='NotFound'] button"));
      await session.waitForPath("/desktop/");
    }));
});

describe("a start whose name resolution does not answer", () => {
  const net = new SilentResolverNamespace();
  const harness = new Harness();
  beforeAll(async () => {
    await net.start();
    await harness.start({}, { netns: net.name });
  });
  afterAll(async () => {
    await harness.stop();
    await net.stop();
  });

  it.each([
    ["a desktop", [], "/desktop/", "Welcome back!"],
    ["a kiosk", ["--kiosk"], "/kiosk/", "Robot"],
  ])("reaches the page of %s while the update check waits, and gives the check up", (_, args, path, text) => {
    const frontendLog = join(harness.home, "data", "QuorinStudio", "logs", "frontend.log");
    const givenUp = () =>
      existsSync(frontendLog)
        ? readFileSync(frontendLog, "utf8").split("\n").filter((line) => line.includes("❌ Update check failed: no answer within 5 s")).length
        : 0;
    const before = givenUp();
    const asked = net.queries.length;
    return harness.withProgram(args, async (session) => {
      await session.waitForPath(path);
      await waitForText(session, text);
      // The update check asked for the update server's address, and no answer came.
      await eventually("the update server's name asked", () => net.queries.slice(asked).some((name) => name.startsWith("updates.")));
      await eventually("the update check given up", () => givenUp() > before);
      expect(readFileSync(frontendLog, "utf8")).not.toContain("Update check result");
    });
  });
});
