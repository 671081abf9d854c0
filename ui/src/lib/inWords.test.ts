import { describe, expect, it } from "vitest";
import { exitInWords, inWords } from "./inWords";

describe("raw texts in words", () => {
  it.each([
    ["[arm] Teleop process terminated (code=Some(1), signal=None)", "[arm] Teleop process terminated (exited with code 1)"],
    ["[arm] Inference process terminated (code=None, signal=Some(15))", "[arm] Inference process terminated (ended by signal 15 (terminated))"],
    ["[arm] Teleop process terminated (code=None, signal=None)", "[arm] Teleop process terminated (ended)"],
    ["Failed to connect to robot service: Connection refused (os error 111)", "Failed to connect to robot service: connection refused"],
    ["No such file or directory (os error 2)", "No such file or directory"],
    ["Failed to read log file: I/O error (os error 5)", "Failed to read log file: I/O error"],
    ["ConnectionRefusedError: [Errno 111] Connection refused", "ConnectionRefusedError: [Errno 111] Connection refused"],
    ["Wi-Fi security: Some(\"WPA2\")", "Wi-Fi security: Some(\"WPA2\")"],
    ["uv pip install failed with status: exit code: 1\nstderr: error: no matching distribution", "uv pip install failed: it exited with code 1\nIts error output: error: no matching distribution"],
    ["git clone failed with status: exit code: 128\nstdout: Cloning\nstderr: fatal: unable to access", "git clone failed: it exited with code 128\nIts output: Cloning\nIts error output: fatal: unable to access"],
    ["python failed with status: exit code: 0xC0000005", "python failed: it ended with status 0xC0000005"],
    ["stderr: alone", "Its error output: alone"],
    ["uv pip install failed with status: signal: 9 (SIGKILL)\nstderr: Killed", "uv pip install was stopped by signal 9 (killed)\nIts error output: Killed"],
    ["git fetch failed with status: signal: 15 (SIGTERM)", "git fetch was stopped by signal 15 (terminated)"],
    ["tar failed with status: signal: 64 (unknown)", "tar was stopped by signal 64"],
    ["Failed: refused (os error 111); then: Broken pipe (os error 32)", "Failed: refused; then: broken pipe"],
    ["A(os error 1) B (os error x) C (os error 7)", "A(os error 1) B (os error x) C"],
    ["1234 (os error 5)", "1234 (os error 5)"],
    // Only the labels the tool's report puts at a line's start.
    ["the word stderr: inside a line", "the word stderr: inside a line"],
  ])("%j reads %j", (raw, shown) => expect(inWords(raw)).toBe(shown));

  it.each([
    [0, null, "exited with code 0"],
    [137, null, "exited with code 137"],
    [null, 9, "ended by signal 9 (killed)"],
    [null, 42, "ended by signal 42"],
    [null, 11, "ended by signal 11 (memory fault)"],
    [undefined, undefined, "ended"],
  ])("code %j, signal %j: %j", (code, signal, text) => expect(exitInWords(code, signal)).toBe(text));
});

// The form the page read "(os error N)" with before, a regular expression whose time grows with
// the square of a line without ':' or parenthesis; the one pass must read every text as it did.
const OS_ERROR_BEFORE = /([A-Za-z])([^:()\n]*?) \(os error \d+\)/g;
const beforeForm = (text: string) =>
  text.replace(OS_ERROR_BEFORE, (_, first: string, rest: string, offset: number) => {
    const word = rest.length > 0 && rest[0] !== rest[0].toUpperCase();
    return (word && offset > 0 ? first.toLowerCase() : first) + rest;
  });

describe("the system's error numbers", () => {
  it("are dropped as the expression dropped them, in every arrangement of the marks' characters", () => {
    // Pieces of which texts that catch a wrong look back are made: the mark whole and cut, the
    // characters that end a message, letters of either case and others.
    const pieces = [" (os error 2)", " (os error ", "(os error 3)", "12)", ")", "(", ":", "\n", " ", "a", "B", "é", "-", "x y"];
    let seed = 7;
    const next = () => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed;
    };
    for (let round = 0; round < 4000; round += 1) {
      let text = "";
      const count = next() % 9;
      for (let i = 0; i < count; i += 1) text += pieces[next() % pieces.length];
      expect({ text, shown: inWords(text) }).toEqual({ text, shown: beforeForm(text) });
    }
  });

  it("reads a line of megabytes without ':' or parenthesis whole", () => {
    const line = `${"E".repeat(2 * 1024 * 1024)} (os error 5)`;
    expect(inWords(line)).toBe("E".repeat(2 * 1024 * 1024));
    const marks = "Broken pipe (os error 32)".repeat(50_000);
    expect(inWords(marks)).toBe("Broken pipe" + "broken pipe".repeat(49_999));
  });
});
