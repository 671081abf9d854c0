import { inWords } from "./inWords";

// The message a failure carries when it is an error object (or an object with a message); a
// command's failure is a plain text and carries none.
export function failureMessage(error: unknown): string | undefined {
  if (error instanceof Error) return error.message || undefined;
  if (error !== null && typeof error === "object") {
    const message = (error as { message?: unknown }).message;
    if (typeof message === "string" && message.length > 0) return message;
  }
  return undefined;
}

// What a failed run shows: its summary (the page's own fixed sentence for a command's failure)
// and beside it the cause, the core's error text said in words.
export interface ShownFailure {
  summary: string;
  cause: string | null;
}

export function shownFailure(error: unknown, fixedSentence: string): ShownFailure {
  const message = failureMessage(error);
  if (message !== undefined) return { summary: message, cause: null };
  const text = typeof error === "string" ? inWords(error.trim()) : "";
  return { summary: fixedSentence, cause: text.length > 0 ? text : null };
}
