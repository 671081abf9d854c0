import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { eventually, Harness, type Session } from "./harness";
import { advanceClock, clickText, openInPage, openRoute, pressElement, waitForText } from "./pageActions";
import { START_HOLD_MS } from "../src/components/RunControl";
import { ref, shownWhole } from "./sight";
import { addCachedModels, addOwnedRobot, installDesktopExtras, installStandInTeleop, waitForToggle } from "./robotActions";

// What sticks out of the window: a page wider than the window, or a page area that scrolls
// sideways.
function overflow(session: Session): Promise<string[]> {
  return session.execute(`
    const problems = [];
    const page = document.documentElement;
    if (page.scrollWidth > window.innerWidth) problems.push("the page is " + page.scrollWidth + " px wide in " + window.innerWidth);
    const area = document.querySelector("[data-page-area]");
    if (area && area.scrollWidth > area.clientWidth) problems.push("the page area is " + area.scrollWidth + " px wide in " + area.clientWidth);
    return problems;`);
}

// The top of the element lies in the window, once a smooth scroll has ended.
function topInView(session: Session, css: string): Promise<unknown> {
  return eventually(`${css} scrolled into view`, () =>
    session.execute<boolean>(
      `const r = document.querySelector(arguments[0])?.getBoundingClientRect();
       return !!r && r.top >= 0 && r.top < window.innerHeight - 40;`,
      css,
    ),
  );
}

// Moves to the route inside the page, as its links do: what the page holds in memory (the
// robots under remote control) stays, where a new load of the document would drop it.
const SIZES: [number, number][] = [
  [800, 600],
  [1280, 800],
];

describe("every desktop page at the window's smallest and usual size", () => {
  const harness = new Harness();
  beforeAll(async () => {
    await harness.start();
    installStandInTeleop(harness);
    installDesktopExtras(harness);
    addCachedModels(harness, ["fold-shorts", "stack-cups", "pour-tea", "sort-socks", "wipe-table"]);
  });
  afterAll(() => harness.stop());

  it.each(SIZES)("at %d×%d", (width, height) =>
    harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      await session.setWindowSize(width, height);
      await eventually(`a ${width}×${height} window`, async () =>
        (await session.execute<boolean>("return window.innerWidth === arguments[0] && window.innerHeight === arguments[1]", width, height)),
      );
      const reachable = await addOwnedRobot(session, `reach-${width}`);
      const noHost = await addOwnedRobot(session, `nohost-${width}`);
      const config = { remote_ip: "127.0.0.1", remote_port: "22", username: "kestrova", password: "", left_arm_port: "a", right_arm_port: "b", keyboard: "keyboard", fps: 30 };
      expect((await session.invoke("write_remote_config", { nickname: `reach-${width}`, config })).err).toBeUndefined();
      expect((await session.invoke("sync_ai_models_from_cache")).err).toBeUndefined();

      for (const [path, text] of [
        ["/desktop/", "Welcome back!"],
        ["/desktop/robot/", "Manage your nearby robots."],
        ["/desktop/models/", "Your AI Models"],
        ["/desktop/settings/", "Open Base Setup"],
        ["/desktop/settings/logs/", "Combined logs from the app data folder, sorted by timestamp."],
        ["/desktop/setup/", "Prepare the local robot runtime"],
      ]) {
        await openRoute(session, path);
        await waitForText(session, text);
        expect({ path, problems: await overflow(session) }).toEqual({ path, problems: [] });
        expect({ path, heading: await shownWhole(session, await session.find("h1")) }).toEqual({ path, heading: true });
      }

      // Every tab of the robot view is in reach, and no tab makes the page stick out.
      await openRoute(session, "/desktop/robot/");
      await openRoute(session, `/desktop/robot/?id=${noHost}`);
      await session.waitFor("[data-robot-tabs]");
      for (const tab of ["overview", "teleoperate", "ai", "config"]) {
        const button = await session.waitFor(`[data-tab='${tab}']`);
        expect({ tab, shown: await shownWhole(session, button) }).toEqual({ tab, shown: true });
        await session.click(button);
        await session.waitFor(`[data-tab='${tab}'][data-selected='true']`);
        expect({ tab, problems: await overflow(session) }).toEqual({ tab, problems: [] });
      }

      // The disabled Start button says why on hover, whole.
      await clickText(session, "Teleoperate", "[data-tab]");
      await session.waitFor("[data-testid='teleop-toggle']");
      await eventually("the reason", async () =>
        (await session.execute<string>("return document.getElementById('teleop-control-tooltip')?.textContent ?? ''")) ===
        "Set the robot's Host in the Config tab before controlling",
      );
      // A disabled button takes no pointer: the box around it does.
      await session.hover(await session.find("[data-tooltip-anchor='teleop-control-tooltip']"));
      const tooltip = await session.find("#teleop-control-tooltip");
      await eventually("the tooltip shown", async () => (await session.execute<string>("return getComputedStyle(arguments[0]).visibility", ref(tooltip))) === "visible");
      expect(await shownWhole(session, tooltip)).toBe(true);

      // Picking a model brings the run section into view, and picking a robot the run panel.
      await openRoute(session, "/desktop/models/");
      const card = await session.waitFor("[data-model='wipe-table'], [data-model='fold-shorts']");
      await pressElement(session, card);
      await topInView(session, "[data-section='run-model']");
      await pressElement(session, await session.waitFor(`[data-robot='reach-${width}']`));
      await session.waitFor("[data-panel='run-model']");
      await topInView(session, "[data-panel='run-model']");
      expect(await overflow(session)).toEqual([]);

      // Under remote control, the floating bar covers nothing of the page once scrolled down.
      await openRoute(session, `/desktop/robot/?id=${reachable}`);
      await clickText(session, "Teleoperate", "[data-tab]");
      await waitForToggle(session, "Start Control");
      await advanceClock(session, START_HOLD_MS + 1);
      await clickText(session, "Start Control");
      await waitForToggle(session, "Stop Control");
      const bar = await session.waitFor("[data-testid='remote-control-bar']");
      // The driver answers a script's undefined as null: a look that is not yet at the end must
      // stay undefined for the wait. Each look scrolls to the end again: the page area of the
      // route may mount, or grow, after the last look.
      const gap = await eventually("the page area scrolled to its end", async () =>
        (await session.execute<number | null>(
          `const area = document.querySelector("[data-page-area]");
           if (Math.ceil(area.scrollTop + area.clientHeight) < area.scrollHeight) { area.scrollTop = area.scrollHeight; return undefined; }
           return arguments[0].getBoundingClientRect().top - document.querySelector("[data-testid='robot-logs']").getBoundingClientRect().bottom;`,
          ref(bar),
        )) ?? undefined,
      );
      expect(gap).toBeGreaterThanOrEqual(0);
      expect(await shownWhole(session, bar)).toBe(true);

      // A second robot, with a long name, under remote control too: the bar keeps one row, and
      // on every page, at its first view and scrolled to its end, the bar lies over no control's
      // middle.
      const second = `reach-${width}-with-a-much-longer-nickname-than-fits`;
      const secondId = await addOwnedRobot(session, second);
      expect((await session.invoke("write_remote_config", { nickname: second, config })).err).toBeUndefined();
      await openInPage(session, `/desktop/robot/?id=${secondId}`);
      await clickText(session, "Teleoperate", "[data-tab]");
      await waitForToggle(session, "Start Control");
      await clickText(session, "Start Control");
      await waitForToggle(session, "Stop Control");
      await eventually("two robots in the bar", async () => (await session.execute<number>("return document.querySelectorAll('[data-remote-chips] button').length")) === 2);
      for (const path of ["/desktop/", `/desktop/robot/?id=${secondId}`, "/desktop/robot/", "/desktop/models/", "/desktop/settings/", "/desktop/settings/logs/"]) {
        await openInPage(session, path);
        await session.waitFor("[data-testid='remote-control-bar']");
        for (const at of ["start", "end"]) {
          const seen = await eventually(`${path} at its ${at}`, async () =>
            (await session.execute<{ rowHigh: boolean; chipsScroll: boolean; missed: string[] } | null>(
              `const area = document.querySelector("[data-page-area]");
               if (arguments[0] === "start" && area.scrollTop > 0) { area.scrollTop = 0; return undefined; }
               if (arguments[0] === "end" && Math.ceil(area.scrollTop + area.clientHeight) < area.scrollHeight) { area.scrollTop = area.scrollHeight; return undefined; }
               const bar = document.querySelector("[data-testid='remote-control-bar']");
               const chips = bar.querySelector("[data-remote-chips]");
               const label = [...bar.querySelectorAll("span")].find((s) => s.textContent === "Remote Controls");
               const view = area.getBoundingClientRect();
               const missed = [];
               for (const control of area.querySelectorAll("button, a[href], input, select, textarea, summary")) {
                 const r = control.getBoundingClientRect();
                 if (r.width === 0 || r.height === 0) continue;
                 const x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
                 if (y < view.top || y > view.bottom || x < view.left || x > view.right) continue;
                 const found = document.elementFromPoint(x, y);
                 // What the page's own sticky header lies over once scrolled is the page's; the bar must lie over nothing.
                 if (!found || bar.contains(found)) missed.push(control.outerHTML.slice(0, 120) + " under " + (found ? found.outerHTML.slice(0, 80) : "nothing"));
               }
               // A toast of the starts lies over the page until it closes by itself.
               if (missed.some((m) => m.includes("Toastify"))) return undefined;
               return { rowHigh: label.getBoundingClientRect().height > 24 || bar.getBoundingClientRect().height > 60, chipsScroll: chips.scrollWidth > chips.clientWidth || chips.scrollHeight > chips.clientHeight, missed };`,
              at,
            )) ?? undefined,
          );
          expect({ path, at, ...seen }).toEqual({ path, at, rowHigh: false, chipsScroll: false, missed: [] });
        }
      }
      await openInPage(session, `/desktop/robot/?id=${secondId}`);
      await clickText(session, "Teleoperate", "[data-tab]");
      await waitForToggle(session, "Stop Control");
      await advanceClock(session, START_HOLD_MS + 1);
      await clickText(session, "Stop Control");
      await waitForToggle(session, "Start Control");

      await openInPage(session, `/desktop/robot/?id=${reachable}`);
      await clickText(session, "Teleoperate", "[data-tab]");
      await waitForToggle(session, "Stop Control");
      await advanceClock(session, START_HOLD_MS + 1);
      await clickText(session, "Stop Control");
      await waitForToggle(session, "Start Control");
    }),
  );
});
