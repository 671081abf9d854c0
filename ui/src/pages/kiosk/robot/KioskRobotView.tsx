import { useEffect, useRef, useState } from "react";
import { KioskCalibrationPanel } from "./KioskCalibrationPanel";
import { KioskRobotControlPanel, type HostControl } from "./KioskRobotControlPanel";
import { hasCalibration } from "./calibration";
import type { Calibration } from "@/lib/records";

type View = "control" | "calibration";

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

  const toggleText = view === "control" ? "Calibration" : calibrated ? "Back to Control" : "Control (Calibrate first)";
  const showControl = calibrated && view !== "calibration";
  return (
    <div className="flex flex-col gap-6">
      <div className="flex items-center justify-between">
        <h2 className="text-3xl font-bold text-white">Robot Control</h2>
        <button
          type="button"
          data-testid="view-toggle"
          disabled={!calibrated}
          onClick={() => setView((current) => (current === "control" ? "calibration" : "control"))}
          className="rounded-xl border border-slate-500 px-6 py-3 text-lg font-medium text-white enabled:hover:bg-slate-700 disabled:opacity-50"
        >
          {toggleText}
        </button>
      </div>
      {showControl ? (
        <KioskRobotControlPanel nickname={nickname} control={control} />
      ) : (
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
