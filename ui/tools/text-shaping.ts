// The page's text shaping on its own, for the text shaping benchmark (bench/text_shaping_bench):
// bundled by the build into one script that defines `textShaping`, which the benchmark runs in
// the window's script engine. Each case shapes a text of the given length, in the form that is
// the hardest for it: one line without a space, a ':' or a parenthesis, with an error number's
// mark at its end, as a child, a tool or the hub client may leave it.
import { failureLine, shownFailure } from "../src/lib/failure";
import { inWords } from "../src/lib/inWords";
import { classifyHostLog } from "../src/pages/kiosk/robot/hostLogClassifier";
import { appendLogLine, outputEventLine } from "../src/robots/robotLogs";

const line = (length: number) => `${"E".repeat(Math.max(0, length - 13))} (os error 5)`;
const marks = (length: number) => "x (os error ".repeat(Math.ceil(length / 12)).slice(0, length);
const traceback = (length: number) => `Traceback (most recent call last):\n  File "x.py", line 1, in <module>\nRuntimeError: ${line(length)}`;

type Case = (text: string) => unknown;

const CASES: Record<string, { text: (length: number) => string; shape: Case }> = {
  "inWords, one line": { text: line, shape: inWords },
  "inWords, error marks cut short": { text: marks, shape: inWords },
  "failureLine, one line": { text: line, shape: failureLine },
  "failureLine, a traceback": { text: traceback, shape: failureLine },
  "shownFailure, a command's text": { text: line, shape: (text) => shownFailure(text, "Failed.") },
  "robot log line (kept and shown)": { text: (length) => `[arm] ${line(length)}`, shape: (text) => appendLogLine([], outputEventLine(text, "arm") ?? "").map(inWords) },
  "kiosk host log line": { text: line, shape: classifyHostLog },
};

// A figure of a result, so that no engine skips the work.
const figure = (result: unknown) => (typeof result === "string" || Array.isArray(result) ? result.length : result ? 1 : 0);

// Shapes the case's text of `length` characters `times` times.
function run(name: string, length: number, times: number): number {
  const { text, shape } = CASES[name];
  const input = text(length);
  let kept = 0;
  for (let i = 0; i < times; i += 1) kept += figure(shape(input));
  return kept;
}

(globalThis as { textShaping?: unknown }).textShaping = { names: Object.keys(CASES), run };
