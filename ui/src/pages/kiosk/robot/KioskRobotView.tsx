import { useEffect, useRef, useState } from "react";
import { KioskCalibrationPanel } from "./KioskCalibrationPanel";
import { KioskRobotControlPanel, type HostControl } from "./KioskRobotControlPanel";
import { hasCalibration } from "./calibration";
import type { Calibration } from "@/lib/records";

type View = "control" | "calibration";

export const CALIBRATE_AFTER_STOP = "Stop the robot to calibrate.";

export function KioskRobotView({
  nickname,
  robotType,
  calibration,
  control,
}: {
  nickname: string;
  robotType: string;
  calibration: Calibration | null;
  control: HostControl;
}) {
  const calibrated = hasCalibration(calibration);
  // While the host starts, runs or stops, the control and its Stop stay on the page, above the
  // calibration when that shows (a calibration that went meanwhile, a view left on it).
  const hostActive = control.isRobotStarted || control.isStarting || control.isStopping;
  const [view, setView] = useState<View>(calibrated ? "control" : "calibration");
  const hadCalibration = useRef(calibrated);
  useEffect(() => {
    if (calibrated && !hadCalibration.current) setView("control");
    if (!calibrated) setView("calibration");
    hadCalibration.current = calibrated;
  }, [calibrated]);

  if (nickname === "") {
    return (
      <div className="rounded-xl border border-slate-600 bg-slate-800 p-8">
        <h2 className="text-2xl font-bold text-white">Robot Control</h2>
        <p className="text-slate-300">Select a robot to manage calibration and start controls.</p>
      </div>
    );
  }

  const onControl = calibrated && view === "control";
  // The calibration view cannot be opened from the control while the host is active.
  const held = onControl && hostActive;
  const toggleText = onControl ? "Calibration" : calibrated ? "Back to Control" : "Control (Calibrate first)";
  return (
    <div className="flex flex-col gap-6">
      <div className="flex items-center justify-between">
        <h2 className="text-3xl font-bold text-white">Robot Control</h2>
        <div className="flex flex-col items-end gap-1">
          <button
            type="button"
            data-testid="view-toggle"
            disabled={!calibrated || held}
            title={held ? CALIBRATE_AFTER_STOP : undefined}
            aria-describedby={held ? "view-toggle-why" : undefined}
            onClick={() => setView(onControl ? "calibration" : "control")}
            className="rounded-xl border border-slate-500 px-6 py-3 text-lg font-medium text-white enabled:hover:bg-slate-700 disabled:opacity-50"
          >
            {toggleText}
          </button>
          {held && (
            <p id="view-toggle-why" data-testid="view-toggle-why" className="text-sm text-slate-300">
              {CALIBRATE_AFTER_STOP}
            </p>
          )}
        </div>
      </div>
      {(onControl || hostActive) && <KioskRobotControlPanel nickname={nickname} control={control} />}
      {!onControl && (
        <KioskCalibrationPanel
          nickname={nickname}
          robotType={robotType}
          calibration={calibration}
          onCalibrationSuccess={() => setView("control")}
        />
      )}
    </div>
  );
}
