import { useAppMode } from "@/shell/useAppMode";
import { useSelectedRobot } from "@/store/selectedRobot";
import { pageCalibration, useGetCalibration } from "./calibration";
import { KioskRobotView } from "./KioskRobotView";
import { useKioskHostControl } from "./useKioskHostControl";

const KIOSK_ROBOT = "kestrova";

export interface RobotIdentity {
  nickname: string;
  robotType: string;
  armRobotType: string;
  rightArmNickname: string;
  leftArmNickname: string;
}

// The robot the page works on: the selected one, else the kiosk's own robot in kiosk mode.
export function robotIdentity(selected: { nickname?: string; robotType?: string } | null, isKioskMode: boolean): RobotIdentity {
  const fallback = isKioskMode ? KIOSK_ROBOT : "";
  const nickname = selected?.nickname || fallback;
  const robotType = selected?.robotType || fallback;
  return {
    nickname,
    robotType,
    armRobotType: robotType ? `${robotType}_follower` : "",
    rightArmNickname: nickname ? `${nickname}_right` : "",
    leftArmNickname: nickname ? `${nickname}_left` : "",
  };
}

export function KioskRobotPage() {
  const { isKioskMode } = useAppMode();
  const { data: selected } = useSelectedRobot();
  const robot = robotIdentity(selected ?? null, isKioskMode);
  const right = useGetCalibration(robot.armRobotType, robot.rightArmNickname, true);
  const left = useGetCalibration(robot.armRobotType, robot.leftArmNickname, true);
  const whole = useGetCalibration(robot.robotType, robot.nickname, true);
  const calibration = pageCalibration(left.data, right.data, whole.data);
  const control = useKioskHostControl(robot.nickname);
  return (
    <div className="flex flex-col gap-6 p-8" data-page="Robot">
      <KioskRobotView nickname={robot.nickname} robotType={robot.robotType} calibration={calibration} control={control} />
    </div>
  );
}
