import type { UnlistenFn } from "@/lib/bridge";
import { listenEvent, type EventName, type HostEventPayload } from "@/lib/events";

type Handler<T> = (value: T) => void;

function textOf(payload: unknown): string {
  if (typeof payload === "string") return payload;
  try {
    return JSON.stringify(payload);
  } catch {
    return String(payload);
  }
}

// The four kiosk host events, subscribed once while the page script stays loaded; pages add and
// remove their handlers as they come and go.
class KioskHostEvents {
  private initialized = false;
  private unlistenFns: UnlistenFn[] = [];
  private readonly listenStartRobotHandlers = new Set<Handler<HostEventPayload>>();
  private readonly listenStopRobotHandlers = new Set<Handler<HostEventPayload>>();
  private readonly listenStopRobotErrorHandlers = new Set<Handler<HostEventPayload>>();
  private readonly hostLogHandlers = new Set<Handler<string>>();

  constructor() {
    void this.init();
  }

  async init(): Promise<void> {
    if (this.initialized) return;
    this.initialized = true;
    const pairs: [EventName, (payload: unknown) => void][] = [
      ["kiosk-host-start-success", (p) => this.listenStartRobotHandlers.forEach((h) => h(p as HostEventPayload))],
      ["kiosk-host-stop-success", (p) => this.listenStopRobotHandlers.forEach((h) => h(p as HostEventPayload))],
      ["kiosk-host-stop-error", (p) => this.listenStopRobotErrorHandlers.forEach((h) => h(p as HostEventPayload))],
      ["kiosk-host-log", (p) => this.hostLogHandlers.forEach((h) => h(textOf(p)))],
    ];
    try {
      for (const [event, deliver] of pairs) {
        this.unlistenFns.push(await listenEvent(event, (e) => deliver(e.payload)));
      }
    } catch (error) {
      console.error("Failed to setup kiosk event listeners:", error);
    }
  }

  private static add<T>(set: Set<Handler<T>>, handler: Handler<T>): () => void {
    set.add(handler);
    return () => {
      set.delete(handler);
    };
  }

  listenStartRobot(handler: Handler<HostEventPayload>) {
    return KioskHostEvents.add(this.listenStartRobotHandlers, handler);
  }
  listenStopRobot(handler: Handler<HostEventPayload>) {
    return KioskHostEvents.add(this.listenStopRobotHandlers, handler);
  }
  listenStopRobotError(handler: Handler<HostEventPayload>) {
    return KioskHostEvents.add(this.listenStopRobotErrorHandlers, handler);
  }
  listenHostLog(handler: Handler<string>) {
    return KioskHostEvents.add(this.hostLogHandlers, handler);
  }

  cleanup(): void {
    for (const unlisten of this.unlistenFns) {
      try {
        unlisten();
      } catch {
        // already gone
      }
    }
    this.unlistenFns = [];
    this.initialized = false;
  }
}

export const kioskHostEvents = new KioskHostEvents();

// Host output carries "[nickname]" in its prefix; other supervisor messages do not.
export function isLineOfRobot(line: string, nickname: string): boolean {
  return nickname === "" || line.includes(`[${nickname}]`);
}
