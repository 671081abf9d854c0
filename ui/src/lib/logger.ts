import { isInShell } from "./bridge";
import { core } from "./commands";

export type LogLevel = "log" | "info" | "warn" | "error";

const MAX_MESSAGE = 4000;
const LEVELS: LogLevel[] = ["log", "info", "warn", "error"];

let installed = false;
let undo: (() => void)[] = [];

// The text form of one console argument.
export function formatLogValue(value: unknown): string {
  if (value instanceof Error) {
    const head = `${value.name}: ${value.message}`;
    return value.stack ? `${head}\n${value.stack}` : head;
  }
  if (typeof value === "string") return value;
  try {
    const json = JSON.stringify(value);
    return json === undefined ? "" : json;
  } catch {
    return String(value);
  }
}

// The message one console call becomes: the texts joined by spaces, cut at 4000 code units.
export function formatLogMessage(values: unknown[]): string {
  const joined = values.map(formatLogValue).join(" ");
  return joined.length > MAX_MESSAGE ? `${joined.slice(0, MAX_MESSAGE)}...` : joined;
}

// Sends one line to the program's frontend log without waiting; a failed write is dropped
// silently, so that it cannot loop back into the log.
export function forwardLogLine(level: LogLevel, values: unknown[]): void {
  if (!isInShell()) return;
  const message = formatLogMessage(values);
  if (message === "") return;
  core.write_frontend_log({ level, message }).catch(() => {});
}

// Mirrors the console, uncaught errors and unhandled rejections into the frontend log, once per
// page load.
export function initFrontendLogger(): void {
  if (installed) return;
  installed = true;
  if (!isInShell()) return;
  for (const level of LEVELS) {
    const own = console[level];
    const original = own.bind(console);
    console[level] = (...args: unknown[]) => {
      original(...args);
      forwardLogLine(level, args);
    };
    undo.push(() => {
      console[level] = own;
    });
  }
  const onError = (event: ErrorEvent) => {
    let text = `window.error ${event.message}`;
    if (event.filename) text += ` ${event.filename}:${event.lineno}:${event.colno}`;
    if (event.error !== undefined && event.error !== null) text += ` ${String(event.error)}`;
    forwardLogLine("error", [text]);
  };
  const onRejection = (event: PromiseRejectionEvent) => {
    forwardLogLine("error", ["unhandledrejection", event.reason]);
  };
  window.addEventListener("error", onError);
  window.addEventListener("unhandledrejection", onRejection);
  undo.push(() => {
    window.removeEventListener("error", onError);
    window.removeEventListener("unhandledrejection", onRejection);
  });
}

// For tests: undo the installation so that it can be made again on a fresh console.
export function resetFrontendLoggerForTests(): void {
  for (const step of undo.reverse()) step();
  undo = [];
  installed = false;
}
