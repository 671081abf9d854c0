import { describe, expect, it } from "vitest";
import { expiryLine } from "@/chrome/kiosk/pairing";
import { initialSetupState, setupStep, SETUP_STEPS, type SetupInput, type SetupState } from "./setup/setupSteps";
import { isAccessDenied, needsPassword, networkCountLine, signalBars, uniqueNetworks } from "@/chrome/kiosk/wifi";
import { addressText, batteryText } from "@/chrome/kiosk/readings";
import { levelAbove, levelOrMore } from "@/chrome/kiosk/battery";
import { batteryState } from "./home/KioskHomePage";

describe("pairing code expiry line", () => {
  it.each([
    [null, 0, "Pairing code unavailable"],
    [{ expires_at_ms: 0 }, 0, "Pairing code unavailable"],
    [{ expires_at_ms: 1000 }, 1000, "Expired"],
    [{ expires_at_ms: 1000 }, 5000, "Expired"],
    [{ expires_at_ms: 65_000 }, 0, "Expires in 1:05"],
    [{ expires_at_ms: 5999 }, 0, "Expires in 0:05"],
    [{ expires_at_ms: 600_000 }, 0, "Expires in 10:00"],
  ])("%j at %i reads %s", (info, now, line) => {
    expect(expiryLine(info, now)).toBe(line);
  });
});

function runSetup(inputs: SetupInput[], start: SetupState = initialSetupState()) {
  return inputs.reduce(setupStep, start);
}
const progress = (step: string, status: string, message?: string): SetupInput => ({ kind: "progress", progress: { step, status, message } });

describe("kiosk setup steps", () => {
  it("runs an update to its end with the core's messages and its own", () => {
    const state = runSetup([
      { kind: "run", mode: "update" },
      progress("fetch", "started", "Fetching"),
      progress("fetch", "success"),
      progress("complete", "success", "Kiosk setup finished"),
      { kind: "succeeded" },
    ]);
    expect(state.running).toBe(false);
    expect(state.statuses.fetch).toBe("success");
    expect(state.log).toEqual(["Fetching", "Kiosk setup finished", "Kiosk update complete."]);
  });

  it("ends a repair with its own message", () => {
    const state = runSetup([{ kind: "run", mode: "repair" }, { kind: "succeeded" }]);
    expect(state.log).toEqual(["Lerobot repair complete."]);
  });

  it("stays busy after an error event until the command settles", () => {
    const failed = runSetup([{ kind: "run", mode: "update" }, progress("fetch", "started"), progress("reset", "error", "git reset failed")]);
    expect(failed.error).toBe("git reset failed");
    expect(failed.running).toBe(true);
    const settled = setupStep(failed, { kind: "failed", error: "git reset failed" });
    expect(settled.running).toBe(false);
    expect(settled.statuses.fetch).toBe("started");
    expect(settled.statuses.complete).toBe("error");
    expect(settled.error).toBe("Kiosk setup failed.");
    expect(settled.log).toEqual(["git reset failed", "Kiosk setup failed."]);
  });

  it.each([
    ["an unknown status marks the step pending", progress("fetch", "weird", undefined), "pending", []],
    ["an event without a message adds nothing to the log", progress("fetch", "started"), "started", []],
  ])("%s", (_name, input, status, log) => {
    const state = runSetup([{ kind: "run", mode: "update" }, progress("fetch", "success"), input]);
    expect(state.statuses.fetch).toBe(status);
    expect(state.log).toEqual(log);
  });

  it("keeps each list's statuses when the mode changes", () => {
    const updated = runSetup([{ kind: "run", mode: "update" }, progress("fetch", "success"), progress("submodules", "success"), { kind: "failed", error: new Error("boom") }]);
    const repaired = setupStep(updated, { kind: "run", mode: "repair" });
    expect(SETUP_STEPS.repair.map((s) => repaired.statuses[s.id])).toEqual(["pending", "pending"]);
    expect(repaired.statuses.fetch).toBe("success");
    expect(updated.error).toBe("boom");
  });
});

describe("device readings and Wi-Fi", () => {
  it("keeps one entry per name at its first place with the strongest signal", () => {
    const list = uniqueNetworks([
      { ssid: "a", signal_strength: 40, security: "WPA2" },
      { ssid: "b", signal_strength: 90, security: "Open" },
      { ssid: "a", signal_strength: 70, security: "WPA3" },
      { ssid: "b", signal_strength: 90, security: "WPA2" },
    ]);
    expect(list).toEqual([
      { ssid: "a", signal_strength: 70, security: "WPA3" },
      { ssid: "b", signal_strength: 90, security: "Open" },
    ]);
  });

  it.each([
    ["Open", false],
    ["", false],
    ["Unknown", true],
    ["WPA2", true],
  ])("security %s needs a password: %s", (security, needed) => {
    expect(needsPassword({ ssid: "x", signal_strength: 1, security })).toBe(needed);
  });

  it.each([
    [75, "▂▄▆█"],
    [74, "▂▄▆"],
    [50, "▂▄▆"],
    [25, "▂▄"],
    [24, "▂"],
  ])("signal %i shows %s", (signal, bars) => expect(signalBars(signal)).toBe(bars));

  it.each([
    [0, "0 networks found"],
    [1, "1 network found"],
    [2, "2 networks found"],
  ])("%i networks read %s", (count, line) => expect(networkCountLine(count)).toBe(line));

  it.each([
    ["", "Disconnected"],
    ["   ", "Disconnected"],
    ["UNKNOWN", "Disconnected"],
    ["...", "Disconnected"],
    ["10.42.0.1", "10.42.0.1"],
  ])("address %j reads %s", (address, text) => expect(addressText(address)).toBe(text));

  it("recognises an access failure anywhere in the text", () => {
    expect(isAccessDenied("netsh: Access is denied.")).toBe(true);
    expect(isAccessDenied("failed (os error 5)")).toBe(true);
    expect(isAccessDenied("no such device")).toBe(false);
  });

  it.each([
    [-1, "--", ""],
    [0, "0%", "Critical"],
    [20, "20%", "Critical"],
    [21, "21%", "Low"],
    [51, "51%", "Good"],
  ])("battery %i shows %s %s", (percent, text, state) => {
    expect(batteryText(percent)).toBe(text);
    expect(batteryState(percent)).toBe(state);
  });

  it.each([
    [75, "three-quarters", "full"],
    [50, "half", "three-quarters"],
    [25, "quarter", "half"],
    [5, "empty", "quarter"],
    [76, "full", "full"],
  ])("battery %i is %s above and %s or more", (value, above, orMore) => {
    expect(levelAbove(value)).toBe(above);
    expect(levelOrMore(value)).toBe(orMore);
  });
});
