// The page's link to the program's core: named commands with one JSON object of arguments, and
// named events. Inside the program window the shell puts its bridge on window.__QUORIN__; in a
// plain browser there is none, and callers use their fixed answers instead.

export interface CoreEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type EventHandler<T = unknown> = (event: CoreEvent<T>) => void;
export type UnlistenFn = () => void;

interface Bridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<UnlistenFn>;
}

declare global {
  interface Window {
    __QUORIN__?: Bridge;
  }
}

const OUTSIDE_SHELL = "Quorin Studio commands are only available inside the program window";

function bridge(): Bridge | undefined {
  return typeof window === "undefined" ? undefined : window.__QUORIN__;
}

// True when the page runs inside the program window, false in a plain browser.
export function isInShell(): boolean {
  return bridge() !== undefined;
}

// Calls a command; resolves with its answer, rejects with the core's error text. Pages call
// the typed client of commands.ts instead.
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const api = bridge();
  if (!api) return Promise.reject(OUTSIDE_SHELL);
  try {
    return api.invoke(command, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(errorText(error));
  }
}

// Registers the handler for events of that name from any source. The unlisten function removes
// the handler at once; calling it again does nothing. Pages listen through events.ts instead.
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const api = bridge();
  if (!api) throw OUTSIDE_SHELL;
  const remove = await api.listen(event, handler as EventHandler);
  let removed = false;
  return () => {
    if (removed) return;
    removed = true;
    remove();
  };
}

// The text a failure shows the user. The core rejects with a plain text; errors of the page's
// own code carry a message; anything else is shown in its JSON or text form.
export function errorText(error: unknown, fallback = "Unknown error occurred"): string {
  let text: string | undefined;
  if (typeof error === "string") {
    text = error;
  } else if (error instanceof Error) {
    text = error.message;
  } else if (error !== null && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    text = (error as { message: string }).message;
  } else if (error !== undefined && error !== null) {
    try {
      text = JSON.stringify(error);
    } catch {
      text = String(error);
    }
  }
  return text && text.length > 0 ? text : fallback;
}
