import { KioskRobotPage } from "./robot/KioskRobotPage";

export default KioskRobotPage;
