import { useLayoutEffect, useRef, useState } from "react";
import { lineToShow } from "@/lib/failure";

// The whole text of a failure, behind a disclosure that scrolls inside its own box: the line
// above it says what failed, this is for the one who wants every word.
export function FailureDetails({ text, className = "" }: { text: string; className?: string }) {
  return (
    <details className={`min-w-0 text-slate-400 ${className}`} data-failure-details>
      <summary className="cursor-pointer select-none text-sm text-slate-300 hover:text-white">Show full error text</summary>
      <pre className="mt-1 max-h-40 overflow-auto whitespace-pre-wrap rounded bg-slate-950/60 p-2 font-mono text-xs [overflow-wrap:anywhere]">{text}</pre>
    </details>
  );
}

// A failure's line, cut to a few lines however long it is and broken anywhere, so that what lies
// below it (the retry, the close) stays in view; the whole text is behind a disclosure, the one
// given or, when the line itself is cut, the line.
export function FailureText({ text, details = null, className = "", detailsClassName = "mt-2", ...rest }: {
  text: string;
  details?: string | null;
  className?: string;
  detailsClassName?: string;
  [data: `data-${string}`]: string | boolean | undefined;
}) {
  const line = useRef<HTMLParagraphElement>(null);
  const [cut, setCut] = useState(false);
  useLayoutEffect(() => {
    const shown = line.current;
    if (shown) setCut(shown.scrollHeight > shown.clientHeight + 1);
  }, [text]);
  const shown = lineToShow(text);
  const whole = details ?? (cut || shown !== text ? text : null);
  return (
    <>
      <p ref={line} className={`line-clamp-3 [overflow-wrap:anywhere] ${className}`} {...rest}>
        {shown}
      </p>
      {whole && <FailureDetails text={whole} className={detailsClassName} />}
    </>
  );
}
