import { useEffect, useState } from "react";
import { core } from "@/lib/commands";
import type { SystemInfoView } from "@/store/systemInfo";
import { BatteryIcon, batteryColour, levelAbove } from "./battery";
import { Dialog, Row } from "./Dialog";
import { batteryText, hasBatteryReading } from "./readings";

export const DISCOVERY_PORT = 42111;

export function RobotStatusModal({
  isOpen,
  onClose,
  systemInfo,
  isRobotStarted,
}: {
  isOpen: boolean;
  onClose: () => void;
  systemInfo: SystemInfoView;
  isRobotStarted: boolean;
}) {
  const [servicePort, setServicePort] = useState<number | null>(null);
  useEffect(() => {
    if (!isOpen) return;
    let live = true;
    setServicePort(null);
    core.get_kiosk_pairing_info().then(
      (info) => live && setServicePort(typeof info?.service_port === "number" ? info.service_port : null),
      () => live && setServicePort(null),
    );
    return () => {
      live = false;
    };
  }, [isOpen]);

  if (!isOpen) return null;
  const { percent, voltage, charging } = systemInfo.batteryData;
  const missing = !hasBatteryReading(percent);
  return (
    <Dialog title="Robot Status" onClose={onClose} testId="robot-status-modal">
      <Row label="Robot Status">
        <span className={isRobotStarted ? "text-green-400" : "text-slate-400"}>{isRobotStarted ? "Online" : "Inactive"}</span>
      </Row>
      <Row label="IP Address">{systemInfo.ipAddress}</Row>
      <Row label="Discovery Ports">
        <span className="flex flex-col font-mono">
          <span>UDP {DISCOVERY_PORT}</span>
          <span>TCP {servicePort ?? "--"}</span>
        </span>
      </Row>
      <Row label="Battery Life">
        <span className="flex flex-col items-end">
          <span className={`flex items-center gap-2 ${batteryColour(percent, missing)}`}>
            <BatteryIcon level={levelAbove(percent)} charging={charging} missing={missing} />
            {batteryText(percent)}
          </span>
          <span className="text-sm text-slate-400">({voltage} V)</span>
        </span>
      </Row>
      <Row label="Temperature">{systemInfo.temperature}</Row>
    </Dialog>
  );
}
