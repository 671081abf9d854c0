import { useQuery } from "@tanstack/react-query";
import { core } from "@/lib/commands";
import type { Calibration, CalibrationAnswer } from "@/lib/records";

export const CALIBRATION_QUERY_ROOT = "control-calibration";

export const calibrationKey = (robotType: string, nickname: string) =>
  [CALIBRATION_QUERY_ROOT, robotType, nickname] as const;

export function useGetCalibration(robotType: string, nickname: string, enabled: boolean) {
  return useQuery({
    queryKey: calibrationKey(robotType, nickname),
    queryFn: () => core.read_calibration({ robotType, nickname }),
    enabled: enabled && robotType !== "" && nickname !== "",
  });
}

// The two arms' calibrations under "left_" and "right_" names; without either, the whole
// robot's calibration as it is.
export function pageCalibration(
  left: CalibrationAnswer | undefined,
  right: CalibrationAnswer | undefined,
  whole: CalibrationAnswer | undefined,
): Calibration | null {
  if (left?.[0] || right?.[0]) {
    const merged: Calibration = {};
    for (const [motor, value] of Object.entries(left?.[0] ?? {})) merged[`left_${motor}`] = value;
    for (const [motor, value] of Object.entries(right?.[0] ?? {})) merged[`right_${motor}`] = value;
    return merged;
  }
  return whole?.[0] ?? null;
}

export const hasCalibration = (calibration: Calibration | null): calibration is Calibration =>
  calibration !== null && Object.keys(calibration).length > 0;
