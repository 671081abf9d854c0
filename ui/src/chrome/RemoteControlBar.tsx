import { Bot, Gamepad2 } from "lucide-react";
import { safeNavigate } from "@/lib/navigation";
import { useRouter } from "@/lib/router";
import { useGetRemoteRobotsState, type RemoteRobotState } from "@/store/remoteRobotState";

const MAX_NAME = 24;

export function controlLabel(state: RemoteRobotState): string {
  const nickname = state.controlledRobot?.nickname;
  if (!nickname) return "Robot";
  return nickname.length > MAX_NAME ? `${nickname.slice(0, MAX_NAME)}...` : nickname;
}

export function controlTarget(state: RemoteRobotState): string {
  const id = state.controlledRobot?.id;
  return id ? `/desktop/robot?id=${id}` : "/desktop/robot";
}

export function controlledRobots(all: Record<string, RemoteRobotState> | undefined): RemoteRobotState[] {
  return Object.values(all ?? {}).filter((state) => state && state.status !== "none");
}

// True while the bar shows: the page area then leaves room below its end, so that the bar
// covers nothing of it once scrolled to the bottom.
export function useRemoteControlBarShown(): boolean {
  const { data } = useGetRemoteRobotsState();
  return controlledRobots(data).length > 0;
}

// Every robot under remote control, floating over the bottom of the window.
export function RemoteControlBar() {
  const router = useRouter();
  const { data } = useGetRemoteRobotsState();
  const controlled = controlledRobots(data);
  if (controlled.length === 0) return null;
  return (
    <div
      data-testid="remote-control-bar"
      className="fixed bottom-6 left-1/2 z-50 flex -translate-x-1/2 items-center gap-3 rounded-xl border border-slate-600 bg-slate-800/95 px-4 py-2 shadow-2xl"
    >
      <div className="flex items-center gap-2 text-sm font-medium text-slate-200">
        <Gamepad2 className="h-5 w-5" aria-hidden />
        <span>Remote Controls</span>
      </div>
      <div className="h-6 w-px bg-slate-600" />
      <div className="flex max-w-96 gap-2 overflow-x-auto" style={{ maxWidth: "min(24rem, calc(100vw - 16rem))" }}>
        {controlled.map((state, index) => (
          <button
            key={state.controlledRobot?.id ?? `robot-${index}`}
            type="button"
            className="flex shrink-0 items-center gap-2 rounded-lg bg-slate-700 px-3 py-1 text-sm text-white hover:bg-slate-600"
            onClick={() => safeNavigate(router, controlTarget(state))}
          >
            <Bot className="h-4 w-4 text-green-400" aria-hidden />
            <span>{controlLabel(state)}</span>
            <span className="h-2 w-2 animate-pulse rounded-full bg-green-400" />
          </button>
        ))}
      </div>
    </div>
  );
}
