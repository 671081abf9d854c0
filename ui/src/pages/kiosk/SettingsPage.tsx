import { KioskSettingsPage } from "./settings/KioskSettingsPage";

export default KioskSettingsPage;
