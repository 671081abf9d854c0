import { useEffect, useRef, useState } from "react";
import { Play, Square } from "lucide-react";
import { errorText } from "@/lib/bridge";
import { core } from "@/lib/commands";
import { toast, toastErrorDefaults, toastInfoDefaults, toastSuccessDefaults } from "@/lib/toast";
import { Spinner } from "@/components/Spinner";
import { RUN_BUTTON, RunRefusal, useRunControl } from "@/components/RunControl";
import { setRemoteRobotState, useGetRemoteRobotState, type ControlledRobot } from "@/store/remoteRobotState";
import { bareNickname } from "@/robots/ownedRobots";
import { LastRunNote } from "@/robots/lastRun";
import { sendStop } from "@/robots/lostStops";
import { RobotLogs } from "@/robots/RobotLogs";
import { beginCapture, endCapture, robotLogEventsReady } from "@/robots/robotLogCapture";
import { inWords } from "@/lib/inWords";
import { useBringIntoView } from "@/lib/bringIntoView";
import { buildInferenceConfig, DEFAULT_TASK, stopOutcome } from "./inference";

const TOAST_STYLE = { success: toastSuccessDefaults, info: toastInfoDefaults, error: toastErrorDefaults };

export interface SelectedModelPanelProps {
  model: { id: string; name: string; model_path: string; model_path_relative?: string | null };
  ownedRobot: ControlledRobot & { nickname?: string | null };
  remoteConfig?: { remote_ip: string; fps?: number } | null;
  onClearAction?: () => void;
}

const FIELD = "mt-1 w-full rounded-lg border border-slate-600 bg-slate-900 px-3 py-2 text-sm text-white placeholder:text-slate-500";

// Runs one model on one robot by remote inference, and stops it again.
export function SelectedModelPanel({ model, ownedRobot, remoteConfig, onClearAction }: SelectedModelPanelProps) {
  const stateKey = ownedRobot.nickname ?? "";
  const nickname = bareNickname(stateKey);
  const { data: remoteState } = useGetRemoteRobotState(stateKey);
  const running = remoteState?.status === "started" && remoteState?.controlType === "inference";
  const [task, setTask] = useState(DEFAULT_TASK);
  const [runTime, setRunTime] = useState("");
  const [fps, setFps] = useState("30");

  // The panel opens below what was picked, often under the fold: it comes into view.
  const panel = useRef<HTMLDivElement>(null);
  useBringIntoView(panel, `${model.id}\n${ownedRobot.id ?? ""}`);

  const configFps = remoteConfig?.fps;
  useEffect(() => {
    if (typeof configFps === "number") setFps(String(configFps));
  }, [configFps]);

  const start = async (sent?: () => void): Promise<boolean> => {
    const built = buildInferenceConfig({ nickname, remoteIp: remoteConfig?.remote_ip, model, task, runTime, fps });
    if ("error" in built) {
      toast.error(built.error, toastErrorDefaults);
      return false;
    }
    const { config } = built;
    try {
      // The robot's lines are listened to before anything starts, so that none is lost.
      await robotLogEventsReady();
      beginCapture(nickname);
      const call = core.start_remote_inference({ config });
      // A Stop pressed from now on goes to the core after this start.
      sent?.();
      const answer = await call;
      toast.success(`Inference started: ${answer}`, toastSuccessDefaults);
      setRemoteRobotState({ nickname: stateKey, status: "started", controlType: "inference", controlledRobot: ownedRobot });
      return true;
    } catch (error) {
      console.error("Failed to toggle inference:", error);
      const text = inWords(errorText(error));
      toast.error(`Error: ${text}`, toastErrorDefaults);
      endCapture(nickname, `did not start: ${text}`);
      setRemoteRobotState({ nickname: stateKey, status: "none", controlType: "none", controlledRobot: ownedRobot });
      return false;
    }
  };
  const stop = async () => {
    let outcome;
    try {
      outcome = stopOutcome({ answer: await sendStop("inference", nickname, () => core.stop_remote_inference({ nickname })) }, nickname);
    } catch (error) {
      outcome = stopOutcome({ error }, nickname);
      if (!outcome.cleared) console.error("Failed to toggle inference:", error);
    }
    const { kind, text } = outcome.toast;
    toast[kind](text, TOAST_STYLE[kind]);
    if (outcome.cleared) {
      endCapture(nickname, "stopped");
      setRemoteRobotState({ nickname: stateKey, status: "none", controlType: "none", controlledRobot: ownedRobot });
    }
  };
  const control = useRunControl({ face: running ? "stop" : "start", onStart: start, onStop: stop, run: `inference:${nickname}` });
  const busy = control.pending;

  return (
    <div ref={panel} className="mt-4 scroll-mt-4 rounded-2xl border border-slate-700 bg-slate-800 p-6" data-panel="run-model">
      <div className="flex items-start justify-between gap-4">
        <div className="min-w-0">
          <h3 className="truncate text-lg font-semibold text-white" title={model.name}>
            {model.name}
          </h3>
          <p className="text-sm text-slate-400">Robot IP: {remoteConfig ? remoteConfig.remote_ip : "unknown"}</p>
        </div>
        <button type="button" onClick={onClearAction} className="rounded-lg border border-slate-600 px-3 py-1.5 text-sm text-white hover:bg-slate-700">
          Clear
        </button>
      </div>
      <div className="mt-4 grid grid-cols-1 gap-4 md:grid-cols-3">
        <label className="text-sm text-slate-300">
          Task
          <input type="text" value={task} onChange={(e) => setTask(e.target.value)} placeholder="Fold the shorts" className={FIELD} data-field="task" />
        </label>
        <label className="text-sm text-slate-300">
          Run Time (s)
          <input type="text" value={runTime} onChange={(e) => setRunTime(e.target.value)} placeholder="Leave blank to run indefinitely" className={FIELD} data-field="run-time" />
        </label>
        <label className="text-sm text-slate-300">
          FPS
          <input type="text" value={fps} onChange={(e) => setFps(e.target.value)} placeholder="30" className={FIELD} data-field="fps" />
        </label>
      </div>
      <button
        type="button"
        data-testid="run-model-toggle"
        {...control.handlers}
        className={`${RUN_BUTTON} mt-4 flex items-center gap-2 rounded-lg px-4 py-2 font-medium text-white ${
          busy ? "cursor-wait opacity-60 " : ""
        }${running ? "bg-red-600 hover:bg-red-500" : "bg-green-600 hover:bg-green-500"}`}
      >
        {busy ? (
          <>
            <Spinner width="w-4" height="h-4" />
            {running || control.stopping ? "Stopping..." : "Starting..."}
          </>
        ) : running ? (
          <>
            <Square className="h-4 w-4" />
            Stop AI Model
          </>
        ) : (
          <>
            <Play className="h-4 w-4" />
            Run AI Model
          </>
        )}
      </button>
      <RunRefusal control={control} className="mt-2" />
      <LastRunNote kind="inference" nickname={nickname} active={running || busy} className="mt-4" />
      <div className="mt-4">
        <RobotLogs isControlling={running || busy} nickname={nickname} embedded />
      </div>
    </div>
  );
}
