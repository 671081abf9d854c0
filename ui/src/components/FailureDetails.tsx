// The whole text of a failure, behind a disclosure that scrolls inside its own box: the line
// above it says what failed, this is for the one who wants every word.
export function FailureDetails({ text, className = "" }: { text: string; className?: string }) {
  return (
    <details className={`text-slate-400 ${className}`} data-failure-details>
      <summary className="cursor-pointer select-none text-sm text-slate-300 hover:text-white">Show full error text</summary>
      <pre className="mt-1 max-h-40 overflow-auto whitespace-pre-wrap break-words rounded bg-slate-950/60 p-2 font-mono text-xs">{text}</pre>
    </details>
  );
}
