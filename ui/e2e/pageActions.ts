// Reading and pressing what a person sees on the page, for the desktop and the kiosk flows alike:
// texts, buttons and links found by their label, fields typed into, routes opened.

import { ELEMENT_KEY, eventually, type Element, type Session } from "./harness";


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

// Runs the script, which loads a document anew (an address assigned, a reload), and waits until
// the new document has loaded: until then the driver's commands may still reach the old one.
export async function loadAnew(session: Session, script: string, ...args: unknown[]): Promise<void> {
  await session.execute(`window.__replaced = true; ${script}`, ...args);
  await eventually("the new document", () => session.execute<boolean>("return window.__replaced !== true && document.readyState === 'complete'"));
}

// A full load of an in-app route (a path, with a query where it has one), as a typed address
// would do.
export async function openRoute(session: Session, route: string): Promise<void> {
  await loadAnew(session, "window.location.assign(arguments[0])", route);
  await session.waitForPath(new URL(route, "quorin://localhost").pathname);
}

// Opens the route inside the page, as its own links do, without loading the page anew: what the
// page holds (a run's state, its log lines) stays.
export async function openInPage(session: Session, route: string): Promise<void> {
  await session.execute("window.history.pushState(null, '', arguments[0]); window.dispatchEvent(new PopStateEvent('popstate'));", route);
  await session.waitForPath(new URL(route, "quorin://localhost").pathname);
}

// A toast closes by itself a few seconds after it shows. A toast that holds the text is held from
// the moment it shows until the flow dismisses it, so that a flow that looks for it, or at what
// lies under it, finds it however slowly a busy machine runs the flow. While it is held the
// desktop's later toasts wait their turn behind it. The hold lasts as long as the document.
export async function holdToast(session: Session, text: string): Promise<void> {
  await session.execute(
    `if (!window.__heldToasts) {
       const held = (window.__heldToasts = new Set());
       const style = document.createElement("style");
       style.textContent = ".Toastify__toast[data-held] .Toastify__progress-bar { animation-play-state: paused !important; }";
       document.head.append(style);
       const mark = (window.__markHeldToasts = (node) => {
         if (!(node instanceof Element)) return;
         for (const toast of [node, ...node.querySelectorAll(".Toastify__toast")]) {
           if (toast.matches(".Toastify__toast") && [...held].some((t) => toast.textContent.includes(t))) toast.setAttribute("data-held", "");
         }
       });
       new MutationObserver((changes) => changes.forEach((change) => change.addedNodes.forEach(mark))).observe(document.body, { childList: true, subtree: true });
     }
     window.__heldToasts.add(arguments[0]);
     window.__markHeldToasts(document.body);`,
    text,
  );
}

// Waits until a toast holding the text shows.
export function waitForToast(session: Session, text: string, timeoutMs = 60_000): Promise<void> {
  return eventually(
    `a toast reading ${text}`,
    () => session.execute<boolean>("return [...document.querySelectorAll('.Toastify__toast')].some((t) => t.textContent.includes(arguments[0]))", text),
    timeoutMs,
  ).then(
    () => undefined,
    async (error) => {
      const shown = await session.execute("return [...document.querySelectorAll('.Toastify__toast')].map((t) => (t.hasAttribute('data-held') ? 'held: ' : '') + t.textContent)");
      throw new Error(`${String(error)}; toasts shown: ${JSON.stringify(shown)}`);
    },
  );
}

// Holds no toast for the text any more (nor for a part of it that was held), and closes the
// toasts that hold it as a click on their close button does, without moving the pointer: a toast
// left to run out its time under a resting pointer would wait for the pointer to leave, and the
// ones after it with it.
export async function dismissToast(session: Session, text: string): Promise<void> {
  await session.execute(
    `const held = window.__heldToasts;
     if (held) for (const part of [...held]) if (arguments[0].includes(part)) held.delete(part);
     for (const toast of document.querySelectorAll(".Toastify__toast")) {
       if (!toast.textContent.includes(arguments[0])) continue;
       toast.removeAttribute("data-held");
       (toast.querySelector("button[aria-label=close]") ?? toast).click();
     }`,
    text,
  );
}

// Waits until no toast holding the text is left in the page, a dismissed one's closing included:
// a later wait for the same text then sees only a toast shown after this.
export function waitForNoToast(session: Session, text: string): Promise<void> {
  return eventually(`no toast reading ${text}`, () =>
    session.execute<boolean>("return ![...document.querySelectorAll('.Toastify__toast')].some((t) => t.textContent.includes(arguments[0]))", text),
  ).then(() => undefined);
}

// The page's next call of the command waits, unanswered, until releaseCommand lets it go: what
// the page shows while the command is in flight stays until the flow has looked at it, however
// soon the core would answer. The call itself waits in the page ("call"), or goes to the core at
// once and only its answer waits ("answer"), as when the core is slow to answer a call it has
// taken. Lasts as long as the document.
export async function holdCommand(session: Session, command: string, what: "call" | "answer" = "call"): Promise<void> {
  await session.execute(
    `if (!window.__heldCommands) {
       const held = (window.__heldCommands = new Map());
       const modes = (window.__heldModes = new Map());
       const answered = (window.__heldAnswered = new Set());
       const bridge = window.__QUORIN__;
       const original = bridge.invoke;
       bridge.invoke = (command, args) => {
         if (!held.has(command) || held.get(command) !== null) return original.call(bridge, command, args);
         if (modes.get(command) === "answer") {
           const answer = original.call(bridge, command, args);
           const done = () => answered.add(command);
           answer.then(done, done);
           return new Promise((resolve, reject) => held.set(command, () => answer.then(resolve, reject)));
         }
         return new Promise((resolve, reject) => {
           held.set(command, () => Promise.resolve().then(() => original.call(bridge, command, args)).then(resolve, reject));
         });
       };
     }
     window.__heldModes.set(arguments[0], arguments[1]);
     window.__heldAnswered.delete(arguments[0]);
     window.__heldCommands.set(arguments[0], null);`,
    command,
    what,
  );
}

// The page's next call of the command is answered with the error and never reaches the core, as
// when the core refuses it: what the page does with a failed call is seen whatever the core's
// state. Lasts as long as the document.
export async function failCommand(session: Session, command: string, error: string): Promise<void> {
  await session.execute(
    `if (!window.__failedCommands) {
       const failed = (window.__failedCommands = new Map());
       const bridge = window.__QUORIN__;
       const original = bridge.invoke;
       bridge.invoke = (command, args) => {
         if (!failed.has(command)) return original.call(bridge, command, args);
         const error = failed.get(command);
         failed.delete(command);
         return Promise.reject(error);
       };
     }
     window.__failedCommands.set(arguments[0], arguments[1]);`,
    command,
    error,
  );
}

// Waits until the page has made the call that holdCommand holds.
export async function waitForHeldCall(session: Session, command: string): Promise<void> {
  await eventually(`the page's held call of ${command}`, () =>
    session.execute<boolean>("return typeof window.__heldCommands?.get(arguments[0]) === 'function'", command),
  );
}

// Waits until the core has answered the call whose answer holdCommand holds from the page.
export async function waitForHeldAnswer(session: Session, command: string): Promise<void> {
  await eventually(`the core's answer of ${command}`, () => session.execute<boolean>("return window.__heldAnswered?.has(arguments[0]) === true", command));
}

// Waits until the page has made the held call, then lets it go to the core (or its answer to the
// page).
export async function releaseCommand(session: Session, command: string): Promise<void> {
  await waitForHeldCall(session, command);
  await session.execute("const held = window.__heldCommands; const release = held.get(arguments[0]); held.delete(arguments[0]); release();", command);
}

// Waits for the toast that holds the text, then dismisses it.
export async function seeToast(session: Session, text: string, timeoutMs?: number): Promise<void> {
  await waitForToast(session, text, timeoutMs);
  await dismissToast(session, text);
}

// The clock the page reads (`performance.now`) stands still at `aheadMs` past its time now,
// until it is let go, when it runs on from there: what the page measures between two events then
// follows from their order alone, not from how long a busy machine takes to deliver them.
export async function holdClock(session: Session, aheadMs: number): Promise<void> {
  await session.execute(
    `if (!window.__clock) {
       const real = Performance.prototype.now.bind(performance);
       const clock = { real, offset: 0, held: null };
       performance.now = () => clock.held ?? clock.real() + clock.offset;
       window.__clock = clock;
     }
     window.__clock.held = performance.now() + arguments[0];`,
    aheadMs,
  );
}

export async function releaseClock(session: Session): Promise<void> {
  await session.execute(
    `const clock = window.__clock;
     if (clock && clock.held !== null) {
       clock.offset = clock.held - clock.real();
       clock.held = null;
     }`,
  );
}

// Moves the page's clock on by `ms` at once: a run control's moments after its last change have
// passed for the next press, however soon the flow makes it.
export async function advanceClock(session: Session, ms: number): Promise<void> {
  await holdClock(session, ms);
  await releaseClock(session);
}

// What a run control answers for each press it decided on: taken, or refused and why.
export interface RunPress {
  taken: boolean;
  face: string;
  why?: string;
}

// From now on, for as long as the document lives, every press a run control decides on is kept
// (the control tells each one on itself, taken or refused), and so is the input the page saw, so
// that a press that was never decided shows how far it came.
export async function watchPresses(session: Session): Promise<void> {
  await session.execute(
    `if (window.__presses) return;
     window.__presses = [];
     window.__pressInputs = [];
     document.addEventListener("run-press", (e) => window.__presses.push(e.detail), true);
     for (const kind of ["pointerdown", "pointerup", "pointercancel", "touchstart", "touchend", "touchcancel", "mousedown", "mouseup", "click", "dblclick", "contextmenu", "keydown"]) {
       document.addEventListener(kind, (e) => {
         window.__pressInputs.push(kind + ":" + (e.detail ?? "") + ":" + (e.target?.dataset?.runFace ?? e.target?.tagName ?? "") + "@" + Math.round(e.clientX ?? -1) + "," + Math.round(e.clientY ?? -1));
         if (window.__pressInputs.length > 60) window.__pressInputs.shift();
       }, true);
     }`,
  );
}

// Waits until the run controls have decided on as many presses as were made since the last
// wait, and answers them: a press made is then one the page has seen and acted on, however late
// its input arrived, so that no later action can come of it.
export async function pressesDecided(session: Session, count: number): Promise<RunPress[]> {
  let seen: RunPress[] = [];
  await eventually(`${count} presses decided`, async () => (seen = await session.execute<RunPress[]>("return window.__presses.slice()")).length >= count, 30_000).catch(
    async (error) => {
      const inputs = await session.execute<string[]>("return window.__pressInputs ?? []").catch(() => []);
      throw new Error(`${String(error)}; decided: ${JSON.stringify(seen)}; inputs: ${JSON.stringify(inputs)}`);
    },
  );
  await session.execute("window.__presses.splice(0, arguments[0])", seen.length);
  return seen;
}
