// Texts the core gives in a raw form, said in words for the desktop pages. The core keeps its
// own forms (its callers and stored files match on them); only what a page shows is changed.

const SIGNAL_NAMES: Record<number, string> = {
  1: "SIGHUP",
  2: "SIGINT",
  3: "SIGQUIT",
  4: "SIGILL",
  6: "SIGABRT",
  8: "SIGFPE",
  9: "SIGKILL",
  11: "SIGSEGV",
  13: "SIGPIPE",
  15: "SIGTERM",
};

// How a child ended, from its exit code or the signal that ended it.
export function exitInWords(code: number | null | undefined, signal?: number | null): string {
  if (typeof code === "number") return `exited with code ${code}`;
  if (typeof signal === "number") {
    const name = SIGNAL_NAMES[signal];
    return name ? `ended by signal ${signal} (${name})` : `ended by signal ${signal}`;
  }
  return "ended";
}

const optionalNumber = (text: string): number | null => {
  const found = /^Some\((-?\d+)\)$/.exec(text);
  return found ? Number(found[1]) : null;
};

// "code=Some(1), signal=None" as the core prints a child's end.
const EXIT_FORM = /code=(Some\(-?\d+\)|None), signal=(Some\(\d+\)|None)/g;
// "Connection refused (os error 111)": the system's message and its number.
const OS_ERROR = /([A-Za-z])([^:()\n]*?) \(os error \d+\)/g;

// "uv pip install failed with status: exit code: 1" as a tool's run reports its end: the code in
// decimal, or in hexadecimal when it is a crash's status.
const TOOL_STATUS = / failed with status: exit code: (0x[0-9a-fA-F]+|-?\d+)/g;
// "\nstderr: text": what the tool wrote, each stream on a line of its own after the status.
const OUTPUT_LABEL = /(^|\n)(stdout|stderr): /g;
const OUTPUT_NAMES: Record<string, string> = { stdout: "Its output: ", stderr: "Its error output: " };

export function inWords(text: string): string {
  return text
    .replace(TOOL_STATUS, (_, code: string) => (code.startsWith("0x") ? ` failed: it ended with status ${code}` : ` failed: it ${exitInWords(Number(code))}`))
    .replace(OUTPUT_LABEL, (_, start: string, stream: string) => start + OUTPUT_NAMES[stream])
    .replace(EXIT_FORM, (_, code: string, signal: string) => exitInWords(optionalNumber(code), optionalNumber(signal)))
    .replace(OS_ERROR, (_, first: string, rest: string, offset: number) => {
      // "Connection refused" reads "connection refused" inside a sentence; "I/O error" stays.
      const word = rest.length > 0 && rest[0] !== rest[0].toUpperCase();
      return (word && offset > 0 ? first.toLowerCase() : first) + rest;
    });
}
