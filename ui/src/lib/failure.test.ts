import { describe, expect, it } from "vitest";
import { failureLine, lineToShow, SHOWN_LINE_CHARACTERS, shownFailure } from "./failure";

const traceback = (...last: string[]) =>
  [
    "Traceback (most recent call last):",
    '  File "<string>", line 151, in <module>',
    "    snapshot_download(repo_id=repo_id)",
    '  File "/m/.venv/lib/python3.11/site-packages/huggingface_hub/_snapshot_download.py", line 235, in snapshot_download',
    "    raise LocalEntryNotFoundError(",
    ...last,
  ].join("\n");

const chained = [
  "Traceback (most recent call last):",
  '  File "/m/urllib3/connection.py", line 198, in _new_conn',
  "    sock = connection.create_connection(",
  "socket.gaierror: [Errno -3] Temporary failure in name resolution",
  "",
  "The above exception was the direct cause of the following exception:",
  "",
  "Traceback (most recent call last):",
  '  File "/m/requests/adapters.py", line 667, in send',
  "requests.exceptions.ConnectionError: HTTPSConnectionPool(host='huggingface.co', port=443): Max retries exceeded with url: /api/models/org/model (Caused by NameResolutionError(\"<urllib3.connection.HTTPSConnection object at 0x7f>: Failed to resolve 'huggingface.co' ([Errno -3] Temporary failure in name resolution)\"))",
].join("\n");

describe("the line a failure is shown by", () => {
  it.each([
    ["a chained traceback ending in a failed name look-up", chained, "The address huggingface.co could not be looked up: check the network connection."],
    ["a bare gaierror", traceback("socket.gaierror: [Errno -3] Temporary failure in name resolution"), "A network address could not be looked up: check the network connection."],
    [
      "the hub's offline error over two lines",
      traceback("huggingface_hub.errors.LocalEntryNotFoundError: An error happened while trying to locate the files on the Hub and we cannot find the", "appropriate snapshot folder. Please check your internet connection and try again."),
      "The model hub could not be reached: check the network connection.",
    ],
    ["a missing repository", traceback("huggingface_hub.errors.RepositoryNotFoundError: 401 Client Error. (Request ID: Root=1-abc)", "", "Repository Not Found for url: https://huggingface.co/api/models/org/none."), "The repository was not found on the model hub (or it is private)."],
    ["an exception of its own words", traceback("ValueError: checkpoint folder holds no weights"), "checkpoint folder holds no weights"],
    ["an exception with no message", traceback("KeyboardInterrupt"), "Keyboard interrupt."],
    ["an OSError with its number", traceback("FileNotFoundError: [Errno 2] No such file or directory: '/m/model'"), "No such file or directory: '/m/model'"],
    ["a full disk", traceback("OSError: [Errno 28] No space left on device"), "The disk is full."],
    ["a tool's output: its last line", "Resolved 12 packages\nerror: Failed to download `torch==2.4.0`\n  Caused by: connection reset\n\n", "Caused by: connection reset"],
    ["one line, said in words", "Failed to connect to huggingface.co: Connection refused (os error 111)", "Failed to connect to huggingface.co: connection refused"],
    ["a traceback cut before its exception: its last line", "Traceback (most recent call last):\n  File \"x\", line 1\n", 'File "x", line 1'],
    ["nothing", " \n ", ""],
  ])("%s", (_, text, line) => expect(failureLine(text)).toBe(line));

  it("never passes on an errno mark, a class path or a frame", () => {
    for (const text of [chained, traceback("socket.gaierror: [Errno -3] Temporary failure in name resolution")]) {
      const line = failureLine(text);
      expect(line).not.toMatch(/Errno|Traceback|File "|\.py|Error:/);
      expect(line.split("\n")).toHaveLength(1);
    }
  });

  it("keeps a page's own message and gives a command's text as the cause", () => {
    expect(shownFailure(new Error("Enter a name."), "Failed.")).toEqual({ summary: "Enter a name.", cause: null });
    expect(shownFailure("Boom (os error 5)", "Failed.")).toEqual({ summary: "Failed.", cause: "Boom" });
    expect(shownFailure("  ", "Failed.")).toEqual({ summary: "Failed.", cause: null });
  });
});

describe("the part of a long line that is laid out", () => {
  it.each([
    ["a line that fits whole", "E".repeat(SHOWN_LINE_CHARACTERS), "E".repeat(SHOWN_LINE_CHARACTERS)],
    ["one character more", "E".repeat(SHOWN_LINE_CHARACTERS + 1), `${"E".repeat(SHOWN_LINE_CHARACTERS)}…`],
    ["2 MiB", "E".repeat(2 * 1024 * 1024), `${"E".repeat(SHOWN_LINE_CHARACTERS)}…`],
    // A character outside the basic plane across the cut is left out whole, never halved.
    ["a pair across the cut", `${"E".repeat(SHOWN_LINE_CHARACTERS - 1)}🤖tail`, `${"E".repeat(SHOWN_LINE_CHARACTERS - 1)}…`],
  ])("%s", (_, text, shown) => expect(lineToShow(text)).toBe(shown));
});
