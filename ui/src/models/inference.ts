// The record the run-model panel sends to start remote inference, from what the user typed,
// and what the panel makes of the answer to a stop.
import { inWords } from "@/lib/inWords";
import { errorText } from "@/lib/bridge";
import type { RemoteInferenceConfig } from "@/lib/records";

export const DEFAULT_TASK = "Fold the shorts";
export const FALLBACK_TASK = "Run inference";

export interface InferenceInput {
  nickname: string;
  remoteIp: string | null | undefined;
  model: { model_path: string; model_path_relative?: string | null };
  task: string;
  runTime: string;
  fps: string;
}

// Blank gives null; anything else must read as a finite number.
export function runTimeValue(text: string): number | null | "invalid" {
  const trimmed = text.trim();
  if (!trimmed) return null;
  const value = Number(trimmed);
  return Number.isFinite(value) ? value : "invalid";
}

// The record, or the text that tells why it cannot be sent.
export function buildInferenceConfig(input: InferenceInput): { config: RemoteInferenceConfig } | { error: string } {
  if (!input.remoteIp) return { error: "Remote IP is required." };
  const fpsText = input.fps.trim();
  const fps = Number(fpsText);
  if (!fpsText || Number.isNaN(fps)) return { error: "FPS must be a valid number." };
  if (!Number.isInteger(fps) || fps < 1 || fps > 0xffffffff) return { error: "FPS must be a whole number of at least 1." };
  const runTime = runTimeValue(input.runTime);
  if (runTime === "invalid") return { error: "Run time must be a valid number." };
  const task = input.task.trim();
  return {
    config: {
      nickname: input.nickname,
      remote_ip: input.remoteIp,
      model_path: input.model.model_path_relative || input.model.model_path,
      single_task: task || FALLBACK_TASK,
      fps,
      episode_time_s: runTime,
      display_data: true,
      display_ip: null,
      display_port: null,
      display_compressed_images: false,
    },
  };
}

const NO_PROCESS = "No inference process found";

export interface StopOutcome {
  // Whether the robot's remote state goes back to none: the child is known to be gone.
  cleared: boolean;
  toast: { kind: "success" | "info" | "error"; text: string };
}

// A confirmed stop, or the core's word that no child runs under the nickname (it ended by
// itself), clears the state; any other failure leaves it, since the child may still run.
export function stopOutcome(result: { answer: string } | { error: unknown }, nickname: string): StopOutcome {
  if ("answer" in result) return { cleared: true, toast: { kind: "success", text: `Inference stopped: ${result.answer}` } };
  const text = errorText(result.error);
  if (typeof result.error === "string" && text.startsWith(NO_PROCESS)) {
    return { cleared: true, toast: { kind: "info", text: `Inference already stopped: ${nickname}` } };
  }
  return { cleared: false, toast: { kind: "error", text: `Error: ${inWords(text)}` } };
}
