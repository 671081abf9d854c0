// Every event the page listens to, with the payload it reads: the page's one list of the core's
// events. Pages listen through `listenEvent` or `useCoreEvent` (useEvent.ts), which take only
// these names; events.test.ts holds the names and payload keys against the table the build
// prints from the core.
import { listen, type EventHandler, type UnlistenFn } from "./bridge";
import type { SetupProgress } from "./records";

// The robot link's reports: each names its robot, with a message on success or an error.
export interface LinkPayload {
  nickname?: string;
  message?: string;
  error?: string;
  output?: string;
}
type LinkSuccess = Pick<LinkPayload, "nickname" | "message">;
type LinkError = Pick<LinkPayload, "nickname" | "error">;

// A supervised run that ended by itself.
export interface ProcessShutdownPayload {
  nickname?: string;
  message?: string;
  exit_code?: number | null;
}

// The kiosk's robot host: started, stopped, or a stop that found no host.
export interface HostEventPayload {
  nickname?: string;
  error?: string;
  message?: string;
}

export interface DownloadProgressEvent {
  repoId?: string | null;
  status?: string | null;
  progress?: number | null;
  message?: string | null;
  downloadedBytes?: number | null;
  totalBytes?: number | null;
  speedBps?: number | null;
  stallSeconds?: number | null;
  currentFile?: string | null;
  currentFileBytes?: number | null;
  currentFileTotalBytes?: number | null;
}

// Event name to its payload; a payload of type string is one line of output.
export interface CoreEvents {
  "ssh-connection-success": LinkSuccess;
  "ssh-connection-error": LinkError;
  "ssh-is-connected": LinkSuccess;
  "ssh-is-connected-error": LinkError;
  "robot-start-success": LinkSuccess;
  "robot-start-error": LinkError;
  "robot-stop-success": LinkSuccess;
  "robot-stop-error": LinkError;
  "robot-is-started-success": Pick<LinkPayload, "nickname" | "message" | "output">;
  "robot-is-started-error": LinkError;
  "teleop-log": string;
  "inference-log": string;
  "teleop-process-shutdown": ProcessShutdownPayload;
  "inference-process-shutdown": ProcessShutdownPayload;
  "kiosk-host-log": string;
  "kiosk-host-start-success": Pick<HostEventPayload, "nickname" | "message">;
  "kiosk-host-stop-success": Pick<HostEventPayload, "nickname" | "message">;
  "kiosk-host-stop-error": Pick<HostEventPayload, "nickname" | "error">;
  "kiosk-pairing-open": Record<string, never>;
  "kiosk-pairing-close": Record<string, never>;
  "kiosk-pairing-code-changed": Record<string, never>;
  "kiosk-pairing-paused": Record<string, never>;
  "ai-model-download-progress": DownloadProgressEvent;
  "setup:progress": SetupProgress;
  "setup:desktop-extras-progress": SetupProgress;
  "kiosk:setup-progress": SetupProgress;
}

export type EventName = keyof CoreEvents;

// Registers the handler for the named event; see bridge.ts's listen.
export function listenEvent<E extends EventName>(event: E, handler: EventHandler<CoreEvents[E]>): Promise<UnlistenFn> {
  return listen<CoreEvents[E]>(event, handler);
}
