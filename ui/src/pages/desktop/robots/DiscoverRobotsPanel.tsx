import { Satellite } from "lucide-react";
import { Spinner } from "@/components/Spinner";
import { discoveryStatusText } from "./robotList";
import type { DiscoveredKioskRobot } from "@/lib/records";

export function DiscoverRobotsPanel({
  discovering,
  discovered,
  discoveredOnce,
  onDiscover,
  onChoose,
}: {
  discovering: boolean;
  discovered: DiscoveredKioskRobot[];
  discoveredOnce: boolean;
  onDiscover: () => void;
  onChoose: (robot: DiscoveredKioskRobot) => void;
}) {
  const status = discoveryStatusText(discovered.length, discoveredOnce);
  return (
    <section className="rounded-2xl border border-slate-700 bg-slate-800/60 p-5" data-testid="discover-panel">
      <div className="flex flex-wrap items-center justify-between gap-4">
        <div className="flex items-center gap-3">
          <Satellite className="h-6 w-6 text-yellow-400" aria-hidden />
          <div>
            <h2 className="text-lg font-semibold text-white">Discover Nearby Robots</h2>
            <p className="text-sm text-slate-400">Find a kiosk on your network and pair it to your account.</p>
          </div>
        </div>
        <div className="flex items-center gap-3">
          {status && (
            <span className="text-sm text-slate-300" data-testid="discover-status">
              {status}
            </span>
          )}
          <button
            type="button"
            data-testid="discover-button"
            disabled={discovering}
            onClick={onDiscover}
            className="flex items-center gap-2 rounded-lg bg-yellow-500 px-4 py-2 text-sm font-semibold text-black hover:bg-yellow-400 disabled:opacity-60"
          >
            {discovering && <Spinner color="black" width="w-4" height="h-4" />}
            {discovering ? "Discovering" : "Discover"}
          </button>
        </div>
      </div>
      {discovered.length > 0 && (
        <div className="mt-4 grid grid-cols-1 gap-3 md:grid-cols-2">
          {discovered.map((robot) => (
            <button
              key={`${robot.host}-${robot.nickname}`}
              type="button"
              data-testid="discovered-robot"
              onClick={() => onChoose(robot)}
              className="flex items-center justify-between gap-3 rounded-xl border border-slate-600 bg-slate-900/60 px-4 py-3 text-left hover:border-yellow-400"
            >
              <div className="min-w-0">
                <div className="truncate font-bold text-white">{robot.robot_name}</div>
                <div className="text-xs text-slate-400">IP: {robot.host}</div>
              </div>
              <span className="min-w-0 max-w-[50%] truncate rounded-full bg-slate-700 px-2 py-0.5 text-xs text-slate-200" title={`@${robot.nickname}`}>
                @{robot.nickname}
              </span>
            </button>
          ))}
        </div>
      )}
    </section>
  );
}
