import type { DownloadProgressEvent } from "@/lib/events";
import { failureLine } from "@/lib/failure";

// The model download dialog's logic: the repository id a user's text names, the progress a
// download event brings, and the texts of byte counts and stalls.

export const HUB_DOMAINS = ["huggingface.co", "hf.co"];

const GIT_SUFFIX = /\.git$/i;
// What the core accepts as a repository id: no parent steps, no leading slash.
const SAFE_ID = /^[A-Za-z0-9._-]+(?:\/+[A-Za-z0-9._-]+)+$/;

function hubHost(host: string): boolean {
  const name = host.toLowerCase();
  return HUB_DOMAINS.some((domain) => name === domain || name.endsWith(`.${domain}`));
}

// The repository id of a hub URL or of an "owner/name" text; undefined when the text names none.
export function normaliseRepoId(input: string): string | undefined {
  const text = input.trim();
  if (!text) return undefined;
  let id: string;
  if (/^https?:\/\//i.test(text)) {
    let url: URL;
    try {
      url = new URL(text);
    } catch {
      return undefined;
    }
    if (!hubHost(url.hostname)) return undefined;
    const pieces = url.pathname.split("/").filter(Boolean);
    if (pieces.length < 2) return undefined;
    id = `${pieces[0]}/${pieces[1].replace(GIT_SUFFIX, "")}`;
  } else {
    if (text.split("/").filter(Boolean).length < 2) return undefined;
    id = text.replace(GIT_SUFFIX, "");
  }
  if (!SAFE_ID.test(id) || id.includes("..")) return undefined;
  return id;
}

export type DownloadStatus = "idle" | "starting" | "downloading" | "stalled" | "completed" | "error" | (string & {});

export interface DownloadView {
  status: DownloadStatus;
  progress: number | null;
  message: string | null;
  // Beside a failed download's message: the core's error in one line of words.
  cause: string | null;
  // The whole text behind the message or the cause, when it says more than its line.
  details: string | null;
  downloadedBytes: number | null;
  totalBytes: number | null;
  speedBps: number | null;
  stallSeconds: number;
  currentFile: string | null;
  currentFileBytes: number | null;
  currentFileTotalBytes: number | null;
}

export const IDLE_VIEW: DownloadView = {
  status: "idle",
  progress: null,
  message: null,
  cause: null,
  details: null,
  downloadedBytes: null,
  totalBytes: null,
  speedBps: null,
  stallSeconds: 0,
  currentFile: null,
  currentFileBytes: null,
  currentFileTotalBytes: null,
};

export const STARTING_VIEW: DownloadView = { ...IDLE_VIEW, status: "starting", progress: 0, downloadedBytes: 0 };

export type { DownloadProgressEvent };

const isNumber = (value: unknown): value is number => typeof value === "number" && !Number.isNaN(value);
const percent = (value: number) => Math.min(100, Math.max(0, Math.round(value)));

// The view after one event; the same view when the event is not for the tracked download.
export function applyDownloadEvent(view: DownloadView, tracked: string | null, event: DownloadProgressEvent): DownloadView {
  if (!tracked) return view;
  if (event.repoId && event.repoId !== tracked) return view;
  const next = { ...view };
  if (event.status) next.status = event.status;
  if (isNumber(event.progress)) next.progress = percent(event.progress);
  else if (isNumber(event.downloadedBytes) && isNumber(event.totalBytes) && event.totalBytes > 0)
    next.progress = percent((event.downloadedBytes / event.totalBytes) * 100);
  if (event.message) {
    // A message may be an interpreter's whole traceback: its line is shown, the rest on demand.
    const line = failureLine(event.message);
    next.message = line || event.message;
    if (next.message !== event.message.trim()) next.details = event.message;
  }
  if (isNumber(event.downloadedBytes)) next.downloadedBytes = event.downloadedBytes;
  if (isNumber(event.totalBytes)) next.totalBytes = event.totalBytes;
  if (isNumber(event.speedBps)) next.speedBps = event.speedBps;
  if (isNumber(event.stallSeconds)) next.stallSeconds = Math.max(0, Math.round(event.stallSeconds));
  if ("currentFile" in event) next.currentFile = event.currentFile ?? null;
  for (const key of ["currentFileBytes", "currentFileTotalBytes"] as const) {
    const value = event[key];
    if (isNumber(value)) next[key] = value;
    else if (key in event && value === null) next[key] = null;
  }
  return next;
}

const UNITS = ["B", "KB", "MB", "GB", "TB"];

// The view of a failed download call: the page's sentence, the cause in words, the whole text.
export function failedView(view: DownloadView, summary: string, causeText: string | null): DownloadView {
  if (causeText === null) return { ...view, status: "error", message: summary, cause: null };
  const line = failureLine(causeText);
  return { ...view, status: "error", message: summary, cause: line, details: line !== causeText.trim() ? causeText : view.details };
}

export function formatBytes(value: unknown): string {
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0) return "--";
  if (value === 0) return "0 B";
  let k = 0;
  while (k < 4 && value >= 1024 ** (k + 1)) k += 1;
  const scaled = value / 1024 ** k;
  const decimals = scaled >= 100 ? 0 : scaled >= 10 ? 1 : 2;
  return `${scaled.toFixed(decimals)} ${UNITS[k]}`;
}

export function formatStall(seconds: number): string {
  if (seconds < 60) return `${seconds}s`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes}m ${seconds % 60}s`;
  return `${Math.floor(minutes / 60)}h ${minutes % 60}m`;
}

export function headline(status: DownloadStatus): string {
  switch (status) {
    case "completed":
      return "Download complete";
    case "error":
      return "Download failed";
    case "stalled":
      return "Download stalled";
    case "starting":
      return "Preparing download";
    default:
      return "Downloading from Hugging Face";
  }
}
