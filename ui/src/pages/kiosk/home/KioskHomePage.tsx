import { Network, Thermometer } from "lucide-react";
import { useGetSystemInfo } from "@/store/systemInfo";
import { BatteryIcon, batteryColour, levelOrMore } from "@/chrome/kiosk/battery";
import { addressText, batteryText, hasBatteryReading, useSystemInfoWriter } from "@/chrome/kiosk/readings";

export const HOME_READING_MS = 60_000;

// "Good" above 50, "Low" above 20, else "Critical"; nothing without a reading.
export function batteryState(percent: number): string {
  if (!hasBatteryReading(percent)) return "";
  if (percent > 50) return "Good";
  if (percent > 20) return "Low";
  return "Critical";
}

function Tile({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <div className="rounded-xl border border-slate-600 bg-slate-800 p-6">
      <h3 className="mb-3 text-slate-400">{title}</h3>
      {children}
    </div>
  );
}

export function KioskHomePage() {
  useSystemInfoWriter(HOME_READING_MS);
  const { data: info } = useGetSystemInfo();
  const { percent, charging } = info.batteryData;
  const missing = !hasBatteryReading(percent);
  const colour = batteryColour(percent, missing);
  return (
    <div className="flex flex-col gap-6 p-8" data-page="Home">
      <div className="flex items-center justify-between rounded-xl border border-slate-600 bg-slate-800 p-8">
        <div>
          <h1 className="text-3xl font-bold text-white">Welcome back!</h1>
          <p className="text-slate-300">Here's what's happening with kestrova today.</p>
        </div>
        <div className="text-right">
          <div className="text-slate-400">Robot Type</div>
          <div className="text-xl font-semibold text-white">Kestrova</div>
        </div>
      </div>
      <div className="grid grid-cols-1 gap-6 md:grid-cols-3">
        <Tile title="Battery Life">
          <div className="flex items-center gap-3">
            <span className={colour}>
              <BatteryIcon level={levelOrMore(percent)} charging={charging} missing={missing} className="h-8 w-8" />
            </span>
            <span className={`text-3xl font-bold ${colour}`} data-testid="home-battery">
              {batteryText(percent)}
            </span>
            <span className="flex-1 text-right text-slate-300">{batteryState(percent)}</span>
          </div>
        </Tile>
        <Tile title="Temperature">
          <div className="flex items-center gap-3 text-3xl font-bold text-white">
            <Thermometer className="h-8 w-8" aria-hidden />
            {info.temperature === "..." ? "N/A" : info.temperature}
          </div>
        </Tile>
        <Tile title="IP Address">
          <div className="flex items-center gap-3 text-2xl font-bold text-white">
            <Network className="h-8 w-8" aria-hidden />
            <span className="font-mono" data-testid="home-address">
              {addressText(info.ipAddress)}
            </span>
          </div>
        </Tile>
      </div>
    </div>
  );
}
