import { useQuery } from "@tanstack/react-query";
import { invoke } from "@/lib/bridge";

export interface MotorCalibration {
  id: number;
  drive_mode: number;
  homing_offset: number;
  range_min: number;
  range_max: number;
}

export type CalibrationMap = Record<string, MotorCalibration>;
// The core answers the calibration and whether the file existed before the read.
export type CalibrationResult = [CalibrationMap, boolean];

export const CALIBRATION_QUERY_ROOT = "control-calibration";

export const calibrationKey = (robotType: string, nickname: string) =>
  [CALIBRATION_QUERY_ROOT, robotType, nickname] as const;

export function useGetCalibration(robotType: string, nickname: string, enabled: boolean) {
  return useQuery({
    queryKey: calibrationKey(robotType, nickname),
    queryFn: () => invoke<CalibrationResult>("read_calibration", { robotType, nickname }),
    enabled: enabled && robotType !== "" && nickname !== "",
  });
}

// The two arms' calibrations under "left_" and "right_" names; without either, the whole
// robot's calibration as it is.
export function pageCalibration(
  left: CalibrationResult | undefined,
  right: CalibrationResult | undefined,
  whole: CalibrationResult | undefined,
): CalibrationMap | null {
  if (left?.[0] || right?.[0]) {
    const merged: CalibrationMap = {};
    for (const [motor, value] of Object.entries(left?.[0] ?? {})) merged[`left_${motor}`] = value;
    for (const [motor, value] of Object.entries(right?.[0] ?? {})) merged[`right_${motor}`] = value;
    return merged;
  }
  return whole?.[0] ?? null;
}

export const hasCalibration = (calibration: CalibrationMap | null): calibration is CalibrationMap =>
  calibration !== null && Object.keys(calibration).length > 0;
