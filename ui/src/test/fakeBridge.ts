import type { EventHandler } from "@/lib/bridge";
import type { CommandName, FacilityCommandName } from "@/lib/commands";

export type Answer = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: { cmd: string; args: Record<string, unknown> }[];
  callsOf(cmd: CommandName | FacilityCommandName): Record<string, unknown>[];
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  // Registrations made from now on complete only at release(), as a slow shell's would.
  holdRegistrations(): { release(): void };
}

// Puts a stand-in for the window's bridge on the page. A handler's thrown text becomes the
// rejection, as the core's error text does; a command without a handler rejects as unknown.
export function installBridge(handlers: Partial<Record<CommandName | FacilityCommandName, Answer>> = {}): FakeBridge {
  const calls: FakeBridge["calls"] = [];
  const listeners = new Map<string, Map<number, EventHandler>>();
  let next = 1;
  let held: (() => void)[] | undefined;
  window.__QUORIN__ = {
    invoke(cmd, args) {
      const record = (args ?? {}) as Record<string, unknown>;
      calls.push({ cmd, args: record });
      const handler = handlers[cmd as CommandName];
      if (!handler) return Promise.reject(`unknown command ${cmd}`);
      try {
        return Promise.resolve(handler(record));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(event, handler) {
      const id = next++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      const register = () => {
        listeners.get(event)!.set(id, handler);
        return () => {
          listeners.get(event)?.delete(id);
        };
      };
      if (!held) return Promise.resolve(register());
      const queue = held;
      return new Promise((resolve) => queue.push(() => resolve(register())));
    },
  };
  return {
    calls,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    emit(event, payload) {
      for (const [id, handler] of listeners.get(event) ?? []) handler({ event, id, payload });
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    holdRegistrations() {
      const queue: (() => void)[] = [];
      held = queue;
      return {
        release() {
          held = undefined;
          for (const complete of queue.splice(0)) complete();
        },
      };
    },
  };
}
