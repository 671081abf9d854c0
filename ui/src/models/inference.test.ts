import { describe, expect, it } from "vitest";
import { buildInferenceConfig, runTimeValue, stopOutcome, type InferenceInput, type StopOutcome } from "./inference";

const base: InferenceInput = {
  nickname: "arm1",
  remoteIp: "10.0.0.5",
  model: { model_path: "/cache/ai_models/act/policy", model_path_relative: "act/policy" },
  task: "Fold the shorts",
  runTime: "",
  fps: "30",
};

describe("remote inference record", () => {
  it("carries every key in its order", () => {
    const built = buildInferenceConfig(base);
    expect("config" in built && Object.keys(built.config)).toEqual([
      "nickname",
      "remote_ip",
      "model_path",
      "single_task",
      "fps",
      "episode_time_s",
      "display_data",
      "display_ip",
      "display_port",
      "display_compressed_images",
    ]);
    expect(built).toEqual({
      config: {
        nickname: "arm1",
        remote_ip: "10.0.0.5",
        model_path: "act/policy",
        single_task: "Fold the shorts",
        fps: 30,
        episode_time_s: null,
        display_data: true,
        display_ip: null,
        display_port: null,
        display_compressed_images: false,
      },
    });
  });

  it.each([
    ["an empty task", { task: "   " }, { single_task: "Run inference" }],
    ["a run time of 90", { runTime: " 90 " }, { episode_time_s: 90 }],
    ["a model without a relative path", { model: { model_path: "/abs/model", model_path_relative: null } }, { model_path: "/abs/model" }],
    ["an fps of 15", { fps: "15" }, { fps: 15 }],
  ] as [string, Partial<InferenceInput>, Record<string, unknown>][])("%s", (_, change, expected) => {
    const built = buildInferenceConfig({ ...base, ...change });
    expect("config" in built && built.config).toMatchObject(expected);
  });

  it.each([
    ["no configuration", { remoteIp: undefined }, "Remote IP is required."],
    ["an empty address", { remoteIp: "" }, "Remote IP is required."],
    ["an empty fps", { fps: " " }, "FPS must be a valid number."],
    ["a word as fps", { fps: "fast" }, "FPS must be a valid number."],
    ["a fraction as fps", { fps: "12.5" }, "FPS must be a whole number of at least 1."],
    ["a zero fps", { fps: "0" }, "FPS must be a whole number of at least 1."],
    ["a negative fps", { fps: "-5" }, "FPS must be a whole number of at least 1."],
    ["an infinite fps", { fps: "Infinity" }, "FPS must be a whole number of at least 1."],
    ["a word as run time", { runTime: "abc" }, "Run time must be a valid number."],
  ] as [string, Partial<InferenceInput>, string][])("refuses %s", (_, change, error) => {
    expect(buildInferenceConfig({ ...base, ...change })).toEqual({ error });
  });

  it.each([
    ["", null],
    ["  ", null],
    ["12.5", 12.5],
    ["1e400", "invalid"],
    ["x", "invalid"],
  ])("the run time %j reads %j", (text, value) => {
    expect(runTimeValue(text)).toBe(value);
  });
});

describe("the answer to an inference stop", () => {
  it.each([
    [
      "a confirmed stop",
      { answer: "Inference script stop command sent for nickname: arm1" },
      { cleared: true, toast: { kind: "success", text: "Inference stopped: Inference script stop command sent for nickname: arm1" } },
    ],
    [
      "no child under the nickname",
      { error: "No inference process found for nickname: arm1" },
      { cleared: true, toast: { kind: "info", text: "Inference already stopped: arm1" } },
    ],
    [
      "another failure of the core",
      { error: "Failed to record the process exit: database is locked" },
      { cleared: false, toast: { kind: "error", text: "Error: Failed to record the process exit: database is locked" } },
    ],
    [
      "an error of the page's own code that names no process",
      { error: new Error("No inference process found, said the page") },
      { cleared: false, toast: { kind: "error", text: "Error: No inference process found, said the page" } },
    ],
    ["a failure without a text", { error: undefined }, { cleared: false, toast: { kind: "error", text: "Error: Unknown error occurred" } }],
  ] as [string, { answer: string } | { error: unknown }, StopOutcome][])("%s", (_, result, expected) => {
    expect(stopOutcome(result, "arm1")).toEqual(expected);
  });
});
