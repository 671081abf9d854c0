import { describe, expect, it } from "vitest";
import { exitInWords, inWords } from "./inWords";

describe("raw texts in words", () => {
  it.each([
    ["[arm] Teleop process terminated (code=Some(1), signal=None)", "[arm] Teleop process terminated (exited with code 1)"],
    ["[arm] Inference process terminated (code=None, signal=Some(15))", "[arm] Inference process terminated (ended by signal 15 (SIGTERM))"],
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
    // Only the labels the tool's report puts at a line's start.
    ["the word stderr: inside a line", "the word stderr: inside a line"],
  ])("%j reads %j", (raw, shown) => expect(inWords(raw)).toBe(shown));

  it.each([
    [0, null, "exited with code 0"],
    [137, null, "exited with code 137"],
    [null, 9, "ended by signal 9 (SIGKILL)"],
    [null, 42, "ended by signal 42"],
    [undefined, undefined, "ended"],
  ])("code %j, signal %j: %j", (code, signal, text) => expect(exitInWords(code, signal)).toBe(text));
});
