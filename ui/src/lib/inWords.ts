// Texts the core gives in a raw form, said in words for the desktop pages. The core keeps its
// own forms (its callers and stored files match on them); only what a page shows is changed.

// What each common signal does to a process, in words.
const SIGNAL_WORDS: Record<number, string> = {
  1: "hung up",
  2: "interrupted",
  3: "quit",
  4: "illegal instruction",
  6: "aborted",
  8: "arithmetic fault",
  9: "killed",
  11: "memory fault",
  13: "broken pipe",
  15: "terminated",
};

// "signal 9 (killed)", or "signal 42" for a signal without words.
function signalInWords(signal: number): string {
  const words = SIGNAL_WORDS[signal];
  return words ? `signal ${signal} (${words})` : `signal ${signal}`;
}

// How a child ended, from its exit code or the signal that ended it.
export function exitInWords(code: number | null | undefined, signal?: number | null): string {
  if (typeof code === "number") return `exited with code ${code}`;
  if (typeof signal === "number") return `ended by ${signalInWords(signal)}`;
  return "ended";
}

const optionalNumber = (text: string): number | null => {
  const found = /^Some\((-?\d+)\)$/.exec(text);
  return found ? Number(found[1]) : null;
};

// "code=Some(1), signal=None" as the core prints a child's end.
const EXIT_FORM = /code=(Some\(-?\d+\)|None), signal=(Some\(\d+\)|None)/g;
// "Connection refused (os error 111)": the system's message and its number. The message is
// what stands between the last ':', '(', ')' or line break and the mark, from its first letter.
const OS_ERROR_MARK = " (os error ";
const isDigit = (c: string) => c >= "0" && c <= "9";
const isLetter = (c: string) => (c >= "A" && c <= "Z") || (c >= "a" && c <= "z");
const endsMessage = (c: string) => c === ":" || c === "(" || c === ")" || c === "\n";

// Drops each " (os error N)" after a system's message, and starts the message in lower case
// inside a sentence ("Connection refused" reads "connection refused"; "I/O error" stays). One
// pass: each look back stops at the '(' of the mark before it, so no character is read more
// than a few times, whatever the text's length.
function withoutOsErrors(text: string): string {
  let shown = "";
  let copied = 0;
  let at = text.indexOf(OS_ERROR_MARK);
  while (at >= 0) {
    let end = at + OS_ERROR_MARK.length;
    const digits = end;
    while (end < text.length && isDigit(text[end])) end += 1;
    if (end === digits || text[end] !== ")") {
      at = text.indexOf(OS_ERROR_MARK, at + 1);
      continue;
    }
    let start = at;
    while (start > copied && !endsMessage(text[start - 1])) start -= 1;
    while (start < at && !isLetter(text[start])) start += 1;
    if (start === at) {
      at = text.indexOf(OS_ERROR_MARK, at + 1);
      continue;
    }
    const first = text[start];
    const second = start + 1 < at ? text[start + 1] : "";
    const word = second !== "" && second !== second.toUpperCase();
    shown += text.slice(copied, start) + (word && start > 0 ? first.toLowerCase() : first) + text.slice(start + 1, at);
    copied = end + 1;
    at = text.indexOf(OS_ERROR_MARK, copied);
  }
  return copied === 0 ? text : shown + text.slice(copied);
}

// "uv pip install failed with status: exit code: 1" as a tool's run reports its end: the code in
// decimal, or in hexadecimal when it is a crash's status.
const TOOL_STATUS = / failed with status: exit code: (0x[0-9a-fA-F]+|-?\d+)/g;
// "uv pip install failed with status: signal: 9 (SIGKILL)": a run that a signal ended.
const TOOL_SIGNAL = / failed with status: signal: (\d+) \((?:SIG[A-Z0-9]+|unknown)\)/g;
// "\nstderr: text": what the tool wrote, each stream on a line of its own after the status.
const OUTPUT_LABEL = /(^|\n)(stdout|stderr): /g;
const OUTPUT_NAMES: Record<string, string> = { stdout: "Its output: ", stderr: "Its error output: " };

// Every replacement below reads each character a bounded number of times, so that a text of any
// length the core sends (a child's line of 64 KiB, a failure of megabytes) is shaped in time that
// grows with its length.
export function inWords(text: string): string {
  return withoutOsErrors(
    text
      .replace(TOOL_STATUS, (_, code: string) => (code.startsWith("0x") ? ` failed: it ended with status ${code}` : ` failed: it ${exitInWords(Number(code))}`))
      .replace(TOOL_SIGNAL, (_, signal: string) => ` was stopped by ${signalInWords(Number(signal))}`)
      .replace(OUTPUT_LABEL, (_, start: string, stream: string) => start + OUTPUT_NAMES[stream])
      .replace(EXIT_FORM, (_, code: string, signal: string) => exitInWords(optionalNumber(code), optionalNumber(signal))),
  );
}
