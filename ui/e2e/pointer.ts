// Pointer input as a user makes it, in the real window: clicks at an element's place without
// scrolling it first, double clicks made by the X server itself, and screenshots of what the
// flows saw (written when QUORIN_E2E_SCREENSHOTS names a folder).

import { spawnSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { eventually, type Harness, type Session } from "./harness";

export interface Place {
  x: number;
  y: number;
}

const SHOTS = process.env.QUORIN_E2E_SCREENSHOTS;

export async function screenshot(session: Session, name: string): Promise<void> {
  if (!SHOTS) return;
  mkdirSync(SHOTS, { recursive: true });
  await session.screenshot(join(SHOTS, `${name.replace(/[^a-zA-Z0-9-]+/g, "-")}.png`));
}

// Where the element is in the window now, with what the window shows at its centre: the element
// itself (or what it holds) when a user's click there reaches it.
export function placeOf(session: Session, css: string): Promise<{ centre: Place; top: number; bottom: number; reached: boolean; found: string } | null> {
  return session.execute(
    `const el = document.querySelector(arguments[0]);
     if (!el) return null;
     const r = el.getBoundingClientRect();
     const centre = { x: (r.left + r.right) / 2, y: (r.top + r.bottom) / 2 };
     const inside = centre.x >= 0 && centre.y >= 0 && centre.x < window.innerWidth && centre.y < window.innerHeight;
     const found = inside ? document.elementFromPoint(centre.x, centre.y) : null;
     return { centre, top: r.top, bottom: r.bottom, reached: !!found && (found === el || el.contains(found)), found: found ? found.outerHTML.slice(0, 160) : "" };`,
    css,
  );
}

// Waits until a user's click at the element's centre reaches it, as the window is now (nothing
// is scrolled for it); answers that place.
export async function reachable(session: Session, css: string, timeoutMs = 30_000): Promise<Place> {
  let last: unknown = null;
  return eventually(
    `${css} where a click reaches it`,
    async () => {
      const place = await placeOf(session, css);
      last = place;
      return place?.reached ? place.centre : undefined;
    },
    timeoutMs,
  ).catch((error) => {
    throw new Error(`${String(error)}; last seen: ${JSON.stringify(last)}`);
  });
}

// Clicks the element where it is, as a user does.
export async function clickOn(session: Session, css: string, timeoutMs?: number): Promise<void> {
  const at = await reachable(session, css, timeoutMs);
  await session.clickAt(at.x, at.y);
}

// The X server's own pointer: each window's offset on the screen is learnt once, from where the
// page sees a pointer move that the X server made.
export class XPointer {
  private readonly offsets = new Map<string, Place>();
  private drains = 0;
  constructor(private readonly harness: Harness) {}

  private xdotool(args: string[]): string {
    const run = spawnSync("xdotool", args, { env: this.harness.env(), timeout: 30_000 });
    if (run.status !== 0) throw new Error(`xdotool ${args.join(" ")}: ${run.stderr?.toString()}`);
    return run.stdout.toString().trim();
  }

  // Moves the pointer to the place of the screen; answers the page's place of it once the page has
  // seen that move (a move at another place, such as one the driver made, is not it).
  private async moveTo(session: Session, screen: Place): Promise<Place> {
    const at = { x: Math.round(screen.x), y: Math.round(screen.y) };
    await session.execute(
      `if (!window.__xMoves) { window.__xMoves = []; window.addEventListener("pointermove", (e) => window.__xMoves.push({ screen: { x: e.screenX, y: e.screenY }, x: e.clientX, y: e.clientY }), true); }
       window.__xMoves.length = 0;`,
    );
    this.xdotool(["mousemove", String(at.x), String(at.y)]);
    return eventually("the page seeing the X pointer move", async () => {
      const moves = await session.execute<{ screen: Place; x: number; y: number }[]>("return window.__xMoves");
      const seen = [...moves].reverse().find((move) => move.screen.x === at.x && move.screen.y === at.y);
      return seen ? { x: seen.x, y: seen.y } : undefined;
    });
  }

  // Every X event sent before has reached the page once it sees this move.
  async drain(session: Session): Promise<void> {
    const offset = await this.windowOffset(session);
    await this.moveTo(session, { x: offset.x + 3 + (this.drains++ % 2) * 4, y: offset.y + 3 });
  }

  private async windowOffset(session: Session): Promise<Place> {
    let offset = this.offsets.get(session.id);
    if (!offset) {
      const probe = { x: 400, y: 300 };
      const seen = await this.moveTo(session, probe);
      offset = { x: probe.x - seen.x, y: probe.y - seen.y };
      this.offsets.set(session.id, offset);
    }
    return offset;
  }

  // Clicks at the page's place with the X server's buttons: presses `delayMs` apart, which the
  // window's toolkit counts as a double or triple click as it does for a mouse.
  async click(session: Session, at: Place, clicks: number, delayMs: number): Promise<void> {
    const offset = await this.windowOffset(session);
    await this.moveTo(session, { x: at.x + offset.x, y: at.y + offset.y });
    this.xdotool(["click", "--repeat", String(clicks), "--delay", String(delayMs), "1"]);
    await this.drain(session);
  }
}
