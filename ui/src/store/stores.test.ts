import { beforeEach, describe, expect, it } from "vitest";
import { queryClient } from "./queryClient";
import { addSavedWiFiSSID, getSavedWiFiSSIDs, removeSavedWiFiSSID } from "./networkSettings";
import { getPairedRobotConnections, removePairedRobotConnection, setPairedRobotConnection, type PairedRobotConnection } from "./pairedRobots";
import { useModalContext } from "./modal";
import { AreKeysEqual } from "./keys";

const connection = (nickname: string): PairedRobotConnection => ({
  nickname, host: "192.0.2.1", port: 42112, token: "t", robotType: "kestrova", robotName: nickname, pairedAt: 1,
});

beforeEach(() => queryClient.clear());

describe("stores", () => {
  it.each([
    [["a", "b"], "b", ["b", "a"]],
    [["a", "b"], "c", ["c", "a", "b"]],
    [[], "a", ["a"]],
  ])("adding to the SSIDs %j the SSID %s gives %j", (start, ssid, expected) => {
    for (const s of [...start].reverse()) addSavedWiFiSSID(s);
    addSavedWiFiSSID(ssid);
    expect(getSavedWiFiSSIDs()).toEqual(expected);
  });

  it("removing an absent SSID changes nothing", () => {
    addSavedWiFiSSID("a");
    removeSavedWiFiSSID("zzz");
    removeSavedWiFiSSID("a");
    expect(getSavedWiFiSSIDs()).toEqual([]);
  });

  it("removing a paired robot that is not there keeps the others", () => {
    setPairedRobotConnection("k1", connection("k1"));
    setPairedRobotConnection("k2", connection("k2"));
    removePairedRobotConnection("nope");
    removePairedRobotConnection("k1");
    expect(Object.keys(getPairedRobotConnections())).toEqual(["k2"]);
  });

  it("a dialog never opened is closed; open and close store its data", () => {
    const modal = useModalContext();
    expect(modal.getModalData("kiosk-pairing-code")).toBeNull();
    modal.openModal("kiosk-pairing-code", { source: "desktop_pairing" });
    expect(modal.getModalData("kiosk-pairing-code")).toEqual({ source: "desktop_pairing" });
    modal.closeModal("kiosk-pairing-code");
    expect(modal.getModalData("kiosk-pairing-code")).toBeNull();
  });

  it.each([
    [["a", 1], ["a", 1], true],
    [["a"], ["a", "b"], false],
    [["a", "1"], ["a", 1], false],
    [null, ["a"], false],
  ])("AreKeysEqual(%j, %j) is %s", (a, b, expected) => {
    expect(AreKeysEqual(a, b)).toBe(expected);
  });
});
