import type { ReactNode } from "react";
import { createPortal } from "react-dom";
import { X } from "lucide-react";

// A dialog over a dimmed, blurred backdrop; a touch on the backdrop or on × closes it.
export function Dialog({ title, onClose, children, testId }: { title: ReactNode; onClose: () => void; children: ReactNode; testId?: string }) {
  return createPortal(
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/60 backdrop-blur-sm" onClick={onClose} data-testid={testId}>
      <div
        className="max-h-[90vh] w-[44rem] max-w-[95vw] overflow-y-auto rounded-2xl border border-slate-600 bg-slate-800 p-6 shadow-2xl"
        onClick={(event) => event.stopPropagation()}
      >
        <div className="mb-5 flex items-center justify-between">
          <h2 className="text-2xl font-bold text-white">{title}</h2>
          <button type="button" aria-label="Close" onClick={onClose} className="rounded-lg p-2 text-slate-300 hover:bg-slate-700 hover:text-white">
            <X className="h-7 w-7" />
          </button>
        </div>
        {children}
      </div>
    </div>,
    document.body,
  );
}

export function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex items-start justify-between gap-6 border-b border-slate-700 py-3 last:border-b-0">
      <span className="text-slate-400">{label}</span>
      <span className="text-right text-white">{children}</span>
    </div>
  );
}
