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

// How much of a failure's line a card, a dialog or a toast lays out: far more than the few lines
// it shows of it, and far less than the megabytes a tool may leave on one line; the whole text is
// behind the failure's disclosure.
export const SHOWN_LINE_CHARACTERS = 2000;

// The line as it is laid out where only its first lines show: cut after SHOWN_LINE_CHARACTERS
// (never inside a character), with an ellipsis.
export function lineToShow(text: string): string {
  if (text.length <= SHOWN_LINE_CHARACTERS) return text;
  let end = SHOWN_LINE_CHARACTERS;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return `${text.slice(0, end)}…`;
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

// A Python traceback's frames are indented under this line; what follows them at the margin is
// the exception that ended the run.
const TRACEBACK = "Traceback (most recent call last):";
// "huggingface_hub.errors.LocalEntryNotFoundError: message": a dotted class name and its message.
const EXCEPTION_LINE = /^(?:[A-Za-z_]\w*\.)*([A-Z]\w*(?:Error|Exception|Exit|Interrupt|Warning|Failure))(?::\s*(.*))?$/;

// The failures a user meets most, said in words; the first that matches the line wins.
const KNOWN_CAUSES: [RegExp, (found: RegExpExecArray) => string][] = [
  [/Failed to resolve '([^']+)'/, (m) => `The address ${m[1]} could not be looked up: check the network connection.`],
  [/\[Errno -[235]\]|Temporary failure in name resolution|Name or service not known|getaddrinfo failed/i, () => "A network address could not be looked up: check the network connection."],
  [/cannot find the requested files in the local cache|check your (?:internet )?connection/i, () => "The model hub could not be reached: check the network connection."],
  [/Connection refused|\[Errno 111\]/i, () => "The connection was refused."],
  [/timed out/i, () => "The connection timed out."],
  [/Repository Not Found|RepositoryNotFoundError|\b404 Client Error/i, () => "The repository was not found on the model hub (or it is private)."],
  [/\b401 Client Error|\b403 Client Error|GatedRepoError/i, () => "The model hub refused access to this repository."],
  [/No space left on device|\[Errno 28\]/i, () => "The disk is full."],
  [/Permission denied|\[Errno 13\]/i, () => "Permission was denied."],
];

// "ConnectionError" reads "Connection error".
function classInWords(name: string): string {
  const words = name.replace(/([a-z0-9])([A-Z])/g, "$1 $2").toLowerCase();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

// The line of a long failure text (an interpreter's traceback, a tool's whole output) that says
// what went wrong, in words: the final exception's message, else the last line that is not blank.
export function failureLine(text: string): string {
  const lines = text.split(/\r?\n/).map((line) => line.trimEnd());
  let from = 0;
  const traceback = lines.lastIndexOf(TRACEBACK);
  if (traceback >= 0) {
    from = traceback + 1;
    while (from < lines.length && (lines[from] === "" || /^\s/.test(lines[from]))) from += 1;
  }
  const rest = lines.slice(from).filter((line) => line.trim() !== "");
  if (rest.length === 0) {
    const last = lines.filter((line) => line.trim() !== "").pop();
    return last === undefined ? "" : inWords(last.trim());
  }
  // Past a traceback the exception's first line names it; elsewhere the last line is the verdict.
  const line = (traceback >= 0 ? rest[0] : rest[rest.length - 1]).trim();
  // An interpreter's own words are said plainly; another program's line keeps its wording.
  if (traceback >= 0 || /\[Errno -?\d+\]/.test(line)) {
    const block = traceback >= 0 ? rest.join("\n") : line;
    for (const [pattern, say] of KNOWN_CAUSES) {
      const found = pattern.exec(block);
      if (found) return say(found);
    }
  }
  const exception = EXCEPTION_LINE.exec(line);
  if (exception) return exception[2] ? stripErrno(inWords(exception[2])) : `${classInWords(exception[1])}.`;
  return stripErrno(inWords(line));
}

// "[Errno 2] No such file or directory: 'x'" reads "No such file or directory: 'x'".
function stripErrno(text: string): string {
  return text.replace(/\[Errno -?\d+\]\s*/g, "");
}
