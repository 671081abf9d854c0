import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { eventually, Harness, type Session } from "./harness";

// A field of the page as a page would have it; the keyboard finds it through the focus.
async function addField(session: Session, id: string, type = "text") {
  await session.execute(
    `const input = document.createElement("input");
     input.id = arguments[0];
     input.type = arguments[1];
     input.addEventListener("input", () => { window.__inputs = (window.__inputs || 0) + 1; });
     document.querySelector("main").appendChild(input);`,
    id,
    type,
  );
}

async function press(session: Session, ...keys: string[]) {
  for (const key of keys) {
    const css = `[data-key='${key.replace(/'/g, "\\'")}']`;
    await session.click(await session.waitFor(css));
  }
}

describe("on-screen keyboard", () => {
  const harness = new Harness();
  beforeAll(() => harness.start());
  afterAll(() => harness.stop());

  it("types into a field of a kiosk page and keeps the text on Confirm", () =>
    harness.withProgram(["--kiosk"], async (session) => {
      await session.waitForPath("/kiosk/");
      await addField(session, "name");
      await session.click(await session.waitFor("#name"));
      await session.waitFor("[data-vk-mirror='true']");
      await press(session, "⇧", "h", "i", "Space", "123", "4", "2", "ABC");
      expect(await session.execute("return document.getElementById('name').value")).toBe("Hi 42");
      expect(await session.execute("return window.__inputs")).toBeGreaterThanOrEqual(5);
      await press(session, "Confirm");
      await eventually("the keyboard to close", async () =>
        (await session.execute<boolean>("return document.querySelector(\"[data-vk-mirror='true']\") === null")),
      );
      expect(await session.execute("return document.getElementById('name').value")).toBe("Hi 42");
    }));

  it("restores the field on Cancel and does not open for a check box", () =>
    harness.withProgram(["--kiosk"], async (session) => {
      await session.waitForPath("/kiosk/");
      await addField(session, "ssid");
      await addField(session, "agree", "checkbox");
      await session.execute("document.getElementById('ssid').value = 'home'");
      await session.click(await session.waitFor("#ssid"));
      await session.waitFor("[data-vk-mirror='true']");
      await press(session, "x", "y");
      expect(await session.execute("return document.getElementById('ssid').value")).toBe("homexy");
      await session.click(await session.find("[aria-label='Close keyboard']"));
      expect(await session.execute("return document.getElementById('ssid').value")).toBe("home");
      await session.click(await session.find("#agree"));
      // The keyboard opens on a zero-delay timer of the focus: once a timer the page sets after
      // the click has run, it would be open.
      await session.executeAsync("setTimeout(arguments[arguments.length - 1], 0)");
      expect(await session.execute("return document.querySelector(\"[data-vk-mirror='true']\") === null")).toBe(true);
    }));
});
