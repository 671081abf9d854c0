// Reading and pressing what a person sees on the page: texts and buttons found by their label.

import { eventually, type Element, type Session } from "./harness";

const ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

export function pageText(session: Session): Promise<string> {
  return session.execute<string>("return document.body.innerText");
}

// Waits until the page shows the text (or a text the check accepts); returns the page's text.
export function waitForText(session: Session, text: string | RegExp, timeoutMs = 60_000): Promise<string> {
  return eventually(
    `the text ${String(text)}`,
    async () => {
      const body = await pageText(session);
      return (typeof text === "string" ? body.includes(text) : text.test(body)) ? body : undefined;
    },
    timeoutMs,
  );
}

// The enabled button whose visible label is the text, once there is one.
export async function waitForButton(session: Session, label: string, timeoutMs = 60_000): Promise<Element> {
  return eventually(
    `the button ${label}`,
    async () => {
      const found = await session.execute<Record<string, string> | null>(
        `const buttons = [...document.querySelectorAll("button")];
         return buttons.find((b) => b.innerText.trim() === arguments[0] && !b.disabled) ?? null;`,
        label,
      );
      return found ? { id: found[ELEMENT_KEY] } : undefined;
    },
    timeoutMs,
  );
}

// A click event sent by the page itself, for controls below the fold of the desktop frame's own
// scrolling area, where the driver's pointer clicks do not arrive.
export async function pressElement(session: Session, element: Element): Promise<void> {
  await session.execute(`arguments[0].scrollIntoView({ block: "center" }); arguments[0].click();`, { [ELEMENT_KEY]: element.id });
}

export async function pressButton(session: Session, label: string, timeoutMs = 60_000): Promise<void> {
  await session.click(await waitForButton(session, label, timeoutMs));
}

// A full load of an in-app route, as a typed address would do.
export async function openRoute(session: Session, path: string): Promise<void> {
  await session.execute("window.location.assign(arguments[0])", path);
  await session.waitForPath(path);
}
