import { useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { Spinner } from "@/components/Spinner";
import { core } from "@/lib/commands";
import { toast, toastErrorDefaults, toastSuccessDefaults } from "@/lib/toast";
import { CALIBRATION_QUERY_ROOT, hasCalibration } from "./calibration";
import type { Calibration } from "@/lib/records";

type Mode = "auto" | "full";
const LABELS: Record<Mode, string> = { auto: "Auto calibrate", full: "Full Calibrate" };

function CalibrationSummary({ calibration }: { calibration: Calibration | null }) {
  if (!hasCalibration(calibration)) {
    return <p className="text-slate-400">No calibration file found for the selected robot yet.</p>;
  }
  return (
    <div className="rounded-lg border border-slate-600 bg-slate-800 p-4">
      <h4 className="mb-2 font-semibold text-white">Calibration Configuration</h4>
      <ul className="grid grid-cols-2 gap-x-6 gap-y-1 font-mono text-sm text-slate-300">
        {Object.entries(calibration).map(([motor, value]) => (
          <li key={motor}>
            {motor}: {value.range_min}–{value.range_max}
          </li>
        ))}
      </ul>
    </div>
  );
}

export function KioskCalibrationPanel({
  nickname,
  robotType,
  calibration,
  onCalibrationSuccess,
  refreshOnSuccess = true,
}: {
  nickname: string;
  robotType: string;
  calibration: Calibration | null;
  onCalibrationSuccess?: () => void;
  refreshOnSuccess?: boolean;
}) {
  const queryClient = useQueryClient();
  const [busy, setBusy] = useState(false);
  const [mode, setMode] = useState<Mode | null>(null);
  const possible = nickname !== "" && robotType !== "";

  async function calibrate(chosen: Mode) {
    setBusy(true);
    setMode(chosen);
    const label = LABELS[chosen];
    try {
      await core.remote_auto_calibrate({
        config: { nickname, robot_type: robotType, full_reset: chosen === "full" },
      });
      toast(`${label} completed successfully!`, toastSuccessDefaults);
      onCalibrationSuccess?.();
      // Every calibration query is read again, so the page shows what the run wrote.
      if (refreshOnSuccess) await queryClient.invalidateQueries({ queryKey: [CALIBRATION_QUERY_ROOT] });
    } catch (error) {
      console.error("Calibration failed:", error);
      const message =
        error !== null && typeof error === "object" && typeof (error as { message?: unknown }).message === "string"
          ? (error as { message: string }).message
          : "Unknown error";
      toast(`${label} failed: ${message}`, toastErrorDefaults);
    } finally {
      setBusy(false);
      setMode(null);
    }
  }

  const button = (which: Mode, colour: string) => {
    const running = busy && mode === which;
    const disabled = busy || !possible;
    const look = disabled && !running ? "bg-slate-600 text-slate-400" : colour;
    return (
      <button
        type="button"
        data-testid={`calibrate-${which}`}
        disabled={disabled}
        onClick={() => void calibrate(which)}
        className={`flex flex-1 items-center justify-center gap-3 rounded-xl px-6 py-5 text-xl font-semibold ${look}`}
      >
        {running ? (
          <>
            <Spinner /> Calibrating...
          </>
        ) : (
          LABELS[which]
        )}
      </button>
    );
  };

  return (
    <div className="flex flex-col gap-6">
      <h3 className="text-2xl font-bold text-white">Calibration</h3>
      <div className="grid gap-4 md:grid-cols-2">
        <div className="rounded-xl border border-slate-600 bg-slate-800 p-5">
          <h4 className="text-lg font-semibold text-blue-300">Auto calibrate</h4>
          <p className="text-slate-300">Quick calibration that does not move the robot arms through full range.</p>
        </div>
        <div className="rounded-xl border border-slate-600 bg-slate-800 p-5">
          <h4 className="text-lg font-semibold text-yellow-300">Full Calibrate</h4>
          <p className="text-slate-300">Complete calibration reset. Moves arms through full range to detect motion limits.</p>
        </div>
      </div>
      <div className="flex flex-col gap-2">
        <h4 className="text-lg font-semibold text-white">Current Calibration</h4>
        <CalibrationSummary calibration={calibration} />
      </div>
      <div className="flex gap-4">
        {button("auto", "bg-blue-600 text-white hover:bg-blue-500")}
        {button("full", "bg-yellow-500 text-black hover:bg-yellow-400")}
      </div>
    </div>
  );
}
