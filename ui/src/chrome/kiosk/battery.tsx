import { Battery, BatteryFull, BatteryLow, BatteryMedium, BatteryWarning, BatteryCharging } from "lucide-react";
import type { LucideIcon } from "lucide-react";

export type Level = "full" | "three-quarters" | "half" | "quarter" | "empty";

// The top bar and the status dialog compare with "above", the home page with "or more".
export function levelAbove(value: number): Level {
  if (value > 75) return "full";
  if (value > 50) return "three-quarters";
  if (value > 25) return "half";
  if (value > 5) return "quarter";
  return "empty";
}

export function levelOrMore(value: number): Level {
  if (value >= 75) return "full";
  if (value >= 50) return "three-quarters";
  if (value >= 25) return "half";
  if (value >= 5) return "quarter";
  return "empty";
}

const ICONS: Record<Level, LucideIcon> = {
  full: BatteryFull,
  "three-quarters": BatteryMedium,
  half: BatteryMedium,
  quarter: BatteryLow,
  empty: Battery,
};

export function BatteryIcon({ level, charging, missing, className = "h-6 w-6" }: { level: Level; charging?: boolean; missing?: boolean; className?: string }) {
  const Icon = missing ? BatteryWarning : charging ? BatteryCharging : ICONS[level];
  return <Icon className={className} aria-hidden data-level={missing ? "none" : charging ? "charging" : level} />;
}

// Text colour by value: above 75 green, above 25 normal, above 10 yellow, otherwise red.
export function batteryColour(value: number, missing = false): string {
  if (missing) return "text-slate-400";
  if (value > 75) return "text-green-400";
  if (value > 25) return "text-white";
  if (value > 10) return "text-yellow-400";
  return "text-red-400";
}
