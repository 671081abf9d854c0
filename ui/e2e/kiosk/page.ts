// What the kiosk flows do on a touch screen: touches, the on-screen keyboard, and pages opened
// once the kiosk is in its area. Reading and clicking are the page helpers' (../pageActions.ts).

import { eventually, type Session } from "../harness";
import { openRoute } from "../pageActions";

const keyCss = (key: string) => `[data-key='${key.replace(/\\/g, "\\\\").replace(/'/g, "\\'")}']`;

async function hasKey(session: Session, key: string): Promise<boolean> {
  return session.execute<boolean>("return document.querySelector(arguments[0]) !== null", keyCss(key));
}

async function pressKey(session: Session, key: string): Promise<void> {
  await session.click(await session.find(keyCss(key)));
}

// Touches an element as a finger would: brought into the middle of its scrolling area first,
// and with the toasts over it touched away, as a person would.
export async function tap(session: Session, css: string): Promise<void> {
  const element = await session.waitFor(css);
  await session.execute("document.querySelector(arguments[0]).scrollIntoView({ block: 'center' })", css);
  const reachable = () =>
    session.execute<boolean>(
      `const target = document.querySelector(arguments[0]);
       const r = target.getBoundingClientRect();
       const over = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
       if (over && target.contains(over)) return true;
       const toast = over && over.closest('.Toastify__toast');
       if (toast) toast.click();
       return false;`,
      css,
    );
  await eventually(`${css} free of toasts`, reachable);
  await session.click(element);
}

// Touches the field, which opens the on-screen keyboard, removes `erase` characters and types
// the text on the panel's keys, changing layers as a person would, then confirms.
export async function typeWithKeyboard(session: Session, fieldCss: string, text: string, erase = 0): Promise<void> {
  await tap(session, fieldCss);
  await session.waitFor("[data-vk-mirror='true']");
  for (let i = 0; i < erase; i++) await pressKey(session, "⌫");
  for (const char of text) {
    const upper = /^[A-Z]$/.test(char);
    const key = char === " " ? "Space" : upper ? char.toLowerCase() : char;
    if (!(await hasKey(session, key))) {
      for (const layer of ["ABC", "123", "+=#"]) {
        if (await hasKey(session, layer)) await pressKey(session, layer);
        if (await hasKey(session, key)) break;
      }
    }
    if (!(await hasKey(session, key))) throw new Error(`no key for ${char} on the keyboard`);
    if (upper) await pressKey(session, "⇧");
    await pressKey(session, key);
  }
  await pressKey(session, "Confirm");
  await eventually("the keyboard to close", async () => !(await hasKey(session, "Confirm")));
}

// Opens a kiosk page with a full load of its own document, once the start page has routed the
// kiosk to its area.
export async function openPage(session: Session, path: string): Promise<void> {
  await session.waitForPath("/kiosk/");
  await openRoute(session, path);
  await session.waitFor("main [data-page]");
}
