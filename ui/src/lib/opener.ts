import { facilities } from "./commands";

// Opens a folder or file with the system's default handler; the window shell admits only what
// its path scope allows.
export function openPath(path: string): Promise<void> {
  return facilities.opener.open_path({ path });
}

// Opens an address in the system's browser instead of inside the window.
export function openUrl(url: string): Promise<void> {
  return facilities.opener.open_url({ url });
}
