import type { EventName } from "@/lib/events";
import type { KioskPairingInfo, KioskPairingPause } from "@/lib/records";

export const PAIRING_REFRESH_MS = 30_000;
// The core replaced the code: after it expired, after a pairing, or when pairing resumed.
export const PAIRING_CODE_CHANGED_EVENT: EventName = "kiosk-pairing-code-changed";
// The core paused pairing after too many wrong codes from the network (or the desktop picked here
// used up its tries): no code pairs until the user picks here the address of the desktop to pair,
// which shows a fresh code that only that address may send.
export const PAIRING_PAUSED_EVENT: EventName = "kiosk-pairing-paused";
// While paused, the list of addresses that asked is read this often.
export const PAUSED_REFRESH_MS = 3_000;

export function asPause(answer: KioskPairingPause | null | undefined): KioskPairingPause {
  return {
    paused: answer?.paused === true,
    desktop: answer?.desktop ?? null,
    asking: answer?.asking ?? [],
    reason: answer?.reason ?? null,
  };
}

// The line under the code: how long it stays valid.
export function expiryLine(info: Pick<KioskPairingInfo, "expires_at_ms"> | null, now: number): string {
  if (!info || !info.expires_at_ms) return "Pairing code unavailable";
  const remaining = info.expires_at_ms - now;
  if (remaining <= 0) return "Expired";
  const seconds = Math.floor(remaining / 1000);
  return `Expires in ${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}
