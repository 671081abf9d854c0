import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { eventually, Harness, type Session } from "./harness";
import { openRoute, waitForButton, waitForText } from "./pageActions";
import { addOwnedRobot, installDesktopExtras } from "./robotActions";
import { box, shownWhole } from "./sight";

const TAB = "\uE004";
const SHIFT = "\uE008";
const ESCAPE = "\uE00C";

const SIZES: [number, number][] = [
  [800, 600],
  [1280, 800],
];

// Where the focus is: inside the open dialog, or what it is on otherwise.
const focusIn = (session: Session, css: string) =>
  session.execute<boolean>("const box = document.querySelector(arguments[0]); return !!box && box.contains(document.activeElement);", css);

async function clickWhereShown(session: Session, css: string): Promise<void> {
  const element = await session.waitFor(css);
  expect({ css, shown: await shownWhole(session, element) }).toEqual({ css, shown: true });
  const r = await box(session, element);
  await session.clickAt((r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

describe("the keyboard in dialogs and menus", () => {
  const harness = new Harness();
  beforeAll(async () => {
    await harness.start();
    installDesktopExtras(harness);
  });
  afterAll(() => harness.stop());

  it.each(SIZES)("at %d×%d", (width, height) =>
    harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      await session.setWindowSize(width, height);
      await eventually(`a ${width}×${height} window`, () =>
        session.execute<boolean>("return window.innerWidth === arguments[0] && window.innerHeight === arguments[1]", width, height),
      );
      await addOwnedRobot(session, `keys-${width}`);
      // The card menu: opened by a click, closed by Escape with the focus back on its button.
      await openRoute(session, "/desktop/robot/");
      await clickWhereShown(session, "[aria-label='Robot settings']");
      await session.waitFor("[role=menu]");
      await session.pressKeys([ESCAPE]);
      await eventually("the menu closed", () => session.execute<boolean>("return document.querySelector('[role=menu]') === null"));
      expect(await session.execute<string>("return document.activeElement?.getAttribute('aria-label')")).toBe("Robot settings");
      // The download dialog: Tab and Shift+Tab go round inside it, Escape closes it.
      await openRoute(session, "/desktop/models/");
      await waitForText(session, "Your AI Models");
      await session.click(await waitForButton(session, "Download Model"));
      await session.waitFor("[role=dialog]");
      expect(await focusIn(session, "[role=dialog]")).toBe(true);
      for (let i = 0; i < 7; i += 1) {
        await session.pressKeys([TAB]);
        expect({ tab: i, inside: await focusIn(session, "[role=dialog]") }).toEqual({ tab: i, inside: true });
      }
      for (let i = 0; i < 7; i += 1) {
        await session.pressChord(SHIFT, TAB);
        expect({ shiftTab: i, inside: await focusIn(session, "[role=dialog]") }).toEqual({ shiftTab: i, inside: true });
      }
      await session.pressKeys([ESCAPE]);
      await eventually("the dialog closed", () => session.execute<boolean>("return document.querySelector('[role=dialog]') === null"));
    }),
  );
});
