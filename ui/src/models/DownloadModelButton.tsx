import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { Download, X } from "lucide-react";
import { FailureDetails, FailureText } from "@/components/FailureDetails";
import { isInShell } from "@/lib/bridge";
import { useDialogKeys } from "@/lib/dialogKeys";
import { toast, toastErrorDefaults } from "@/lib/toast";
import { useCoreEvent } from "@/lib/useEvent";
import { formatBytes, formatStall, headline, normaliseRepoId } from "./download";
import {
  applyDownloadProgress,
  currentDownload,
  dismissDownloadView,
  finishDownload,
  presentDownloadEnd,
  startDownload,
  watchDownload,
} from "./downloadSession";

// How long an open dialog shows a completed download's end before it closes.
export const CLOSE_DELAY_MS = 450;
const INVALID_INPUT = "Enter a valid Hugging Face repo URL or repo ID (org/model).";

export interface DownloadModelButtonProps {
  onCompleteAction?: () => void;
  className?: string;
  label?: string;
}

// A button that opens the dialog in which a model repository of the hub is downloaded into the
// local model cache, with its progress live.
export function DownloadModelButton({ onCompleteAction, className, label = "Download Model" }: DownloadModelButtonProps) {
  const [open, setOpen] = useState(false);
  const [input, setInput] = useState("");
  const { view, pending } = useSyncExternalStore(watchDownload, currentDownload);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const onComplete = useRef(onCompleteAction);
  onComplete.current = onCompleteAction;

  useCoreEvent(
    "ai-model-download-progress",
    (event) => {
      if (!event.payload || typeof event.payload !== "object") return;
      applyDownloadProgress(event.payload);
    },
    isInShell(),
  );

  // While open, the dialog shows a completed download's end for a moment, then closes and
  // tells it; closed before that, it tells it at once.
  useEffect(() => {
    if (!open) return;
    const end = () => {
      closeTimer.current = null;
      finishDownload();
      onComplete.current?.();
    };
    const stop = presentDownloadEnd(() => {
      closeTimer.current = setTimeout(() => {
        setOpen(false);
        setInput("");
        end();
      }, CLOSE_DELAY_MS);
    });
    return () => {
      stop();
      if (closeTimer.current !== null) {
        clearTimeout(closeTimer.current);
        end();
      }
    };
  }, [open]);

  const close = useCallback(() => {
    dismissDownloadView();
    setOpen(false);
  }, []);

  // The page behind does not scroll while the dialog is open.
  useEffect(() => {
    if (!open) return;
    const previous = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    return () => {
      document.body.style.overflow = previous;
    };
  }, [open]);
  const panel = useRef<HTMLDivElement>(null);
  useDialogKeys(panel, close, open);

  const start = () => {
    const repoId = normaliseRepoId(input);
    if (!repoId) {
      toast.error(INVALID_INPUT, toastErrorDefaults);
      return;
    }
    void startDownload(repoId);
  };

  const { status, progress } = view;
  const bar = status === "error" ? "bg-red-500" : status === "stalled" ? "bg-amber-400" : "bg-green-500";
  return (
    <>
      <button
        type="button"
        onClick={() => setOpen(true)}
        className={className ?? "flex items-center gap-2 rounded-lg bg-orange-500 px-4 py-2 text-sm font-medium text-white hover:bg-orange-400"}
      >
        <Download className="h-4 w-4" />
        {label}
      </button>
      {open && (
        // Above the toasts (at 9999), which would otherwise lie over the dialog's own controls.
        <div
          className="fixed inset-0 z-[10000] flex items-center justify-center bg-black/60 p-4"
          data-dialog="download-model"
          onMouseDown={(event) => {
            if (event.target === event.currentTarget) close();
          }}
        >
          <div
            ref={panel}
            tabIndex={-1}
            role="dialog"
            aria-modal="true"
            aria-label="Download AI Models"
            className="flex max-h-full w-full max-w-lg flex-col rounded-2xl border border-slate-700 bg-slate-800 shadow-xl"
          >
            {/* The title with its close and the foot with Download stay; what lies between scrolls. */}
            <div className="flex items-center justify-between px-6 pt-6">
              <h2 className="text-lg font-semibold text-white">Download AI Models</h2>
              <button type="button" aria-label="Close" onClick={close} className="text-slate-400 hover:text-white">
                <X className="h-5 w-5" />
              </button>
            </div>
            <div className="min-h-0 flex-1 overflow-y-auto px-6" data-dialog-body>
            <label className="mt-4 block text-sm font-medium text-slate-300" htmlFor="download-model-repo">
              Model repo
            </label>
            <input
              id="download-model-repo"
              type="text"
              value={input}
              onChange={(event) => setInput(event.target.value)}
              placeholder="Enter Hugging Face repo URL or repo ID (org/model)"
              className="mt-1 w-full rounded-lg border border-slate-600 bg-slate-900 px-3 py-2 text-sm text-white placeholder:text-slate-500"
            />
            {status !== "idle" && (
              <div className="mt-4 rounded-lg border border-slate-700 bg-slate-900/60 p-4 text-sm" data-download-status={status}>
                <div className="flex items-center justify-between">
                  <span className="font-medium text-white">{headline(status)}</span>
                  {progress !== null && <span className="text-slate-300" data-download-progress>{`${progress}%`}</span>}
                </div>
                <div className="mt-2 h-2 overflow-hidden rounded-full bg-slate-700">
                  {progress !== null ? (
                    <div className={`h-full ${bar} transition-all`} style={{ width: `${progress}%` }} />
                  ) : (
                    <div className={`h-full w-1/3 animate-pulse ${bar}`} />
                  )}
                </div>
                <p className="mt-2 text-slate-300">
                  {`Transferred ${formatBytes(view.downloadedBytes)} / ${formatBytes(view.totalBytes)}`}
                  {view.speedBps && status !== "completed" ? ` at ${formatBytes(view.speedBps)}/s` : ""}
                </p>
                {view.currentFile && status !== "completed" && (
                  <div className="mt-1 text-slate-400">
                    <p className="overflow-x-auto whitespace-nowrap">{`Current file: ${view.currentFile}`}</p>
                    {view.currentFileTotalBytes ? (
                      <p>{`${formatBytes(view.currentFileBytes)} / ${formatBytes(view.currentFileTotalBytes)}`}</p>
                    ) : null}
                  </div>
                )}
                {status === "stalled" && (
                  <p className="mt-1 text-amber-300">
                    {`No byte progress for ${formatStall(view.stallSeconds)}. Download is still running and will resume once data flows.`}
                  </p>
                )}
                {view.message && (
                  <FailureText
                    text={view.message}
                    details={view.cause && status === "error" ? null : view.details}
                    className={`mt-1 ${status === "error" ? "text-red-400" : "text-slate-300"}`}
                  />
                )}
                {view.cause && status === "error" && <FailureText text={view.cause} details={view.details} className="mt-1 text-red-300" data-download-cause />}
                {!view.message && !(view.cause && status === "error") && view.details && <FailureDetails text={view.details} className="mt-2" />}
              </div>
            )}
            </div>
            <div className="flex items-center justify-end gap-3 px-6 pb-6 pt-4">
              {pending && <p className="flex-1 text-xs text-slate-400">Some robotics models are very large and will take a long time to download</p>}
              <button
                type="button"
                disabled={pending}
                onClick={start}
                data-action="download"
                className="rounded-lg bg-orange-500 px-4 py-2 text-sm font-medium text-white hover:bg-orange-400 disabled:opacity-50"
              >
                {pending ? "Downloading..." : "Download"}
              </button>
            </div>
          </div>
        </div>
      )}
    </>
  );
}
