// The lines of the robot logs panel: what each event adds, and the bounded buffer.

import type { EventName, LinkPayload } from "@/lib/events";

export type { LinkPayload };

export const MAX_LOG_LINES = 100;
export const SHOWN_LOG_LINES = 50;

interface LinkEvent {
  event: EventName;
  field: "message" | "error";
  label: string;
}

// The robot-link events, in the order the panel subscribes to them.
export const LINK_EVENTS: LinkEvent[] = [
  { event: "ssh-connection-success", field: "message", label: "Connected: " },
  { event: "ssh-connection-error", field: "error", label: "Connection error: " },
  { event: "ssh-is-connected", field: "message", label: "Status: " },
  { event: "ssh-is-connected-error", field: "error", label: "Status error: " },
  { event: "robot-start-success", field: "message", label: "Start: " },
  { event: "robot-start-error", field: "error", label: "Start error: " },
  { event: "robot-stop-success", field: "message", label: "Stop: " },
  { event: "robot-stop-error", field: "error", label: "Stop error: " },
  { event: "robot-is-started-success", field: "message", label: "Running: " },
  { event: "robot-is-started-error", field: "error", label: "Running error: " },
];

export const OUTPUT_EVENTS: EventName[] = ["teleop-log", "inference-log"];


// The line a link event adds for the nickname ("" for every robot), or undefined for none.
export function linkEventLine(event: string, payload: LinkPayload | null | undefined, nickname: string): string | undefined {
  const kind = LINK_EVENTS.find((e) => e.event === event);
  if (!kind) return undefined;
  const data = payload ?? {};
  if (nickname && data.nickname !== nickname) return undefined;
  let text = kind.label + (data[kind.field] ?? "");
  if (event === "robot-is-started-success" && data.output) text += ` (${data.output})`;
  const trimmed = text.trim();
  return trimmed ? `[SSH] ${trimmed}` : "[SSH]";
}

// The output line as it is shown, or undefined when it belongs to another robot.
export function outputEventLine(payload: unknown, nickname: string): string | undefined {
  const line = typeof payload === "string" ? payload : "";
  if (nickname && !line.includes(`[${nickname}]`)) return undefined;
  return line;
}

// The buffer holds no blank line, so only the new line is looked at.
export function appendLogLine(buffer: string[], line: string): string[] {
  if (line.trim() === "") return buffer;
  return [...buffer, line].slice(-MAX_LOG_LINES);
}
