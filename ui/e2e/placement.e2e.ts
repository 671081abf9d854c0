import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { eventually, Harness, type Session } from "./harness";
import { dismissToast, holdToast, openRoute, waitForToast } from "./pageActions";
import { clickOn, placeOf, reachable, screenshot } from "./pointer";
import { addCachedModels, addOwnedRobot, installDesktopExtras, installStandInInference } from "./robotActions";

const SIZES: [number, number][] = [
  [800, 600],
  [1280, 800],
];
const CONFIG = { remote_ip: "127.0.0.1", remote_port: "22", username: "kestrova", password: "", left_arm_port: "a", right_arm_port: "b", keyboard: "keyboard", fps: 30 };
const MODEL_COUNT = 30;
const modelName = (i: number) => `policy-${String(i).padStart(2, "0")}-folds-the-shorts-then-stacks-the-cups-then-wipes-the-table`;
const longNickname = (width: number) => `arm-${width}-`.padEnd(200, "long-nickname-");

async function sized(session: Session, width: number, height: number): Promise<void> {
  await session.setWindowSize(width, height);
  await eventually(`a ${width}×${height} window`, () =>
    session.execute<boolean>("return window.innerWidth === arguments[0] && window.innerHeight === arguments[1]", width, height),
  );
}

// What sticks out sideways: the page, or the page area.
function overflow(session: Session): Promise<string[]> {
  return session.execute(`
    const problems = [];
    if (document.documentElement.scrollWidth > window.innerWidth) problems.push("page " + document.documentElement.scrollWidth);
    const area = document.querySelector("[data-page-area]");
    if (area && area.scrollWidth > area.clientWidth) problems.push("page area " + area.scrollWidth + " in " + area.clientWidth);
    return problems;`);
}

// The controls of the page area that a shown toast lies over.
function controlsUnderToasts(session: Session): Promise<string[]> {
  return session.execute(`
    const toasts = [...document.querySelectorAll(".Toastify__toast")].map((t) => t.getBoundingClientRect());
    const controls = [...document.querySelectorAll("[data-page-area] :is(button, input, select, textarea, a[href], [role=button])")];
    const over = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    // What the page area shows of a control: a control scrolled out of it is not there to click.
    const area = document.querySelector("[data-page-area]").getBoundingClientRect();
    const shown = (r) => ({ left: Math.max(r.left, area.left), right: Math.min(r.right, area.right), top: Math.max(r.top, area.top), bottom: Math.min(r.bottom, area.bottom) });
    return controls.filter((c) => { const r = shown(c.getBoundingClientRect()); return r.right > r.left && r.bottom > r.top && toasts.some((t) => over(t, r)); })
      .map((c) => c.outerHTML.slice(0, 100));`);
}

// While a toast is up, a click at the control's centre reaches the control, and no toast lies
// over any control of the page.
async function reachableUnderToasts(session: Session, css: string, label: string): Promise<void> {
  const place = await placeOf(session, css);
  const toasts = await session.execute<number>("return document.querySelectorAll('.Toastify__toast').length");
  await screenshot(session, label);
  expect({ label, toasts: toasts > 0, reached: place?.reached, found: place?.reached ? "" : place?.found }).toEqual({ label, toasts: true, reached: true, found: "" });
  expect(await controlsUnderToasts(session)).toEqual([]);
}

// The element's top lies in the window, as the page shows it now.
async function topInView(session: Session, css: string): Promise<void> {
  let last: unknown;
  await eventually(
    `${css} in view`,
    async () => {
      last = await placeOf(session, css);
      const place = last as { top: number } | null;
      return !!place && place.top >= 0 && place.top < (await session.execute<number>("return window.innerHeight")) - 40;
    },
    20_000,
  ).catch((error) => {
    throw new Error(`${String(error)}; last: ${JSON.stringify(last)}`);
  });
}

const wholeShown = (session: Session, text: string) =>
  eventually(`the whole text ${text.slice(0, 20)}...`, () =>
    session.execute<boolean>(
      `return [...document.querySelectorAll("[role=tooltip]")].some((t) => t.textContent === arguments[0] && getComputedStyle(t).visibility === "visible");`,
      text,
    ),
  );

// The whole text shows above the element while the pointer is on it.
async function wholeOnHover(session: Session, holder: string, text: string): Promise<void> {
  await reachable(session, holder);
  // From elsewhere onto it, so that the pointer enters it.
  await session.hover(await session.find("h1"));
  await session.hover(await session.find(holder));
  await eventually(`the whole text of ${holder}`, () =>
    session.execute<boolean>(
      `return [...document.querySelectorAll("[role=tooltip]")].some((t) => t.textContent === arguments[0] && getComputedStyle(t).visibility === "visible");`,
      text,
    ),
  );
}

describe("what the user points at stays in reach", () => {
  const harness = new Harness();
  beforeAll(async () => {
    await harness.start();
    installStandInInference(harness);
    installDesktopExtras(harness);
    addCachedModels(harness, Array.from({ length: MODEL_COUNT }, (_, i) => modelName(i)));
  });
  afterAll(() => harness.stop());

  it.each(SIZES)("at %d×%d", (width, height) =>
    harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      await sized(session, width, height);
      const nickname = longNickname(width);
      const id = await addOwnedRobot(session, nickname);
      expect((await session.invoke("write_remote_config", { nickname, config: CONFIG })).err).toBeUndefined();
      expect((await session.invoke("write_calibration", { robotType: "kestrova", nickname, calibration: {} })).err).toBeUndefined();
      expect((await session.invoke("sync_ai_models_from_cache")).err).toBeUndefined();

      // A nickname that cannot name the robot's files is refused, with the reason.
      const template = await session.invoke("upsert_robot_template", { robotType: "kestrova", robotName: "Kestrova" });
      const refused = await session.invoke("add_owned_robot", { request: { robot_id: (template.ok as { id: string }).id, nickname: "\u6a5f".repeat(100) } });
      expect(refused.err).toBe("Nickname is too long: it takes 300 bytes in UTF-8, and a robot's files are named after it, which allows at most 226");

      // A long nickname stays inside its card, the page does not scroll sideways, and the card
      // shows the whole nickname on hover.
      await openRoute(session, "/desktop/robot/");
      await session.waitFor("[data-testid='robot-card']");
      expect(await overflow(session)).toEqual([]);
      expect(
        await session.execute<boolean>(
          `const card = document.querySelector("[data-testid='robot-card']").getBoundingClientRect();
           const name = document.querySelector("[data-testid='robot-card-nickname']").getBoundingClientRect();
           return name.right <= card.right && card.right <= document.querySelector("[data-page-area]").getBoundingClientRect().right;`,
        ),
      ).toBe(true);
      // The focus on the card's button shows it too.
      await session.execute(
        `const card = [...document.querySelectorAll("[data-testid='robot-card']")].find((c) => c.textContent.includes(arguments[0]));
         card.querySelector("button[aria-label='Robot settings']").focus();`,
        nickname,
      );
      await wholeShown(session, `@${nickname}`);

      // Toasts up: Save Config's, then the start's with the long nickname, each held while it is
      // looked at.
      await openRoute(session, `/desktop/robot/?id=${id}`);
      await holdToast(session, "Remote config updated.");
      await holdToast(session, "Remote Teleop started");
      await clickOn(session, "[data-tab='config']");
      await clickOn(session, "[data-testid='save-config']");
      await waitForToast(session, "Remote config updated.");
      await clickOn(session, "[data-tab='teleoperate']");
      const toggle = "[data-testid='teleop-toggle']";
      await eventually("Start Control", () => session.execute<boolean>("return document.querySelector(arguments[0])?.dataset.runFace === 'start'", toggle));
      await reachableUnderToasts(session, toggle, `toast-over-start-${width}x${height}`);
      await dismissToast(session, "Remote config updated.");
      await clickOn(session, toggle);
      await eventually("Stop Control", () => session.execute<boolean>("return document.querySelector(arguments[0]).dataset.runFace === 'stop'", toggle));
      await waitForToast(session, "Remote Teleop started");
      await reachableUnderToasts(session, toggle, `toast-over-stop-${width}x${height}`);
      await dismissToast(session, "Remote Teleop started");
      await clickOn(session, toggle);
      await eventually("Start Control", () => session.execute<boolean>("return document.querySelector(arguments[0]).dataset.runFace === 'start'", toggle));

      // The models page: long names cut, whole on hover; a click on a model brings the run
      // section into view while the next page loads, a click on the robot the run panel.
      await openRoute(session, "/desktop/models/");
      await session.waitFor("[data-model]");
      expect(await overflow(session)).toEqual([]);
      expect(
        await session.execute<boolean>(
          `const name = document.querySelector("[data-model] [data-cut]");
           return name.scrollWidth > name.clientWidth && getComputedStyle(name).textOverflow === "ellipsis";`,
        ),
      ).toBe(true);
      await wholeOnHover(session, `[data-model='${modelName(MODEL_COUNT - 1)}']`, modelName(MODEL_COUNT - 1));
      const last = await session.execute<string>("const cards = [...document.querySelectorAll('[data-model]')]; return cards.filter((c) => c.getBoundingClientRect().bottom < window.innerHeight).at(-1).dataset.model");
      await clickOn(session, `[data-model='${last}']`);
      await topInView(session, "[data-section='run-model']");
      await clickOn(session, `[data-robot='${nickname}']`);
      await topInView(session, "[data-panel='run-model']");
      const run = "[data-testid='run-model-toggle']";
      await reachable(session, run, 20_000);
      await holdToast(session, "Inference started");
      await clickOn(session, run);
      await eventually("Stop AI Model", () => session.execute<boolean>("return document.querySelector(arguments[0]).dataset.runFace === 'stop'", run));
      await waitForToast(session, "Inference started");
      await reachableUnderToasts(session, run, `toast-over-stop-model-${width}x${height}`);
      await dismissToast(session, "Inference started");
      await clickOn(session, run);
      await eventually("Run AI Model", () => session.execute<boolean>("return document.querySelector(arguments[0]).dataset.runFace === 'start'", run));

      // The robot's AI Models tab: a click on a model brings Run AI Model into view.
      await openRoute(session, `/desktop/robot/?id=${id}`);
      await clickOn(session, "[data-tab='ai']");
      await session.waitFor("[data-model]");
      // The last card in view, at the place a user sees it.
      const at = await session.execute<{ x: number; y: number }>(
        `const cards = [...document.querySelectorAll("[data-model]")].filter((c) => c.getBoundingClientRect().bottom < window.innerHeight);
         const r = cards.at(-1).getBoundingClientRect();
         return { x: (r.left + r.right) / 2, y: (r.top + r.bottom) / 2 };`,
      );
      await session.clickAt(at.x, at.y);
      await reachable(session, run, 20_000);
    }),
    600_000,
  );
});
