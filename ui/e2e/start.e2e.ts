import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { Harness } from "./harness";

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

  it("shows the not-found page on /404 without the chrome", () =>
    harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      await session.execute("window.location.assign('/404')");
      await session.waitForPath("/404");
      await session.waitFor(".not-found h1");
      expect(await session.execute("return document.title")).toBe("404: This page could not be found.");
      expect(await session.execute("return document.querySelector('nav') === null")).toBe(true);
    }));
});
