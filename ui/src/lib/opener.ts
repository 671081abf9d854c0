import { facilities } from "./commands";
import { failureMessage } from "./failure";
import { inWords } from "./inWords";

// Opens a folder or file with the system's default handler; the window shell admits only what
// its path scope allows.
export function openPath(path: string): Promise<void> {
  return facilities.opener.open_path({ path });
}

// Opens an address in the system's browser instead of inside the window.
export function openUrl(url: string): Promise<void> {
  return facilities.opener.open_url({ url });
}

// "Failed to open /x: xdg-open: No such file or directory (os error 2)": the handler is missing.
const NO_HANDLER = /xdg-open: No such file or directory/;
// "Failed to open /x: xdg-open exited with status 3": it ran and found nothing to open it with.
const HANDLER_FAILED = /xdg-open (exited with status \d+|was killed by signal \d+)/;
const REFUSED = /^Not allowed to open (?:path|url)\b/;

// Why `what` ("the log folder", "the link") did not open, in words.
export function openerFailure(error: unknown, what: string): string {
  const text = failureMessage(error) ?? (typeof error === "string" ? error : "");
  const kind = /link|page|address/.test(what) ? "links" : "folders";
  if (NO_HANDLER.test(text)) return `Could not open ${what}: no program to open ${kind} is installed on this computer (xdg-open was not found).`;
  const failed = HANDLER_FAILED.exec(text);
  if (failed) return `Could not open ${what}: this computer has no program set up to open ${kind} (xdg-open ${failed[1]}).`;
  if (REFUSED.test(text)) return `Could not open ${what}: this window may not open it.`;
  const cause = inWords(text.replace(/^Failed to open .*?: (?=\S)/, "")).trim();
  return cause ? `Could not open ${what}: ${cause}` : `Could not open ${what}.`;
}
