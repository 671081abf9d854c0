// The model download under way, kept outside any one dialog: a dialog closed during the download
// and opened again (on this page or another) shows it live, and its end is told once, whether a
// dialog is open then or not.

import { core } from "@/lib/commands";
import { lineToShow, shownFailure } from "@/lib/failure";
import { toast, toastErrorDefaults, toastSuccessDefaults } from "@/lib/toast";
import { downloadArgs, invalidateAiModels } from "./aiModels";
import { applyDownloadEvent, failedView, IDLE_VIEW, STARTING_VIEW, type DownloadProgressEvent, type DownloadView } from "./download";

export interface DownloadSession {
  // The repository of the download the view follows; none once its end has been told.
  repoId: string | null;
  view: DownloadView;
  // The download call is under way.
  pending: boolean;
}

let session: DownloadSession = { repoId: null, view: IDLE_VIEW, pending: false };
let started = 0;
let told = 0;
let presenter: (() => void) | null = null;
const watchers = new Set<() => void>();

function update(next: Partial<DownloadSession>): void {
  session = { ...session, ...next };
  for (const watch of watchers) watch();
}

export function watchDownload(watch: () => void): () => void {
  watchers.add(watch);
  return () => {
    watchers.delete(watch);
  };
}

export const currentDownload = (): DownloadSession => session;

// An open dialog shows a completed download's end itself and then calls finishDownload.
export function presentDownloadEnd(show: () => void): () => void {
  presenter = show;
  return () => {
    if (presenter === show) presenter = null;
  };
}

// Tells that the download completed and forgets its view.
export function finishDownload(): void {
  toast.success("Model download complete.", toastSuccessDefaults);
  update({ repoId: null, view: IDLE_VIEW });
}

function completed(run: number): void {
  if (told === run) return;
  told = run;
  if (presenter) presenter();
  else finishDownload();
}

export function applyDownloadProgress(event: DownloadProgressEvent): void {
  if (!session.repoId) return;
  const view = applyDownloadEvent(session.view, session.repoId, event);
  if (view === session.view) return;
  update({ view });
  if (view.status === "completed" && view.progress === 100) completed(started);
}

// The dialog's close: a download under way goes on and stays followed; a view of one that
// ended is dropped.
export function dismissDownloadView(): void {
  if (!session.pending) update({ repoId: null, view: IDLE_VIEW });
}

export async function startDownload(repoId: string): Promise<void> {
  if (session.pending) return;
  const run = ++started;
  update({ repoId, view: STARTING_VIEW, pending: true });
  try {
    await core.download_ai_model_from_huggingface(downloadArgs(repoId));
    void invalidateAiModels();
    if (told !== run) update({ view: { ...session.view, status: "completed", progress: 100 } });
    update({ pending: false });
    completed(run);
  } catch (error) {
    console.error("Model download failed:", error);
    const { summary, cause } = shownFailure(error, "Model download failed.");
    told = run;
    update({ pending: false, repoId, view: failedView(session.view, summary, cause) });
    const line = session.view.cause;
    toast.error(line ? `${summary} ${lineToShow(line)}` : summary, toastErrorDefaults);
  }
}
