// The record the run-model panel sends to start remote inference, from what the user typed.

export const DEFAULT_TASK = "Fold the shorts";
export const FALLBACK_TASK = "Run inference";

export interface RemoteInferenceConfig {
  nickname: string;
  remote_ip: string;
  model_path: string;
  single_task: string;
  fps: number;
  episode_time_s: number | null;
  display_data: boolean;
  display_ip: null;
  display_port: null;
  display_compressed_images: boolean;
}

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
