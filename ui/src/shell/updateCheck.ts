import { isInShell } from "@/lib/bridge";
import { facilities } from "@/lib/commands";
import type { UpdateMetadata } from "@/lib/records";

// A check at start that has not answered by then (name resolution that does not answer, say)
// is given up: its dialog would otherwise come long after the user has started working.
export const UPDATE_CHECK_LIMIT_MS = 5_000;

class GaveUp extends Error {}

function withLimit<T>(work: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new GaveUp(`no answer within ${ms / 1000} s`)), ms);
    work.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

function failureText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (error !== null && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}

async function downloadAndInstall(update: UpdateMetadata): Promise<void> {
  await facilities.updater.download_and_install({ onEvent: null, rid: update.rid });
}

// Asks the self-updater for a newer release: a forced one is installed at once, another is
// offered. Always completes normally; its failures are printed.
export async function checkForAppUpdate(limitMs = UPDATE_CHECK_LIMIT_MS): Promise<void> {
  try {
    console.info("📡 Calling check() function...", "Update Check");
    const update = isInShell()
      ? await withLimit(facilities.updater.check({}), limitMs)
      : null;
    console.info("Update check result:", update);
    console.info(`📡 Update check result: ${JSON.stringify(update, null, 2)}`, "Update Check");
    if (!update) {
      console.info("ℹ️ No updates available - already on latest version", "No Updates");
      return;
    }
    console.info(`✅ Update to ${update.version} available!\nCurrent: ${update.currentVersion}`, "Update Found");
    const body = update.body ?? "";
    if (update.rawJson?.force === true) {
      await facilities.dialog.message({
        message: `Required Update: ${update.version}\n\nThis update will be installed automatically.\n\n${body}`,
        title: "Update Required",
        kind: "info",
      });
      console.info("⬇️ Starting required update download...", "Downloading");
    } else {
      const accepted = await facilities.dialog.confirm({
        message: `Update available: ${update.version}\n\nRelease notes:\n${body}\n\nWould you like to update now?`,
        title: "Update Available",
      });
      if (accepted !== true) {
        console.info("❌ Update declined by user", "Update Declined");
        return;
      }
      console.info("⬇️ Starting download...", "Downloading");
    }
    await downloadAndInstall(update);
    console.info("✅ Download complete! Restarting...", "Complete");
    await facilities.process.restart();
  } catch (error) {
    console.info(`❌ Update check failed: ${failureText(error)}`, "Error");
  }
}

// One flow per page load: a start page mounted anew waits for the flow already running.
let running: Promise<void> | undefined;
export function startupUpdateCheck(): Promise<void> {
  running ??= checkForAppUpdate();
  return running;
}

export function resetStartupUpdateCheckForTests(): void {
  running = undefined;
}
