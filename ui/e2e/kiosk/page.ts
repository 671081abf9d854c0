// Small helpers of the kiosk flows over one session of the program.

import { eventually, type Session } from "../harness";

export async function bodyText(session: Session): Promise<string> {
  return session.execute<string>("return document.body.innerText");
}

export async function waitForText(session: Session, text: string, timeoutMs = 30_000): Promise<void> {
  await eventually(`the text "${text}"`, async () => (await bodyText(session)).includes(text), timeoutMs);
}

export async function textOf(session: Session, css: string): Promise<string> {
  return session.execute<string>("const e = document.querySelector(arguments[0]); return e ? e.innerText.trim() : ''", css);
}

export async function waitForTextOf(session: Session, css: string, text: string, timeoutMs = 30_000): Promise<void> {
  let last = "";
  await eventually(`"${text}" in ${css}`, async () => (last = await textOf(session, css)) === text, timeoutMs).catch(
    async (error) => {
      throw new Error(`${String(error)}; it reads "${last}" on a page reading: ${await bodyText(session).catch(() => "?")}`);
    },
  );
}

// Goes to a kiosk page the way a person does: through the side bar or a button with that text.
export async function clickText(session: Session, text: string, selector = "button, a"): Promise<void> {
  const clicked = await eventually(`a control reading "${text}"`, () =>
    session.execute<boolean>(
      `const match = [...document.querySelectorAll(arguments[1])].find((e) => e.innerText.trim() === arguments[0] && !e.disabled);
       if (!match) return false;
       match.scrollIntoView();
       match.click();
       return true;`,
      text,
      selector,
    ),
  );
  return void clicked;
}

// Types into a field with the on-screen keyboard alone: the field is touched, each key pressed
// on the panel, and the text confirmed.
export async function typeWithKeyboard(session: Session, fieldCss: string, text: string): Promise<void> {
  await session.click(await session.waitFor(fieldCss));
  await session.waitFor("[data-vk-mirror='true']");
  for (const char of text) {
    const keyText = char === " " ? "Space" : char;
    const css = `[data-key='${keyText.replace(/'/g, "\\'")}']`;
    const present = await session.execute<boolean>("return document.querySelector(arguments[0]) !== null", css);
    if (!present) throw new Error(`no key ${keyText} on the keyboard's current layer`);
    await session.click(await session.find(css));
  }
  await session.click(await session.find("[data-key='Confirm']"));
}

// Opens a kiosk page with a full load of its own document, once the start page has routed the
// kiosk to its area.
export async function openPage(session: Session, path: string): Promise<void> {
  await session.waitForPath("/kiosk/");
  await session.execute("window.location.assign(arguments[0])", path);
  await session.waitForPath(path);
  await session.waitFor("main [data-page]");
}
