import { KioskSetupPage } from "./setup/KioskSetupPage";

export default KioskSetupPage;
