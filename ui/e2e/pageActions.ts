// Reading and pressing what a person sees on the page, for the desktop and the kiosk flows alike:
// texts, buttons and links found by their label, fields typed into, routes opened.

import { eventually, type Element, type Session } from "./harness";

const ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

// The page's text as a person reads it.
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

// Texts of all elements that match, in document order, as written (hidden parts too).
export function texts(session: Session, css: string): Promise<string[]> {
  return session.execute<string[]>(`return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent);`, css);
}

// Waits until one of the elements that match holds the text; returns the texts of them all.
export function waitForTextIn(session: Session, css: string, text: string, timeoutMs = 60_000): Promise<string[]> {
  return eventually(
    `${css} reading ${text}`,
    async () => {
      const found = await texts(session, css);
      return found.some((t) => t.includes(text)) ? found : undefined;
    },
    timeoutMs,
  );
}

// The text a person reads in the first element that matches, "" when there is none.
export async function textOf(session: Session, css: string): Promise<string> {
  return session.execute<string>("const e = document.querySelector(arguments[0]); return e ? e.innerText.trim() : ''", css);
}

// Waits until the first element that matches reads exactly the text.
export async function waitForTextOf(session: Session, css: string, text: string, timeoutMs = 60_000): Promise<void> {
  let last = "";
  await eventually(`"${text}" in ${css}`, async () => (last = await textOf(session, css)) === text, timeoutMs).catch(
    async (error) => {
      throw new Error(`${String(error)}; it reads "${last}" on a page reading: ${await pageText(session).catch(() => "?")}`);
    },
  );
}

// Clicks the first enabled control (an element matching css) whose label is exactly the text, as
// shown or as written, once there is one: brought into view first, as a person would.
export async function clickText(session: Session, text: string, css = "button, a"): Promise<void> {
  await eventually(`a control ${css} reading ${text}`, () =>
    session.execute<boolean>(
      `const label = (e) => [e.innerText, e.textContent].map((t) => (t ?? "").trim());
       const match = [...document.querySelectorAll(arguments[0])].find((e) => label(e).includes(arguments[1]) && !e.disabled);
       if (!match) return false;
       match.scrollIntoView();
       match.click();
       return true;`,
      css,
      text,
    ),
  );
}

// Types into a text field as a user would: React sees an input event with the new value.
export async function typeInto(session: Session, css: string, value: string): Promise<void> {
  await session.waitFor(css);
  await session.execute(
    `const input = document.querySelector(arguments[0]);
     const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), "value").set;
     setter.call(input, arguments[1]);
     input.dispatchEvent(new Event("input", { bubbles: true }));`,
    css,
    value,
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
