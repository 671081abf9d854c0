import { useLayoutEffect, useRef } from "react";
import { Bot, Gamepad2 } from "lucide-react";
import { CutName } from "@/components/CutText";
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

// At most this many robots have a chip of their own; the rest are counted in one more.
const CHIPS = 3;
// Room kept between the bar's top and the page's last control.
const ROOM_ABOVE = 12;

// Every robot under remote control, floating over the bottom of the window on one row, however
// many and however long their names: a chip's name is cut in its middle, and robots past the
// first few are counted in a chip that leads to the robots page. `onRoom` hears how much of
// the window's foot the bar takes (0 once it is gone), so that the page can leave that room
// below its last control.
export function RemoteControlBar({ onRoom }: { onRoom?: (px: number) => void }) {
  const router = useRouter();
  const { data } = useGetRemoteRobotsState();
  const controlled = controlledRobots(data);
  const bar = useRef<HTMLDivElement>(null);
  const heard = useRef(onRoom);
  heard.current = onRoom;
  const shown = controlled.length > 0;
  useLayoutEffect(() => {
    const own = bar.current;
    if (!own) return undefined;
    const measure = () => heard.current?.(Math.max(0, Math.ceil(window.innerHeight - own.getBoundingClientRect().top + ROOM_ABOVE)));
    measure();
    const watch = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    watch?.observe(own);
    window.addEventListener("resize", measure);
    return () => {
      watch?.disconnect();
      window.removeEventListener("resize", measure);
      heard.current?.(0);
    };
  }, [shown]);
  if (!shown) return null;
  const more = controlled.length - CHIPS;
  const labels = controlled.slice(0, CHIPS).map(controlLabel);
  return (
    <div
      ref={bar}
      data-testid="remote-control-bar"
      className="fixed bottom-6 left-1/2 z-50 flex max-w-[calc(100vw-2rem)] -translate-x-1/2 flex-nowrap items-center gap-3 whitespace-nowrap rounded-xl border border-slate-600 bg-slate-800/95 px-4 py-2 shadow-2xl"
    >
      <div className="flex shrink-0 items-center gap-2 text-sm font-medium text-slate-200">
        <Gamepad2 className="h-5 w-5" aria-hidden />
        <span>Remote Controls</span>
      </div>
      <div className="h-6 w-px shrink-0 bg-slate-600" />
      <div className="flex min-w-0 flex-nowrap gap-2 overflow-hidden" data-remote-chips>
        {controlled.slice(0, CHIPS).map((state, index) => (
          <button
            key={state.controlledRobot?.id ?? `robot-${index}`}
            type="button"
            title={state.controlledRobot?.nickname ?? undefined}
            className="flex min-w-[4.5rem] max-w-[12rem] items-center gap-2 rounded-lg bg-slate-700 px-3 py-1 text-sm text-white hover:bg-slate-600"
            onClick={() => safeNavigate(router, controlTarget(state))}
          >
            <Bot className="h-4 w-4 shrink-0 text-green-400" aria-hidden />
            <CutName text={controlLabel(state)} among={labels} />
            <span className="h-2 w-2 shrink-0 animate-pulse rounded-full bg-green-400" />
          </button>
        ))}
        {more > 0 && (
          <button
            type="button"
            className="shrink-0 rounded-lg bg-slate-700 px-3 py-1 text-sm text-white hover:bg-slate-600"
            onClick={() => safeNavigate(router, "/desktop/robot")}
            data-remote-more
          >
            {`+${more} more`}
          </button>
        )}
      </div>
    </div>
  );
}
