// Addresses the desktop home page opens in the system's browser.
export const STORE_URL = "https://kestrova.com/store";
export const SUPPORT_INVITE_URL = "https://discord.gg/kestrova";
