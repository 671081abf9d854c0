import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { ToastContainer } from "react-toastify";
import { installBridge } from "@/test/fakeBridge";
import { renderInApp } from "@/test/render";
import { applyDownloadEvent, formatBytes, formatStall, IDLE_VIEW, normaliseRepoId, STARTING_VIEW } from "./download";
import { downloadArgs, displayPath, nextPageParam, previousPageParam } from "./aiModels";
import { CLOSE_DELAY_MS, DownloadModelButton } from "./DownloadModelButton";
import { deferred } from "@/test/deferred";

describe("repository ids", () => {
  it.each([
    ["https://huggingface.co/org/model.git", "org/model"],
    ["https://hf.co/org/model/tree/main", "org/model"],
    ["HTTPS://www.HuggingFace.co/org/model", "org/model"],
    ["  org/model.GIT ", "org/model"],
    ["org/model/sub", "org/model/sub"],
    ["lerobot/act_aloha-sim.v2", "lerobot/act_aloha-sim.v2"],
    ["org", undefined],
    ["", undefined],
    ["https://example.com/org/model", undefined],
    ["https://huggingface.co/org", undefined],
    ["http://[bad", undefined],
    ["org/../../etc", undefined],
    ["../org/model", undefined],
    ["/org/model", undefined],
    ["org/mo del", undefined],
    ["org\\model", undefined],
  ])("%s names %s", (input, id) => {
    expect(normaliseRepoId(input)).toBe(id);
  });
});

describe("download texts", () => {
  it.each([
    [0, "0 B"],
    [512, "512 B"],
    [1536, "1.50 KB"],
    [10 * 1024 ** 2, "10.0 MB"],
    [150 * 1024 ** 2, "150 MB"],
    [1024 ** 5 * 3, "3072 TB"],
    [null, "--"],
    [-1, "--"],
    ["12", "--"],
  ])("%s bytes read %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it.each([
    [0, "0s"],
    [59, "59s"],
    [125, "2m 5s"],
    [3725, "1h 2m"],
  ])("a stall of %s seconds reads %s", (seconds, text) => {
    expect(formatStall(seconds)).toBe(text);
  });
});

describe("progress events", () => {
  const tracked = "org/model";
  it.each([
    ["no tracked download", null, { repoId: tracked, progress: 40 }, STARTING_VIEW],
    ["another repository", tracked, { repoId: "org/other", progress: 40 }, STARTING_VIEW],
    ["a rounded progress", tracked, { progress: 40.6 }, { ...STARTING_VIEW, progress: 41 }],
    ["a progress beyond 100", tracked, { progress: 140 }, { ...STARTING_VIEW, progress: 100 }],
    ["bytes without progress", tracked, { downloadedBytes: 50, totalBytes: 200 }, { ...STARTING_VIEW, progress: 25, downloadedBytes: 50, totalBytes: 200 }],
    ["bytes of an unknown total", tracked, { downloadedBytes: 50, totalBytes: 0 }, { ...STARTING_VIEW, downloadedBytes: 50, totalBytes: 0 }],
    ["a stall", tracked, { status: "stalled", stallSeconds: -3 }, { ...STARTING_VIEW, status: "stalled", stallSeconds: 0 }],
    ["a file", tracked, { currentFile: "model.safetensors", currentFileBytes: 5, currentFileTotalBytes: 9 }, { ...STARTING_VIEW, currentFile: "model.safetensors", currentFileBytes: 5, currentFileTotalBytes: 9 }],
    ["an empty status and message", tracked, { status: "", message: "" }, STARTING_VIEW],
  ])("%s", (_, repo, event, view) => {
    expect(applyDownloadEvent(STARTING_VIEW, repo, event)).toEqual(view);
  });

  it("a null file clears the file and its bytes", () => {
    const withFile = { ...IDLE_VIEW, currentFile: "a", currentFileBytes: 1, currentFileTotalBytes: 2 };
    expect(applyDownloadEvent(withFile, tracked, { currentFile: null, currentFileBytes: null, currentFileTotalBytes: null })).toMatchObject({
      currentFile: null,
      currentFileBytes: null,
      currentFileTotalBytes: null,
    });
    expect(applyDownloadEvent(withFile, tracked, {})).toEqual(withFile);
  });
});

describe("model library queries", () => {
  const page = (n: number, next: boolean, previous: boolean) => ({ data: [], page: n, page_size: 18, total: 40, total_pages: 3, has_next: next, has_previous: previous });
  it("pages on while a page has a next one", () => {
    expect(nextPageParam(page(1, true, false))).toBe(2);
    expect(nextPageParam(page(3, false, true))).toBeUndefined();
    expect(previousPageParam(page(2, true, true))).toBe(1);
    expect(previousPageParam(page(1, true, false))).toBeUndefined();
  });

  it.each([
    [{ model_path: "/c/models/a", model_path_relative: "models/a" }, "/c", "models/a"],
    [{ model_path: "/c/models/a", model_path_relative: null }, "/c", "models/a"],
    [{ model_path: "C:\\c\\\\models\\a", model_path_relative: null }, "C:\\c", "models\\a"],
    [{ model_path: "/elsewhere/a", model_path_relative: null }, "/c", "/elsewhere/a"],
    [{ model_path: "/c/models/a", model_path_relative: null }, undefined, "/c/models/a"],
  ])("the row %o under %s shows %s", (row, cache, shown) => {
    expect(displayPath(row, cache)).toBe(shown);
  });

  it("leaves an absent model name out of the download arguments", () => {
    expect(downloadArgs("org/model")).toEqual({ repoId: "org/model" });
    expect(downloadArgs("org/model", "mine")).toEqual({ repoId: "org/model", modelName: "mine" });
  });
});

describe("download dialog", () => {
  function openDialog(onComplete = () => {}) {
    renderInApp(
      <>
        <DownloadModelButton onCompleteAction={onComplete} />
        <ToastContainer />
      </>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Download Model" }));
  }

  const type = (text: string) =>
    fireEvent.change(screen.getByPlaceholderText("Enter Hugging Face repo URL or repo ID (org/model)"), { target: { value: text } });

  // A download started from an opened dialog, whose call the test answers when it chooses.
  async function startHeldDownload(repo: string, onComplete = () => {}) {
    const call = deferred();
    const bridge = installBridge({ download_ai_model_from_huggingface: () => call.promise });
    openDialog(onComplete);
    await waitFor(() => expect(bridge.listenerCount("ai-model-download-progress")).toBe(1));
    type(repo);
    fireEvent.click(screen.getByRole("button", { name: "Download" }));
    return { call, bridge };
  }

  it("refuses an invalid id before calling the core", async () => {
    const bridge = installBridge({});
    openDialog();
    type("org/../x");
    fireEvent.click(screen.getByRole("button", { name: "Download" }));
    expect(await screen.findByText("Enter a valid Hugging Face repo URL or repo ID (org/model).")).toBeTruthy();
    expect(bridge.callsOf("download_ai_model_from_huggingface")).toEqual([]);
  });

  it("follows the tracked download's events, and closes after the final one", async () => {
    const onComplete = vi.fn();
    const { call, bridge } = await startHeldDownload("https://huggingface.co/org/model.git", onComplete);
    await waitFor(() => expect(bridge.callsOf("download_ai_model_from_huggingface")).toEqual([{ repoId: "org/model" }]));
    expect(screen.getByText("Preparing download")).toBeTruthy();
    expect(((await screen.findByRole("button", { name: "Downloading..." })) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("Some robotics models are very large and will take a long time to download")).toBeTruthy();
    act(() => bridge.emit("ai-model-download-progress", { repoId: "org/other", status: "stalled", progress: 90 }));
    act(() =>
      bridge.emit("ai-model-download-progress", {
        repoId: "org/model",
        status: "downloading",
        downloadedBytes: 1536,
        totalBytes: 10 * 1024 ** 2,
        speedBps: 512,
        currentFile: "model.safetensors",
        currentFileBytes: 1536,
        currentFileTotalBytes: 4096,
      }),
    );
    expect(screen.getByText("Downloading from Hugging Face")).toBeTruthy();
    expect(screen.getByText("Transferred 1.50 KB / 10.0 MB at 512 B/s")).toBeTruthy();
    expect(screen.getByText("Current file: model.safetensors")).toBeTruthy();
    expect(screen.getByText("1.50 KB / 4.00 KB")).toBeTruthy();
    expect(screen.getByText("0%")).toBeTruthy();
    act(() => bridge.emit("ai-model-download-progress", { repoId: "org/model", status: "stalled", stallSeconds: 125 }));
    expect(screen.getByText("No byte progress for 2m 5s. Download is still running and will resume once data flows.")).toBeTruthy();
    act(() => bridge.emit("ai-model-download-progress", { repoId: "org/model", status: "completed", progress: 100 }));
    expect(screen.getByText("Download complete")).toBeTruthy();
    expect(await screen.findByText("Model download complete.")).toBeTruthy();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(onComplete).toHaveBeenCalledTimes(1);
    await act(async () => call.resolve("Model download completed"));
  });

  it("a failed call shows the fixed failure text with the core's cause; a closed dialog ignores later events", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { call, bridge } = await startHeldDownload("org/model");
    act(() => bridge.emit("ai-model-download-progress", { repoId: "org/model", status: "error", message: "401 Client Error" }));
    expect(screen.getByText("Download failed")).toBeTruthy();
    expect(screen.getByText("401 Client Error")).toBeTruthy();
    // An error report alone does not end the run.
    expect(((await screen.findByRole("button", { name: "Downloading..." })) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => call.reject("Failed to connect to huggingface.co: Connection refused (os error 111)"));
    expect(await screen.findByText("Model download failed.")).toBeTruthy();
    expect(screen.getByText("Failed to connect to huggingface.co: connection refused", { selector: "[data-download-cause]" })).toBeTruthy();
    expect(
      await screen.findByText("Model download failed. Failed to connect to huggingface.co: connection refused", { selector: ".Toastify *" }),
    ).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Download Model" }));
    act(() => bridge.emit("ai-model-download-progress", { repoId: "org/model", status: "downloading", progress: 50 }));
    expect(screen.queryByText("Downloading from Hugging Face")).toBeNull();
    expect((screen.getByPlaceholderText("Enter Hugging Face repo URL or repo ID (org/model)") as HTMLInputElement).value).toBe("org/model");
  });

  it("a failed download shows its traceback's last line in words, the whole text only behind a disclosure", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const traceback = [
      "Traceback (most recent call last):",
      '  File "<string>", line 151, in <module>',
      ...Array.from({ length: 60 }, (_, i) => `  File "/m/site-packages/requests/adapters.py", line ${i}, in send`),
      "requests.exceptions.ConnectionError: HTTPSConnectionPool(host='huggingface.co', port=443): Max retries exceeded (Caused by NameResolutionError(\"<x>: Failed to resolve 'huggingface.co' ([Errno -3] Temporary failure in name resolution)\"))",
    ].join("\n");
    const { call, bridge } = await startHeldDownload("org/model");
    // The script's metadata failure while it still downloads, then the core's error report.
    act(() => bridge.emit("ai-model-download-progress", { repoId: "org/model", status: "downloading", message: traceback.split("\n").pop() }));
    const line = "The address huggingface.co could not be looked up: check the network connection.";
    expect(screen.getByText(line)).toBeTruthy();
    act(() => bridge.emit("ai-model-download-progress", { repoId: "org/model", status: "error", message: traceback }));
    expect(screen.getByText(line)).toBeTruthy();
    await act(async () => call.reject(traceback));
    expect(await screen.findByText("Model download failed.")).toBeTruthy();
    expect(screen.getByText(line, { selector: "[data-download-cause]" })).toBeTruthy();
    expect(await screen.findByText(`Model download failed. ${line}`, { selector: ".Toastify *" })).toBeTruthy();
    const details = document.querySelector("[data-failure-details]") as HTMLDetailsElement;
    expect(details.open).toBe(false);
    expect(details.querySelector("pre")!.textContent).toBe(traceback);
    // Outside the closed disclosure no raw form reaches the user.
    const shown = [...document.querySelectorAll("[role=dialog] p, [role=dialog] span, .Toastify *")].map((e) => e.textContent).join("\n");
    expect(shown).not.toMatch(/Errno|Traceback|HTTPSConnectionPool/);
  });

  const toastsReading = (text: string) => [...document.querySelectorAll(".Toastify__toast")].filter((t) => t.textContent === text).length;
  const progressOf = () => document.querySelector("[data-download-progress]")?.textContent ?? null;
  const settle = () => act(async () => {
    await new Promise((done) => setTimeout(done, 0));
  });

  it.each([
    ["the final event comes first", true],
    ["only the call's answer ends it", false],
  ])("a dialog closed during the download shows it live when opened again, and its end is told once (%s)", async (_, finalEvent) => {
    const onComplete = vi.fn();
    const { call, bridge } = await startHeldDownload("org/model", onComplete);
    act(() => bridge.emit("ai-model-download-progress", { repoId: "org/model", status: "downloading", progress: 10 }));
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    // Progress while closed is followed all the same.
    act(() => bridge.emit("ai-model-download-progress", { repoId: "org/model", status: "downloading", progress: 40, downloadedBytes: 400, totalBytes: 1000 }));
    fireEvent.click(screen.getByRole("button", { name: "Download Model" }));
    expect(screen.getByText("Downloading from Hugging Face")).toBeTruthy();
    expect(progressOf()).toBe("40%");
    expect((screen.getByRole("button", { name: "Downloading..." }) as HTMLButtonElement).disabled).toBe(true);
    act(() => bridge.emit("ai-model-download-progress", { repoId: "org/model", status: "downloading", progress: 70 }));
    expect(progressOf()).toBe("70%");
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    if (finalEvent) act(() => bridge.emit("ai-model-download-progress", { repoId: "org/model", status: "completed", progress: 100 }));
    await act(async () => call.resolve("Model download completed"));
    await waitFor(() => expect(toastsReading("Model download complete.")).toBe(1));
    await settle();
    expect(toastsReading("Model download complete.")).toBe(1);
    expect(screen.queryByRole("dialog")).toBeNull();
    // A later open is a fresh dialog: no stale end, no second toast, and nothing closes it
    // once the moment a shown end stays has passed (the clock moves only when the case moves it).
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      fireEvent.click(screen.getByRole("button", { name: "Download Model" }));
      expect(screen.getByRole("dialog")).toBeTruthy();
      expect(document.querySelector("[data-download-status]")).toBeNull();
      expect((screen.getByRole("button", { name: "Download" }) as HTMLButtonElement).disabled).toBe(false);
      await act(() => vi.advanceTimersByTimeAsync(CLOSE_DELAY_MS + 1));
      expect(screen.getByRole("dialog")).toBeTruthy();
      expect(toastsReading("Model download complete.")).toBe(1);
      expect(onComplete).not.toHaveBeenCalled();
      expect(bridge.callsOf("download_ai_model_from_huggingface")).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it("the download outlives its page: a dialog of the next page shows it and its end", async () => {
    const call = deferred();
    const bridge = installBridge({ download_ai_model_from_huggingface: () => call.promise });
    const first = renderInApp(
      <>
        <DownloadModelButton />
        <ToastContainer />
      </>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Download Model" }));
    await waitFor(() => expect(bridge.listenerCount("ai-model-download-progress")).toBe(1));
    type("org/model");
    fireEvent.click(screen.getByRole("button", { name: "Download" }));
    first.unmount();
    const onComplete = vi.fn();
    openDialog(onComplete);
    await waitFor(() => expect(bridge.listenerCount("ai-model-download-progress")).toBe(1));
    expect(screen.getByText("Preparing download")).toBeTruthy();
    act(() => bridge.emit("ai-model-download-progress", { repoId: "org/model", status: "downloading", progress: 55 }));
    expect(progressOf()).toBe("55%");
    // Open at the end: it shows it, closes by itself and tells it once.
    act(() => bridge.emit("ai-model-download-progress", { repoId: "org/model", status: "completed", progress: 100 }));
    expect(screen.getByText("Download complete")).toBeTruthy();
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await act(async () => call.resolve("Model download completed"));
    await settle();
    expect(toastsReading("Model download complete.")).toBe(1);
    expect(onComplete).toHaveBeenCalledTimes(1);
  });

  it("a download that fails while its dialog is closed says so once, and the dialog opened again shows why", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { call } = await startHeldDownload("org/model");
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await act(async () => call.reject("Failed to write model.safetensors: No space left on device (os error 28)"));
    const text = "Model download failed. Failed to write model.safetensors: no space left on device";
    await waitFor(() => expect([...document.querySelectorAll(".Toastify__toast")].map((t) => t.textContent)).toContain(text));
    fireEvent.click(screen.getByRole("button", { name: "Download Model" }));
    expect(screen.getByText("Download failed")).toBeTruthy();
    expect(screen.getByText("Failed to write model.safetensors: no space left on device", { selector: "[data-download-cause]" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    fireEvent.click(screen.getByRole("button", { name: "Download Model" }));
    expect(document.querySelector("[data-download-status]")).toBeNull();
    expect(toastsReading(text)).toBe(1);
  });
});
