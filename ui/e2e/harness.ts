// What the end-to-end flows need: a private X display (Xvfb with openbox), WebKitWebDriver on a
// free loopback port, and sessions of the real program window driven through the W3C WebDriver
// protocol. Everything started here is stopped by stop(), which every flow calls in afterAll.

import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { CommandName } from "../src/lib/commands";
import { NamespaceRelay } from "./netns";

const binaryDir = process.env.QUORIN_BINARY_DIR ?? resolve(__dirname, "../../build");
export const programPath = join(binaryDir, "src/main/shell/quorin-studio");

function sleep(ms: number) {
  return new Promise((r) => setTimeout(r, ms));
}

// What ends a wait before its deadline.
class Stop extends Error {}

// Polls until the check yields a value other than undefined/false, or fails at the deadline.
export async function eventually<T>(
  what: string,
  check: () => Promise<T | undefined | false> | T | undefined | false,
  timeoutMs = 60_000,
): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  let last: unknown;
  for (;;) {
    try {
      const value = await check();
      if (value !== undefined && value !== false) return value as T;
    } catch (error) {
      if (error instanceof Stop) throw error;
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${String(last)}` : ""}`);
    await sleep(100);
  }
}

function freePort(): Promise<number> {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      const port = typeof address === "object" && address ? address.port : 0;
      server.close(() => resolvePort(port));
    });
  });
}

// A started program whose output is read all along (a pipe nobody reads fills up and stops the
// writer: the driver passes on what the program windows print), keeping its last part to show.
interface Group {
  child: ChildProcess;
  ended: () => boolean;
  output: () => string;
}

// With a fourth descriptor, the program gets a pipe there too (stdio[3]), which it may write to.
function startGroup(command: string, args: string[], env: NodeJS.ProcessEnv, fourth = false): Group {
  const stdio = fourth ? ["ignore", "pipe", "pipe", "pipe"] : ["ignore", "pipe", "pipe"];
  const child = spawn(command, args, { env, detached: true, stdio: stdio as ("ignore" | "pipe")[] });
  let tail = "";
  const keep = (chunk: Buffer) => {
    tail = (tail + chunk.toString()).slice(-8192);
  };
  child.stdout!.on("data", keep);
  child.stderr!.on("data", keep);
  const ended = () => child.exitCode !== null || child.signalCode !== null;
  return {
    child,
    ended,
    output: () => `${ended() ? `ended (${child.exitCode ?? child.signalCode})` : "running"}; its last output:\n${tail}`,
  };
}

// Waits for a started program to be ready; a program that ends meanwhile fails the wait at
// once, and a failure says how the program stands and what it printed.
async function whenReady(what: string, group: Group, check: () => Promise<boolean> | boolean, timeoutMs: number): Promise<void> {
  try {
    await eventually(what, async () => {
      if (group.ended()) throw new Stop();
      return check();
    }, timeoutMs);
  } catch (error) {
    const why = error instanceof Stop ? `${what} is not there` : String(error);
    throw new Error(`${why}: ${group.child.spawnargs.join(" ")} ${group.output()}`);
  }
}

async function stopGroup(group: Group | undefined): Promise<void> {
  const pid = group?.child.pid;
  if (!group || pid === undefined || group.ended()) return;
  const child = group.child;
  const ended = new Promise<void>((r) => child.once("exit", () => r()));
  try {
    process.kill(-pid, "SIGTERM");
  } catch {
    return;
  }
  const timer = setTimeout(() => {
    try {
      process.kill(-pid, "SIGKILL");
    } catch {
      // already gone
    }
  }, 5000);
  await ended;
  clearTimeout(timer);
}

// The driver ends the program without its orderly exit, so a child the program started (whose
// program lies in the private home's runtime) may outlive a flow that stopped midway.
function killProgramsUnder(folder: string): void {
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const program = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0")[0];
      if (program.startsWith(`${folder}/`)) process.kill(Number(entry), "SIGKILL");
    } catch {
      // ended meanwhile
    }
  }
}

export interface Element {
  id: string;
}

// The key under which WebDriver names an element, in its answers and in a script's arguments.
export const ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

// One WebDriver session: one run of the program in its window.
// A command that the driver has not answered by then is taken for a hung one and named: longer
// than the longest a script may run (the session's script timeout).
const DRIVER_ANSWER_MS = 180_000;

export class Session {
  constructor(
    private readonly base: string,
    readonly id: string,
  ) {}

  private async call(method: string, path: string, body?: unknown): Promise<unknown> {
    const response = await fetch(`${this.base}/session/${this.id}${path}`, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(DRIVER_ANSWER_MS),
    }).catch((error: unknown) => {
      if (error instanceof Error && error.name === "TimeoutError") {
        throw new Error(`${method} ${path}: the driver gave no answer within ${DRIVER_ANSWER_MS / 1000} s`);
      }
      throw error;
    });
    const answer = (await response.json()) as { value: unknown };
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(answer.value)}`);
    return answer.value;
  }

  url(): Promise<string> {
    return this.call("GET", "/url") as Promise<string>;
  }

  // Runs the script's body in the page with arguments; its return value comes back.
  execute<T = unknown>(script: string, ...args: unknown[]): Promise<T> {
    return this.call("POST", "/execute/sync", { script, args }) as Promise<T>;
  }

  // Runs an async function body: it receives the arguments and a done callback as the last one.
  executeAsync<T = unknown>(script: string, ...args: unknown[]): Promise<T> {
    return this.call("POST", "/execute/async", { script, args }) as Promise<T>;
  }

  // Calls a command through the page's bridge; resolves with {ok} or {err}.
  invoke(command: CommandName, args: Record<string, unknown> = {}): Promise<{ ok?: unknown; err?: unknown }> {
    return this.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__QUORIN__.invoke(arguments[0], arguments[1]).then((ok) => done({ ok }), (err) => done({ err }));`,
      command,
      args,
    );
  }

  async find(css: string): Promise<Element> {
    const value = (await this.call("POST", "/element", { using: "css selector", value: css })) as Record<string, string>;
    return { id: value[ELEMENT_KEY] };
  }

  async waitFor(css: string, timeoutMs = 60_000): Promise<Element> {
    return eventually(`element ${css}`, () => this.find(css), timeoutMs);
  }

  async text(element: Element): Promise<string> {
    return (await this.call("GET", `/element/${element.id}/text`)) as string;
  }

  async click(element: Element): Promise<void> {
    await this.call("POST", `/element/${element.id}/click`, {});
  }

  async clear(element: Element): Promise<void> {
    await this.call("POST", `/element/${element.id}/clear`, {});
  }

  // Types the text into the element as key presses.
  async sendKeys(element: Element, text: string): Promise<void> {
    await this.call("POST", `/element/${element.id}/value`, { text });
  }

  // Resizes the program window; the window manager may answer with another size (never below
  // the window's minimum), which the answer gives.
  async setWindowSize(width: number, height: number): Promise<{ width: number; height: number }> {
    return (await this.call("POST", "/window/rect", { width, height })) as { width: number; height: number };
  }

  // Moves the pointer onto the middle of the element, as a user's mouse would.
  async hover(element: Element): Promise<void> {
    await this.call("POST", "/actions", {
      actions: [
        {
          type: "pointer",
          id: "mouse",
          parameters: { pointerType: "mouse" },
          actions: [{ type: "pointerMove", duration: 0, origin: { [ELEMENT_KEY]: element.id }, x: 0, y: 0 }],
        },
      ],
    });
  }

  // Pointer input at a place of the window's viewport, as a user's mouse makes it: a move there,
  // then the given number of presses and releases, `gapMs` apart (the driver waits that long
  // between them), which the window's own input handling counts as a double or triple click
  // when they are close enough. Nothing is scrolled first.
  async clickAt(x: number, y: number, { clicks = 1, gapMs = 0 }: { clicks?: number; gapMs?: number } = {}): Promise<void> {
    const presses: Record<string, unknown>[] = [];
    for (let i = 0; i < clicks; i++) {
      if (i > 0 && gapMs > 0) presses.push({ type: "pause", duration: gapMs });
      presses.push({ type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 });
    }
    await this.call("POST", "/actions", {
      actions: [
        {
          type: "pointer",
          id: "mouse",
          parameters: { pointerType: "mouse" },
          actions: [{ type: "pointerMove", duration: 0, origin: "viewport", x: Math.round(x), y: Math.round(y) }, ...presses],
        },
      ],
    });
    await this.call("DELETE", "/actions");
  }

  // One press and release at each place of the viewport in turn, `gapMs` apart, by a pointer of
  // the given kind: a mouse, or a finger on a touch screen.
  async pressAt(places: { x: number; y: number }[], { gapMs = 0, pointerType = "mouse" }: { gapMs?: number; pointerType?: "mouse" | "touch" } = {}): Promise<void> {
    const presses: Record<string, unknown>[] = [];
    places.forEach((place, i) => {
      if (i > 0 && gapMs > 0) presses.push({ type: "pause", duration: gapMs });
      presses.push({ type: "pointerMove", duration: 0, origin: "viewport", x: Math.round(place.x), y: Math.round(place.y) }, { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 });
    });
    await this.call("POST", "/actions", { actions: [{ type: "pointer", id: pointerType, parameters: { pointerType }, actions: presses }] });
    await this.call("DELETE", "/actions");
  }

  // A press (or a release) of the pointer's button at a place of the viewport, alone: what lies
  // between the two is up to the flow.
  async pointerButton(kind: "pointerDown" | "pointerUp", x: number, y: number): Promise<void> {
    await this.call("POST", "/actions", {
      actions: [
        {
          type: "pointer",
          id: "mouse",
          parameters: { pointerType: "mouse" },
          actions: [{ type: "pointerMove", duration: 0, origin: "viewport", x: Math.round(x), y: Math.round(y) }, { type: kind, button: 0 }],
        },
      ],
    });
    if (kind === "pointerUp") await this.call("DELETE", "/actions");
  }

  // Key presses sent to the focused element, each a press and a release, `gapMs` apart.
  async pressKeys(keys: string[], gapMs = 0): Promise<void> {
    const actions: Record<string, unknown>[] = [];
    keys.forEach((key, i) => {
      if (i > 0 && gapMs > 0) actions.push({ type: "pause", duration: gapMs });
      actions.push({ type: "keyDown", value: key }, { type: "keyUp", value: key });
    });
    await this.call("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
    await this.call("DELETE", "/actions");
  }

  // Keys held down together and let go in the other order ("\uE008", "\uE004" is Shift+Tab).
  async pressChord(...keys: string[]): Promise<void> {
    await this.call("POST", "/actions", {
      actions: [
        {
          type: "key",
          id: "keyboard",
          actions: [...keys.map((value) => ({ type: "keyDown", value })), ...[...keys].reverse().map((value) => ({ type: "keyUp", value }))],
        },
      ],
    });
  }

  // The window as it looks, as a PNG file.
  async screenshot(path: string): Promise<void> {
    const data = (await this.call("GET", "/screenshot")) as string;
    writeFileSync(path, Buffer.from(data, "base64"));
  }

  async waitForPath(pathname: string, timeoutMs = 60_000): Promise<void> {
    let last = "";
    const there = async () => {
      last = await this.execute<string>("return window.location.href");
      return new URL(last).pathname === pathname;
    };
    await eventually(`the page at ${pathname}`, there, timeoutMs).catch(
      (error) => {
        throw new Error(`${String(error)}; the page is at ${last || "(no answer)"}`);
      },
    );
  }

  // Ends the session, and with it the program the driver started.
  async close(): Promise<void> {
    await fetch(`${this.base}/session/${this.id}`, { method: "DELETE" }).catch(() => {});
  }
}

// A private display with WebKitWebDriver, and a private home folder for the program's data, which
// stays the same across the sessions of one harness (so that a second run sees the first one's).
export class Harness {
  readonly home = mkdtempSync(join(tmpdir(), "quorin-e2e-"));
  private xvfb?: Group;
  private openbox?: Group;
  private driver?: Group;
  private relay?: NamespaceRelay;
  private sessions: Session[] = [];
  private base = "";
  display = "";

  env(extra: Record<string, string> = {}): NodeJS.ProcessEnv {
    return {
      ...process.env,
      DISPLAY: this.display,
      HOME: this.home,
      XDG_DATA_HOME: join(this.home, "data"),
      XDG_CONFIG_HOME: join(this.home, "config"),
      XDG_CACHE_HOME: join(this.home, "cache"),
      WEBKIT_DISABLE_COMPOSITING_MODE: "1",
      NO_AT_BRIDGE: "1",
      QUORIN_ALLOW_AUTOMATION: "1",
      // No session bus: the program keeps its credentials in its own file, as on a machine
      // without a keyring, and nothing autolaunches a bus that outlives the flow.
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(this.home, "no-bus")}`,
      ...extra,
    };
  }

  // The profile holds an installed robot runtime (module folder, interpreter, setup marker), so
  // that a desktop start page goes on to its home page rather than to the runtime setup. The
  // interpreter is the system's python run as the environment, with the module recorded in it as
  // an editable install records it, since the setup check asks the environment itself.
  installRuntime(): void {
    const data = join(this.home, "data", "QuorinStudio");
    const module = join(data, "modules", "lerobot-quorin");
    const venv = join(module, ".venv");
    mkdirSync(join(venv, "bin"), { recursive: true });
    const version = spawnSync("/usr/bin/python3", ["-c", "import sys; print('%d.%d' % sys.version_info[:2])"]).stdout.toString().trim();
    writeFileSync(join(venv, "pyvenv.cfg"), `home = /usr/bin\ninclude-system-site-packages = false\nversion = ${version}\n`);
    const python = join(venv, "bin", "python");
    rmSync(python, { force: true });
    symlinkSync("/usr/bin/python3", python);
    const distInfo = join(venv, "lib", `python${version}`, "site-packages", "lerobot_quorin-0.0.0.dist-info");
    mkdirSync(distInfo, { recursive: true });
    writeFileSync(join(distInfo, "METADATA"), "Metadata-Version: 2.1\nName: lerobot-quorin\nVersion: 0.0.0\n");
    writeFileSync(join(distInfo, "direct_url.json"), JSON.stringify({ url: `file://${module}`, dir_info: { editable: true } }));
    mkdirSync(join(data, "setup"), { recursive: true });
    writeFileSync(join(data, "setup", "lerobot_quorin_installed"), "ok");
  }

  // How far apart (ms) the toolkit of the windows started from now on counts two presses at one
  // place as a double click.
  setDoubleClickTime(ms: number): void {
    mkdirSync(join(this.home, "config", "gtk-3.0"), { recursive: true });
    writeFileSync(join(this.home, "config", "gtk-3.0", "settings.ini"), `[Settings]\ngtk-double-click-time=${ms}\n`);
  }

  // With netns, the driver and the program windows it starts run in that network namespace.
  async start(driverEnv: Record<string, string> = {}, { netns }: { netns?: string } = {}): Promise<void> {
    this.installRuntime();
    // Each click of a flow is one of its own, however soon it follows the one before at the same
    // place: the toolkit counts none as a double click unless the flow sets a time of its own.
    this.setDoubleClickTime(0);
    // Inside the kiosk flows' namespaces (isolated.sh) the display's sockets are private, and the
    // lock files in /tmp belong to servers outside whose process ids this process table lacks:
    // such a server takes no lock, or it would take those files for stale and remove them.
    const lock = process.env.QUORIN_KIOSK_ISOLATED === "1" ? ["-nolock"] : [];
    const xvfbArgs = ["-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", ...lock];
    const xvfb = startGroup("Xvfb", xvfbArgs, process.env, true);
    this.xvfb = xvfb;
    const pipe = xvfb.child.stdio[3] as NodeJS.ReadableStream;
    const number = await new Promise<string>((resolveNumber, reject) => {
      let text = "";
      pipe.on("data", (chunk: Buffer) => {
        text += chunk.toString();
        if (text.includes("\n")) resolveNumber(text.trim());
      });
      xvfb.child.once("exit", () => reject(new Error(`Xvfb did not start: ${xvfb.output()}`)));
    });
    this.display = `:${number}`;
    // Each look starts a program, which a loaded machine makes slow: the wait is long. While
    // other X servers start and end beside this one, a first client's connection now and then
    // fails ("Failed to open the display") though the server answers the next one: an openbox
    // that ended so is started again.
    for (let attempt = 1; ; attempt++) {
      const openbox = startGroup("openbox", [], this.env());
      this.openbox = openbox;
      try {
        await whenReady("the window manager", openbox, () => spawnSync("wmctrl", ["-m"], { env: this.env(), timeout: 5000 }).status === 0, 60_000);
        break;
      } catch (error) {
        if (openbox.ended() && attempt < 3) continue;
        throw new Error(`${String(error)}\nThe X server is ${xvfb.output()}`);
      }
    }
    // Flow files run side by side: outside a namespace of its own, another file's server may take
    // the free port between its choice and the driver's bind, and the driver then ends at once.
    // It is started again on another port.
    for (let attempt = 1; ; attempt++) {
      const port = await freePort();
      this.base = `http://127.0.0.1:${port}`;
      const driverArgs = ["--host=127.0.0.1", `--port=${port}`];
      const driver = netns
        ? startGroup("ip", ["netns", "exec", netns, "WebKitWebDriver", ...driverArgs], this.env(driverEnv))
        : startGroup("WebKitWebDriver", driverArgs, this.env(driverEnv));
      this.driver = driver;
      try {
        if (netns) {
          this.relay = new NamespaceRelay();
          await this.relay.start(netns, port, join(this.home, "driver.sock"));
          this.base = `http://127.0.0.1:${this.relay.port}`;
        }
        await whenReady("WebKitWebDriver", driver, async () => (await fetch(`${this.base}/status`)).ok, 60_000);
        break;
      } catch (error) {
        if (netns || !driver.ended() || attempt >= 3) throw error;
      }
    }
  }

  // Starts the program in a new session with the given arguments.
  async launch(args: string[] = []): Promise<Session> {
    const response = await fetch(`${this.base}/session`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({
        // A script (a command through the page's bridge) may take its time on a loaded machine.
        capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: programPath, args }, timeouts: { script: 120_000 } } },
      }),
    });
    const answer = (await response.json()) as { value: { sessionId?: string } };
    if (!answer.value.sessionId) throw new Error(`no session: ${JSON.stringify(answer)}`);
    const session = new Session(this.base, answer.value.sessionId);
    this.sessions.push(session);
    return session;
  }

  // Runs the flow in one session of the program and ends the session whatever the outcome.
  async withProgram<T>(args: string[], flow: (session: Session) => Promise<T>): Promise<T> {
    const session = await this.launch(args);
    try {
      return await flow(session);
    } finally {
      await session.close();
      this.sessions = this.sessions.filter((s) => s !== session);
      killProgramsUnder(this.home);
    }
  }

  async stop(): Promise<void> {
    for (const session of this.sessions) await session.close();
    this.sessions = [];
    await this.relay?.stop();
    await stopGroup(this.driver);
    await stopGroup(this.openbox);
    await stopGroup(this.xvfb);
    killProgramsUnder(this.home);
    rmSync(this.home, { recursive: true, force: true });
  }
}
