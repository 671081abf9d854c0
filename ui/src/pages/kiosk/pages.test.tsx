import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ToastContainer } from "react-toastify";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { installBridge, type Answer } from "@/test/fakeBridge";
import { renderInApp } from "@/test/render";
import { RobotStatusProvider } from "@/shell/RobotStatusProvider";
import { queryClient } from "@/store/queryClient";
import { ACCESS_POINT_ENABLED_KEY } from "@/store/keys";
import { KioskTopBar } from "@/chrome/kiosk/KioskTopBar";
import { KioskSettingsPage } from "./settings/KioskSettingsPage";
import { KioskSetupPage } from "./setup/KioskSetupPage";
import { KioskSectionLayout } from "@/chrome/KioskSectionLayout";

const INFO = { ip_address: "10.0.0.7", temperature: "41.0°C", battery_data: { voltage: 0, percent: -1, charging: false } };

describe("kiosk top bar", () => {
  it.each([
    [{ updateAvailable: true, appUpdateAvailable: true, lerobotUpdateAvailable: false }, true],
    [{ updateAvailable: false, appUpdateAvailable: false, lerobotUpdateAvailable: false }, false],
  ])("shows Update for %j: %s, and no battery reading as --", async (status, shown) => {
    const bridge = installBridge({ get_system_info: () => INFO, kiosk_update_check: () => status });
    renderInApp(
      <RobotStatusProvider>
        <KioskTopBar />
      </RobotStatusProvider>,
      { kiosk: true },
    );
    await waitFor(() => expect(screen.getByTestId("wifi-address").textContent).toBe("10.0.0.7"));
    await waitFor(() => expect(bridge.callsOf("kiosk_update_check").length).toBe(1));
    expect(screen.getByTestId("battery-button").textContent).toBe("--");
    await waitFor(() => expect(screen.queryByText("Update") !== null).toBe(shown));
  });

  it("falls back to unknown credentials and shows the service port in the status dialog", async () => {
    installBridge({ get_system_info: () => INFO, kiosk_update_check: () => ({ updateAvailable: false }), get_kiosk_pairing_info: () => ({ service_port: 42112 }) });
    renderInApp(
      <RobotStatusProvider>
        <KioskTopBar />
      </RobotStatusProvider>,
      { kiosk: true },
    );
    fireEvent.click(screen.getByTitle("Show Connection Details"));
    await waitFor(() => expect(screen.getAllByText("unknown")).toHaveLength(2));
    fireEvent.click(screen.getByLabelText("Close"));
    fireEvent.click(screen.getByTitle("View Robot Status"));
    await waitFor(() => expect(screen.getByText("TCP 42112")).toBeTruthy());
    expect(screen.getByText("UDP 42111")).toBeTruthy();
    expect(screen.getByText("Inactive")).toBeTruthy();
  });
});

describe("kiosk settings page", () => {
  function renderSettings(handlers: Record<string, (args: Record<string, unknown>) => unknown>) {
    const bridge = installBridge({
      get_system_info: () => INFO,
      read_remote_config: () => ({}),
      is_access_point_active: () => true,
      set_access_point: () => "10.42.0.1",
      ...handlers,
    });
    renderInApp(
      <>
        <KioskSettingsPage />
        <ToastContainer />
      </>,
      { kiosk: true },
    );
    return bridge;
  }

  it("keeps Save Password disabled while the account is unknown", async () => {
    renderSettings({ get_pi_username: () => "unknown" });
    await waitFor(() => expect(screen.getByTestId("pi-username").textContent).toBe("unknown"));
    fireEvent.click(screen.getByText("Set New Password"));
    expect((screen.getByText("Save Password").closest("button") as HTMLButtonElement).disabled).toBe(true);
  });

  const ok: Answer = () => null;
  const fails =
    (text: string): Answer =>
    () => {
      throw text;
    };
  it.each([
    ["a new password", "correct-horse-9", ok, ok, "Password updated successfully! Make sure you wrote it down.", ["set_pi_password", "set_ssh_password_changed_status"], false],
    ["a refused change", "correct-horse-9", fails("chpasswd: account is locked"), ok, "Failed to save password: chpasswd: account is locked", ["set_pi_password"], true],
    ["a status that cannot be noted", "correct-horse-9", ok, fails("database is locked"), "Failed to save password: database is locked", ["set_pi_password", "set_ssh_password_changed_status"], true],
    ["a password under 8 characters", "short12", ok, ok, "Failed to save password: Password must be at least 8 characters", [], true],
  ] as [string, string, Answer, Answer, string, string[], boolean][])("saving %s", async (_, password, change, note, text, calls, open) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = renderSettings({ get_pi_username: () => "kiosk", set_pi_password: change, set_ssh_password_changed_status: note });
    await waitFor(() => expect(screen.getByTestId("pi-username").textContent).toBe("kiosk"));
    fireEvent.click(screen.getByText("Set New Password"));
    fireEvent.change(document.getElementById("new-password")!, { target: { value: password } });
    const save = screen.getByText("Save Password").closest("button") as HTMLButtonElement;
    await waitFor(() => expect(save.disabled).toBe(false));
    fireEvent.click(save);
    expect(await screen.findByText(text)).toBeTruthy();
    expect(bridge.calls.map((c) => c.cmd).filter((cmd) => cmd === "set_pi_password" || cmd === "set_ssh_password_changed_status")).toEqual(calls);
    if (calls.length > 0) expect(bridge.callsOf("set_pi_password")).toEqual([{ username: "kiosk", password }]);
    if (calls.length > 1) expect(bridge.callsOf("set_ssh_password_changed_status")).toEqual([{ changed: true }]);
    await waitFor(() => expect(screen.queryByText("Saving...")).toBeNull());
    expect(document.getElementById("new-password") !== null).toBe(open);
    expect(screen.queryByText('Click "Set New Password" to generate or enter a new password for SSH access.') !== null).toBe(!open);
  });

  it("applies the access point's values at once while it is on", async () => {
    const bridge = renderSettings({ get_pi_username: () => "kiosk" });
    await waitFor(() => expect(queryClient.getQueryData(ACCESS_POINT_ENABLED_KEY)).toBe(true));
    await waitFor(() => expect(screen.getByText("Robot will broadcast its own WiFi network")).toBeTruthy());
    fireEvent.change(screen.getByLabelText("Access Point SSID"), { target: { value: "bench" } });
    fireEvent.click(screen.getByText("Save Access Point"));
    await waitFor(() => expect(bridge.callsOf("set_access_point")).toHaveLength(1));
    expect(bridge.callsOf("set_access_point")[0].ssid).toBe("bench");
    // No Wi-Fi network is known to switch to.
    expect((screen.getByTestId("ap-switch") as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("kiosk setup page", () => {
  it("starts no run before its progress events are listened to", async () => {
    const bridge = installBridge({ kiosk_setup_repair: () => null });
    const registrations = bridge.holdRegistrations();
    renderInApp(<KioskSetupPage />, { kiosk: true });
    const repair = screen.getByText("Repair lerobot") as HTMLButtonElement;
    expect(repair.disabled).toBe(true);
    fireEvent.click(repair);
    expect(bridge.callsOf("kiosk_setup_repair")).toEqual([]);
    act(() => registrations.release());
    await waitFor(() => expect(repair.disabled).toBe(false));
    fireEvent.click(repair);
    expect(bridge.callsOf("kiosk_setup_repair")).toEqual([{}]);
  });

  it("stays busy after an error event until the command settles", async () => {
    let reject: (reason: unknown) => void = () => {};
    const bridge = installBridge({ kiosk_setup_update: () => new Promise((_, no) => (reject = no)) });
    renderInApp(<KioskSetupPage />, { kiosk: true });
    await waitFor(() => expect((screen.getByText("Update kiosk") as HTMLButtonElement).disabled).toBe(false));
    expect(bridge.listenerCount("kiosk:setup-progress")).toBe(1);
    fireEvent.click(screen.getByText("Update kiosk"));
    act(() => bridge.emit("kiosk:setup-progress", { step: "fetch", status: "error", message: "fetch failed" }));
    expect(screen.getByTestId("setup-error").textContent).toBe("fetch failed");
    expect((screen.getByText("Updating...") as HTMLButtonElement).disabled).toBe(true);
    await act(async () => reject("fetch failed"));
    await waitFor(() => expect((screen.getByText("Update kiosk") as HTMLButtonElement).disabled).toBe(false));
    expect(screen.getByTestId("setup-log").textContent).toContain("Kiosk setup failed.");
  });
});

// The clock stands still, so that the time left of a code reads the same however long the
// rendering takes.
describe("kiosk frame", () => {
  beforeEach(() => void vi.useFakeTimers({ toFake: ["Date"] }));
  afterEach(() => void vi.useRealTimers());
  function renderFrame(path: string, handlers: Record<string, Answer> = {}) {
    const bridge = installBridge({
      get_system_info: () => INFO,
      kiosk_update_check: () => ({ updateAvailable: false }),
      get_kiosk_pairing_info: () => ({ code: "482913", expires_at_ms: Date.now() + 65_500 }),
      get_kiosk_pairing_paused: () => ({ paused: false, desktop: null, asking: [] }),
      write_frontend_log: () => null,
      ...handlers,
    });
    window.history.replaceState(null, "", path);
    renderInApp(
      <RobotStatusProvider>
        <KioskSectionLayout>page</KioskSectionLayout>
      </RobotStatusProvider>,
      { kiosk: true },
    );
    return bridge;
  }
  const code = () => screen.getByTestId("pairing-code").textContent;

  it.each([
    ["/kiosk/setup/", false],
    ["/kiosk/robot/", true],
  ])("on %s shows the side bar: %s, and opens the pairing dialog on a desktop's request", async (path, sideBar) => {
    const bridge = renderFrame(path);
    await waitFor(() => expect(bridge.listenerCount("kiosk-pairing-open")).toBe(1));
    expect(document.querySelector("nav") !== null).toBe(sideBar);
    expect(document.querySelector(".kiosk-mode")).not.toBeNull();
    act(() => bridge.emit("kiosk-pairing-open", { source: "desktop_pairing" }));
    await waitFor(() => expect(code()).toBe("482913"));
    expect(screen.getByTestId("pairing-expiry").textContent).toBe("Expires in 1:05");
    act(() => bridge.emit("kiosk-pairing-close", { source: "desktop_pairing" }));
    await waitFor(() => expect(screen.queryByTestId("pairing-modal")).toBeNull());
  });

  // The periodic read comes only every 30 s: a new code reaches the screen through the core's
  // event, and a code whose time is up is read again at once.
  it("shows a new code as soon as the core replaces it", async () => {
    const codes = [{ code: "111111", expires_at_ms: Date.now() - 1 }, { code: "222222", expires_at_ms: Date.now() + 600_000 }];
    let reads = 0;
    const bridge = renderFrame("/kiosk/robot/", { get_kiosk_pairing_info: () => codes[Math.min(reads++, codes.length - 1)] });
    await waitFor(() => expect(bridge.listenerCount("kiosk-pairing-code-changed")).toBe(1));
    act(() => bridge.emit("kiosk-pairing-open", { source: "desktop_pairing" }));
    await waitFor(() => expect(code()).toBe("222222"));
    expect(reads).toBe(2);

    codes.push({ code: "333333", expires_at_ms: Date.now() + 600_000 });
    act(() => bridge.emit("kiosk-pairing-code-changed", {}));
    await waitFor(() => expect(code()).toBe("333333"));
    expect(screen.getByTestId("pairing-expiry").textContent).toBe("Expires in 10:00");
  });

  // Pairing paused after wrong codes: the dialog opens by itself, says so without a code and lists
  // the addresses that asked; the user picks one, or types one on the keypad, and the fresh code
  // that the core made is shown with the desktop it is for; a failed pick leaves it paused.
  it.each([
    ["opens by itself", false],
    ["was open", true],
  ])("says pairing is paused when it %s and shows the fresh code after a pick", async (_how, open) => {
    let pause = { paused: false, desktop: null as string | null, asking: [] as string[] };
    let resumes = 0;
    const bridge = renderFrame("/kiosk/robot/", {
      get_kiosk_pairing_paused: () => pause,
      kiosk_resume_pairing: (args) => {
        if (++resumes === 1) throw "Failed to lock pairing state";
        pause = { paused: true, desktop: (args as { address: string }).address, asking: [] };
        return { code: "909090", expires_at_ms: Date.now() + 600_000 };
      },
    });
    await waitFor(() => expect(bridge.listenerCount("kiosk-pairing-paused")).toBe(1));
    if (open) {
      act(() => bridge.emit("kiosk-pairing-open", { source: "desktop_pairing" }));
      await waitFor(() => expect(code()).toBe("482913"));
    }
    pause = { paused: true, desktop: null, asking: ["10.0.0.9", "192.168.1.20"] };
    act(() => bridge.emit("kiosk-pairing-paused", {}));
    await waitFor(() => expect(screen.getByTestId("pairing-paused").textContent).toContain("Wrong pairing codes came from the network"));
    expect(screen.queryByTestId("pairing-code")).toBeNull();
    expect(screen.getAllByTestId("pairing-asking").map((button) => button.textContent)).toEqual(["10.0.0.9", "192.168.1.20"]);
    expect((screen.getByTestId("pairing-resume") as HTMLButtonElement).disabled).toBe(true);

    fireEvent.click(screen.getAllByTestId("pairing-asking")[1]);
    fireEvent.click(screen.getByTestId("pairing-resume"));
    await waitFor(() => expect(bridge.callsOf("kiosk_resume_pairing")).toEqual([{ address: "192.168.1.20" }]));
    await waitFor(() => expect((screen.getByTestId("pairing-resume") as HTMLButtonElement).disabled).toBe(false));
    expect(screen.getByTestId("pairing-paused")).toBeTruthy();

    // An address pushed out of the list is typed on the keypad.
    fireEvent.change(screen.getByTestId("pairing-address"), { target: { value: "" } });
    for (const key of ["1", "0", ".", "0", ".", "0", ".", "7", "7"]) fireEvent.click(screen.getByTestId(`pairing-key-${key}`));
    fireEvent.click(screen.getByTestId("pairing-key-delete"));
    fireEvent.click(screen.getByTestId("pairing-resume"));
    await waitFor(() => expect(code()).toBe("909090"));
    expect(bridge.callsOf("kiosk_resume_pairing")[1]).toEqual({ address: "10.0.0.7" });
    expect(screen.getByTestId("pairing-expiry").textContent).toBe("Expires in 10:00");
    expect(screen.getByTestId("pairing-picked").textContent).toBe("Only the desktop at 10.0.0.7 can pair now");
    expect(screen.queryByTestId("pairing-paused")).toBeNull();
  });

  // A kiosk that starts paused shows the pick at once, with no event to wait for; one that cannot
  // keep its limits on guessing says why.
  it.each([
    ["kept from before", null, "Wrong pairing codes came from the network"],
    [
      "not kept",
      "The kiosk cannot keep its limits on guessing: Read-only file system",
      "The kiosk cannot keep its limits on guessing: Read-only file system. Until it can",
    ],
  ])("shows the pick at once when it starts paused with its limits %s", async (_how, reason, shown) => {
    renderFrame("/kiosk/robot/", {
      get_kiosk_pairing_paused: () => ({ paused: true, desktop: null, asking: ["10.0.0.9"], reason }),
    });
    await waitFor(() => expect(screen.getByTestId("pairing-paused").textContent).toContain(shown));
    expect(screen.getAllByTestId("pairing-asking").map((button) => button.textContent)).toEqual(["10.0.0.9"]);
    expect(screen.queryByTestId("pairing-code")).toBeNull();
  });

  // A mistyped address, or one tapped in error, that never sends a code would keep pairing paused
  // for good, also across restarts: the screen lets the user pick again while a desktop is picked.
  it("lets the user pick another desktop while one is picked", async () => {
    let pause = { paused: true, desktop: "10.0.0.77" as string | null, asking: ["10.0.0.7"] };
    const bridge = renderFrame("/kiosk/robot/", {
      get_kiosk_pairing_info: () => ({ code: "121212", expires_at_ms: Date.now() + 600_000 }),
      get_kiosk_pairing_paused: () => pause,
      kiosk_resume_pairing: (args) => {
        pause = { paused: true, desktop: (args as { address: string }).address, asking: [] };
        return { code: "343434", expires_at_ms: Date.now() + 600_000 };
      },
    });
    act(() => bridge.emit("kiosk-pairing-open", { source: "desktop_pairing" }));
    await waitFor(() => expect(code()).toBe("121212"));
    expect(screen.getByTestId("pairing-picked").textContent).toBe("Only the desktop at 10.0.0.77 can pair now");

    fireEvent.click(screen.getByTestId("pairing-repick"));
    expect(screen.queryByTestId("pairing-code")).toBeNull();
    fireEvent.click(screen.getByTestId("pairing-asking"));
    fireEvent.click(screen.getByTestId("pairing-resume"));
    await waitFor(() => expect(code()).toBe("343434"));
    expect(bridge.callsOf("kiosk_resume_pairing")).toEqual([{ address: "10.0.0.7" }]);
    expect(screen.getByTestId("pairing-picked").textContent).toBe("Only the desktop at 10.0.0.7 can pair now");
  });

  it("stays as it is on further requests and tells the core when the user closes it", async () => {
    const bridge = renderFrame("/kiosk/robot/", { kiosk_pairing_dialog_closed: () => null });
    await waitFor(() => expect(bridge.listenerCount("kiosk-pairing-open")).toBe(1));
    act(() => bridge.emit("kiosk-pairing-open", { source: "desktop_pairing" }));
    await waitFor(() => expect(code()).toBe("482913"));
    act(() => bridge.emit("kiosk-pairing-open", { source: "desktop_pairing" }));
    act(() => bridge.emit("kiosk-pairing-open", { source: "desktop_pairing" }));
    expect(code()).toBe("482913");
    expect(bridge.callsOf("get_kiosk_pairing_info")).toHaveLength(1);
    expect(bridge.callsOf("kiosk_pairing_dialog_closed")).toHaveLength(0);

    fireEvent.click(screen.getByLabelText("Close"));
    await waitFor(() => expect(screen.queryByTestId("pairing-modal")).toBeNull());
    expect(bridge.callsOf("kiosk_pairing_dialog_closed")).toEqual([{}]);
    // Closed because a desktop paired: nothing to tell.
    act(() => bridge.emit("kiosk-pairing-open", { source: "desktop_pairing" }));
    await waitFor(() => expect(code()).toBe("482913"));
    act(() => bridge.emit("kiosk-pairing-close", { source: "desktop_pairing" }));
    await waitFor(() => expect(screen.queryByTestId("pairing-modal")).toBeNull());
    expect(bridge.callsOf("kiosk_pairing_dialog_closed")).toHaveLength(1);
  });
});

// A full load of the settings page itself, as a restart or a reload gives it: the stored
// access point and Wi-Fi names are shown and kept, however late the restore of the stored
// snapshot (here held until the page could have been shown) finishes.
describe("kiosk settings page on a direct load", () => {
  it("shows and keeps the stored access point and Wi-Fi names", async () => {
    const snapshotEntry = (key: string[], data: unknown) => ({
      queryKey: key,
      queryHash: JSON.stringify(key),
      state: { data, dataUpdateCount: 1, dataUpdatedAt: Date.now() - 60_000, error: null, errorUpdateCount: 0, errorUpdatedAt: 0,
        fetchFailureCount: 0, fetchFailureReason: null, fetchMeta: null, isInvalidated: false, status: "success", fetchStatus: "idle" },
    });
    window.localStorage.setItem(
      "REACT_QUERY_OFFLINE_CACHE",
      JSON.stringify({
        buster: "",
        timestamp: Date.now() - 60_000,
        clientState: {
          mutations: [],
          queries: [
            snapshotEntry(["access-point", "ssid"], "robotap"),
            snapshotEntry(["access-point", "password"], { $protected: "sealed:ap-secret-71" }),
            snapshotEntry(["wifi", "saved-ssids"], ["Home", "Cafe"]),
          ],
        },
      }),
    );
    let release: () => void = () => {};
    const unprotected = new Promise<string>((resolve) => {
      release = () => resolve("ap-secret-71");
    });
    const bridge = installBridge({
      get_app_mode: () => true,
      unprotect_secret: () => unprotected,
      protect_secret: ({ plain }) => `sealed:${String(plain)}`,
      get_system_info: () => INFO,
      kiosk_update_check: () => ({ updateAvailable: false }),
      write_frontend_log: () => null,
      get_pi_username: () => "kiosk",
      read_remote_config: () => ({}),
      is_access_point_active: () => false,
    });
    queryClient.clear();
    window.history.replaceState(null, "", "/kiosk/settings/");
    await import("./SettingsPage");
    const { App } = await import("@/app/App");
    render(<App />);
    await waitFor(() => expect(bridge.callsOf("unprotect_secret")).toHaveLength(1));
    // Time for the page to mount, as it did before the restore had finished.
    for (let i = 0; i < 5; i++) await act(async () => {});
    release();

    await waitFor(() => expect((document.getElementById("ap-ssid") as HTMLInputElement | null)?.value).toBe("robotap"));
    expect((document.getElementById("ap-password") as HTMLInputElement).value).toBe("ap-secret-71");
    expect(queryClient.getQueryData(["wifi", "saved-ssids"])).toEqual(["Home", "Cafe"]);
    expect(queryClient.getQueryData(["access-point", "ssid"])).toBe("robotap");
    expect(queryClient.getQueryData(["access-point", "password"])).toBe("ap-secret-71");
  });
});
