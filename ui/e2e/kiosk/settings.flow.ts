import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { eventually, Harness, type Session } from "../harness";
import { StandInDevice } from "./standIn";
import { clickText, holdToast, loadAnew, seeToast, textOf, waitForText, waitForTextOf } from "../pageActions";
import { openPage, tap, typeWithKeyboard } from "./page";

const value = (session: Session, css: string) => session.execute<string>("return document.querySelector(arguments[0]).value", css);
const disabled = (session: Session, css: string) => session.execute<boolean>("return document.querySelector(arguments[0]).disabled", css);
const restored = (session: Session) =>
  eventually("the store's restore", () =>
    session.execute<boolean>("return !!window.__QUORIN_TEST_STORE__ && !window.__QUORIN_TEST_STORE__.isRestoring()"),
  );
const buttonDisabled = (session: Session, text: string) =>
  session.execute<boolean>("return [...document.querySelectorAll('button')].find((b) => b.innerText.trim() === arguments[0]).disabled", text);

describe("kiosk settings page", () => {
  let device: StandInDevice;
  const harness = new Harness();
  beforeAll(async () => {
    device = new StandInDevice();
    writeFileSync(device.toolFile("nmcli.scan"), "Home:80:WPA2\nCafe:40:\nHome:30:WPA2\n");
    await harness.start(device.env());
  });
  afterAll(() => harness.stop());

  // The flows run as root, whose password the kiosk never changes: the page offers the
  // program's own account and the core refuses it before anything runs.
  it("offers the program's own account and refuses a short password and the root account", () =>
    harness.withProgram(["--kiosk"], async (session) => {
      await openPage(session, "/kiosk/settings/");
      await waitForTextOf(session, "[data-testid='pi-username']", "root");
      await clickText(session, "Set New Password");
      const generated = await value(session, "#new-password");
      expect(generated).toHaveLength(12);
      await waitForText(session, "⚠ Important:");

      await typeWithKeyboard(session, "#new-password", "abc1", generated.length);
      expect(await value(session, "#new-password")).toBe("abc1");
      await holdToast(session, "Failed to save password");
      await clickText(session, "Save Password");
      await seeToast(session, "Failed to save password: Password must be at least 8 characters");
      expect(existsSync(device.toolFile("chpasswd.stdin"))).toBe(false);

      await clickText(session, "Randomize");
      const chosen = await value(session, "#new-password");
      expect(chosen).toHaveLength(12);
      expect(chosen).not.toBe(generated);
      await holdToast(session, "Failed to save password");
      await clickText(session, "Save Password");
      await seeToast(session, "Failed to save password: Setting the password of a root account is not allowed");
      expect(existsSync(device.toolFile("chpasswd.stdin"))).toBe(false);
      expect(existsSync(join(harness.home, ".kestrova_ssh_password_changed"))).toBe(false);
    }));

  it("saves the access point, switches to it, and back to a Wi-Fi network chosen in the WiFi dialog", () =>
    harness.withProgram(["--kiosk"], async (session) => {
      await openPage(session, "/kiosk/settings/");
      await waitForText(session, "Robot will connect to an existing WiFi network");
      const password = await value(session, "#ap-password");
      expect(password.length).toBeGreaterThanOrEqual(12);

      await typeWithKeyboard(session, "#ap-ssid", "robotap", (await value(session, "#ap-ssid")).length);
      await holdToast(session, "Access point settings saved.");
      await clickText(session, "Save Access Point");
      await seeToast(session, "Access point settings saved. They take effect at the next switch to Access Point mode.");
      expect(device.toolCalls("sudo").filter((c) => c.includes("set_access_point.py"))).toEqual([]);

      await holdToast(session, "Access Point mode activated successfully");
      await tap(session, "[data-testid='ap-switch']");
      await seeToast(session, "Access Point mode activated successfully");
      await waitForText(session, "Robot will broadcast its own WiFi network");
      expect(device.toolCalls("sudo").filter((c) => c.includes("set_access_point.py"))).toEqual([
        `-n python /opt/quorin-studio/scripts/connection/local/set_access_point.py --ssid robotap --password ${password}`,
      ]);
      // No Wi-Fi network is known yet to switch back to.
      expect(await disabled(session, "[data-testid='ap-switch']")).toBe(true);

      await tap(session, "[title='WiFi Settings']");
      await waitForText(session, "2 networks found");
      await tap(session, "[data-ssid='Home']");
      await typeWithKeyboard(session, "#wifi-password", "Secret12");
      await clickText(session, "Connect");
      await eventually("the connection", () => device.toolCalls("nmcli").some((c) => c.startsWith("connection up id Home")));
      await tap(session, "[data-testid='wifi-modal'] [aria-label='Close']");

      await eventually("the switch to Wi-Fi mode", async () => !(await disabled(session, "[data-testid='ap-switch']")));
      await holdToast(session, "WiFi mode activated successfully");
      await tap(session, "[data-testid='ap-switch']");
      await seeToast(session, "WiFi mode activated successfully");
      expect(device.toolCalls("sudo").filter((c) => c.includes("set_wifi.py"))).toEqual([
        "-n python /opt/quorin-studio/scripts/connection/local/set_wifi.py --ssid Home",
      ]);
      expect(await textOf(session, "[data-testid='ap-switch']")).toBe("");
      expect(await buttonDisabled(session, "Save Access Point")).toBe(false);
    }));

  // A restart or a reload that lands on the settings page itself shows what was stored, and
  // leaves it stored, however quickly the page comes up.
  it("keeps the access point and the saved Wi-Fi names over direct loads of the page", () =>
    harness.withProgram(["--kiosk"], async (session) => {
      await openPage(session, "/kiosk/settings/");
      await restored(session);
      await session.waitFor("#ap-ssid");
      await typeWithKeyboard(session, "#ap-ssid", "robotap", (await value(session, "#ap-ssid")).length);
      const password = await value(session, "#ap-password");
      await session.execute("window.__QUORIN_TEST_STORE__.addSavedWiFiSSID('Home'); window.__QUORIN_TEST_STORE__.addSavedWiFiSSID('Cafe')");
      await eventually("the written snapshot", async () => {
        const stored = await session.execute<string | null>("return localStorage.getItem('REACT_QUERY_OFFLINE_CACHE')");
        return !!stored && stored.includes("robotap") && stored.includes("Cafe") && stored.includes('"password"');
      });

      for (let load = 1; load <= 3; load++) {
        await loadAnew(session, "window.location.reload()");
        await session.waitFor("#ap-ssid");
        expect(await value(session, "#ap-ssid")).toBe("robotap");
        expect(await value(session, "#ap-password")).toBe(password);
        expect(await session.execute("return window.__QUORIN_TEST_STORE__.getSavedWiFiSSIDs()")).toEqual(["Cafe", "Home"]);
      }
    }));
});
