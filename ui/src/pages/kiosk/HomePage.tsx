import { KioskHomePage } from "./home/KioskHomePage";

export default KioskHomePage;
