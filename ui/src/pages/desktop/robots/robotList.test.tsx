import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { toast } from "react-toastify";
import { installBridge, type Answer } from "@/test/fakeBridge";
import { renderInApp } from "@/test/render";
import { getPairedRobotConnections, setPairedRobotConnection } from "@/store/pairedRobots";

import { RobotListView } from "./RobotListView";
import { getRobotConnectionStatus, statusEntry, STATUS_POLL_MS } from "./connectionStatus";
import { chooseTemplate, discoveryStatusText, pairingFailureMessage, pausedPairingAddress, reachabilityOf, toRobotListItem } from "./robotList";
import { deferred } from "@/test/deferred";
import type { OwnedRobotWithRobot, PairedKioskRobot, RobotTemplate } from "@/lib/records";

const robot = (id: string, nickname: string | null, name?: string): OwnedRobotWithRobot => ({
  id,
  nickname,
  robot: name === undefined ? null : { id: `t-${id}`, name },
});

describe("robot list items", () => {
  const connections = {
    arm: { nickname: "arm", host: "10.0.0.5", port: 42112, token: "t", robotType: "kestrova", robotName: "K", pairedAt: 1 },
  };
  it.each([
    [robot("1", "@arm", "Kestrova"), { id: "1", name: "Kestrova", nickname: "@arm", normalizedNickname: "arm", host: "10.0.0.5" }],
    [robot("2", "arm", ""), { id: "2", name: "Robot", nickname: "@arm", normalizedNickname: "arm", host: "10.0.0.5" }],
    [robot("3", null), { id: "3", name: "Robot", nickname: "", normalizedNickname: "", host: "" }],
    [robot("4", "@@x", "A"), { id: "4", name: "A", nickname: "@@x", normalizedNickname: "@x", host: "" }],
  ])("%j becomes %j", (record, item) => {
    expect(toRobotListItem(record, connections)).toEqual(item);
  });
});

describe("reachability on a card", () => {
  const paired = { id: "1", name: "K", nickname: "@arm", normalizedNickname: "arm", host: "10.0.0.5" };
  it.each([
    [{ ...paired, host: "" }, undefined, undefined],
    [paired, undefined, { state: "checking", text: "Checking..." }],
    [paired, statusEntry(undefined, 1), { state: "unreachable", text: "Unreachable" }],
    [paired, statusEntry("stopped", 1), { state: "reachable", text: "Reachable · Robot is stopped" }],
    [paired, statusEntry("started", 1), { state: "reachable", text: "Reachable · Robot is started" }],
  ])("%j with %j shows %j", (item, entry, shown) => expect(reachabilityOf(item, entry)).toEqual(shown));
});

describe("template choice at pairing", () => {
  const reply = (robot_type: string, robot_name: string): PairedKioskRobot => ({
    token: "t",
    robot_type,
    robot_name,
    nickname: "n",
    service_port: 42112,
  });
  const templates: RobotTemplate[] = [
    { id: "a", name: "Alpha", robot_type: "alpha" },
    { id: "b", name: "Kestrova", robot_type: null },
    { id: "c", name: null, robot_type: "arm" },
  ];
  it.each([
    ["ARM", "whatever", "c"],
    ["none", "kestrova", "b"],
    ["none", "none", "a"],
    ["", "", "b"],
  ])("type %s, name %s picks %s", (type, name, id) => {
    expect(chooseTemplate(templates, reply(type, name))?.id).toBe(id);
  });
  it("picks none from an empty list", () => {
    expect(chooseTemplate([], reply("arm", "x"))).toBeUndefined();
  });
});

const PAUSED =
  "Pairing rejected by robot 10.211.0.1: Pairing is paused on the robot after wrong codes from the network; on its screen pick this desktop's address, 10.211.0.2, and enter the new code";

describe("pairing failure messages", () => {
  it.each([
    [PAUSED, "10.211.0.2"],
    ["Pairing rejected by robot 10.0.0.5: Invalid pairing code", null],
  ])("%j names this desktop's address %j", (text, address) => {
    expect(pausedPairingAddress(text)).toBe(address);
  });

  it.each([
    ["Pairing rejected by robot 10.0.0.5: Invalid pairing code", "Incorrect pin code.", true],
    ["INVALID CODE", "Incorrect pin code.", true],
    ["Missing pairing code", "Incorrect pin code.", true],
    // A kiosk's refusal of a peer that sent too many wrong codes is shown as it stands.
    [
      "Pairing rejected by robot 10.0.0.5: Pairing throttled after too many wrong codes from this address; try again in 42 s",
      "Pairing rejected by robot 10.0.0.5: Pairing throttled after too many wrong codes from this address; try again in 42 s",
      false,
    ],
    [PAUSED, PAUSED, false],
    ["  Failed to connect to robot service: Connection refused ", "Failed to connect to robot service: Connection refused", false],
    ["   ", "Failed to pair robot.", false],
  ])("%j shows %j", (text, message, wrongCode) => {
    expect(pairingFailureMessage(text)).toEqual({ message, wrongCode });
  });
});

describe("status entries and discovery text", () => {
  it.each([
    [" Started ", { connected: true, started: true, message: "Robot is started" }],
    ["stopped", { connected: true, started: false, message: "Robot is stopped" }],
    [undefined, { connected: false, started: false, message: "Disconnected" }],
  ])("reply %j", (reply, entry) => {
    expect(statusEntry(reply, 7)).toEqual({ ...entry, checkedAt: 7 });
  });
  it.each([
    [0, false, ""],
    [0, true, "No new robots found"],
    [2, true, "2 new robot(s) found"],
  ])("%i found after an attempt %s: %j", (count, once, text) => {
    expect(discoveryStatusText(count, once)).toBe(text);
  });
});

const KIOSK = { host: "10.211.0.1", robot_name: "Kestrova", nickname: "kestrova", robot_type: "kestrova", service_port: 42112 };
const TOKEN = "0123456789abcdef0123456789abcdef0123";

function kioskBridge(extra: Record<string, Answer> = {}) {
  const owned: OwnedRobotWithRobot[] = [];
  const bridge = installBridge({
    get_owned_robots: () => owned,
    discover_pairable_robots: () => [KIOSK],
    request_kiosk_pairing_modal: () => null,
    pair_with_kiosk_robot: ({ code }) => {
      if (code !== "123456") throw `Pairing rejected by robot ${KIOSK.host}: Invalid pairing code`;
      return { token: TOKEN, robot_name: "Kestrova", nickname: "kestrova", robot_type: "kestrova", service_port: 42112 };
    },
    get_all_robots: () => [{ id: "tpl", name: "Kestrova", robot_type: "KESTROVA" }],
    get_owned_robot_by_nickname: ({ nickname }) => owned.find((o) => o.nickname === nickname) ?? null,
    add_owned_robot: ({ request }) => {
      const { robot_id, nickname } = request as { robot_id: string; nickname: string };
      const added = { id: `o${owned.length + 1}`, nickname, robot: { id: robot_id, name: "Kestrova" } };
      owned.push(added);
      return added;
    },
    delete_owned_robot: ({ id }) => {
      owned.splice(owned.findIndex((o) => o.id === id), 1);
      return null;
    },
    read_remote_config: () => ({ remote_ip: "", remote_port: "22", username: "kestrova", password: "", left_arm_port: "a", right_arm_port: "b", keyboard: "keyboard", fps: 30 }),
    write_remote_config: () => null,
    get_kiosk_robot_status: () => " Started ",
    ...extra,
  });
  return { bridge, owned };
}

async function openDialog() {
  fireEvent.click(await screen.findByTestId("discover-button"));
  fireEvent.click(await screen.findByTestId("discovered-robot"));
  return screen.getByPlaceholderText("Enter 6-digit pairing code");
}

// Waits until the check passes while the fake clock stands still: turns of the real event loop
// let the answers and what they start run, and only what is due now of the fake timers runs.
async function withClockStill(check: () => void) {
  for (let turn = 0; ; turn++) {
    try {
      check();
      return;
    } catch (error) {
      if (turn >= 1000) throw error;
    }
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
      await new Promise((next) => setImmediate(next));
    });
  }
}

describe("robot list view", () => {
  beforeEach(() => {
    vi.spyOn(toast, "error");
    vi.spyOn(toast, "success");
    vi.spyOn(toast, "info");
  });
  afterEach(() => vi.useRealTimers());

  it("shows the empty box, and no status request without a paired robot", async () => {
    const { bridge } = kioskBridge();
    renderInApp(<RobotListView />);
    expect(await screen.findByTestId("robots-empty")).toHaveProperty(
      "textContent",
      "No robots yet. Discover and pair a nearby robot to get started.",
    );
    expect(bridge.callsOf("get_kiosk_robot_status")).toEqual([]);
  });

  // A kiosk that paused pairing names the address it sees this desktop at: the dialog shows it, so
  // that the user knows which one to pick on the kiosk's screen.
  it("shows this desktop's address when the kiosk has paused pairing", async () => {
    kioskBridge({
      pair_with_kiosk_robot: () => {
        throw PAUSED;
      },
    });
    renderInApp(<RobotListView />);
    const input = await openDialog();
    fireEvent.change(input, { target: { value: "123456" } });
    fireEvent.submit(input.closest("form")!);
    expect((await screen.findByTestId("pair-own-address")).textContent).toContain("This desktop's address: 10.211.0.2.");
    expect(screen.getByTestId("pair-error").textContent).toBe(PAUSED);
  });

  it("refuses a wrong code under the input, then pairs and registers the robot once", async () => {
    const { bridge, owned } = kioskBridge();
    renderInApp(<RobotListView />);
    const input = await openDialog();
    expect(bridge.callsOf("request_kiosk_pairing_modal")).toEqual([{ host: KIOSK.host }]);

    fireEvent.change(input, { target: { value: "000000" } });
    fireEvent.submit(input.closest("form")!);
    expect((await screen.findByTestId("pair-error")).textContent).toBe("Incorrect pin code.");
    expect(toast.error).toHaveBeenCalledWith("Incorrect pin code.", expect.anything());
    // Typing clears the shown error.
    fireEvent.change(input, { target: { value: " 123456 " } });
    expect(screen.queryByTestId("pair-error")).toBeNull();
    fireEvent.submit(input.closest("form")!);
    await waitFor(() => expect(screen.queryByTestId("pair-dialog")).toBeNull());

    expect(bridge.callsOf("pair_with_kiosk_robot").at(-1)).toEqual({ host: KIOSK.host, code: "123456", clientName: "Desktop App" });
    expect(bridge.callsOf("add_owned_robot")).toEqual([{ request: { robot_id: "tpl", nickname: "kestrova" } }]);
    expect(bridge.callsOf("upsert_robot_template")).toEqual([]);
    expect(getPairedRobotConnections().kestrova).toMatchObject({ host: KIOSK.host, port: 42112, token: TOKEN, robotType: "kestrova" });
    // The paired host goes into the robot's remote configuration once.
    expect(bridge.callsOf("write_remote_config")).toEqual([
      { nickname: "kestrova", config: expect.objectContaining({ remote_ip: KIOSK.host }) },
    ]);
    expect(toast.success).toHaveBeenCalledWith("Paired with Kestrova and added to your robots.", expect.anything());
    expect((await screen.findByTestId("robot-card-nickname")).textContent).toBe("@kestrova");
    // Pairing the first robot starts the status polling at once.
    await waitFor(() => expect(getRobotConnectionStatus().kestrova?.message).toBe("Robot is started"));
    expect(bridge.callsOf("get_kiosk_robot_status")[0]).toEqual({ host: KIOSK.host, port: 42112, token: TOKEN });

    // A second pairing of the same nickname adds no second owned robot.
    fireEvent.click(screen.getByTestId("discovered-robot"));
    fireEvent.change(screen.getByPlaceholderText("Enter 6-digit pairing code"), { target: { value: "123456" } });
    fireEvent.submit(screen.getByPlaceholderText("Enter 6-digit pairing code").closest("form")!);
    await waitFor(() => expect(screen.queryByTestId("pair-dialog")).toBeNull());
    expect(owned).toHaveLength(1);
  });

  it("creates a template only when there is none, and fails when none can be made", async () => {
    const { bridge } = kioskBridge({
      get_all_robots: () => [],
      upsert_robot_template: () => {
        throw "database is locked";
      },
    });
    renderInApp(<RobotListView />);
    const input = await openDialog();
    fireEvent.change(input, { target: { value: "123456" } });
    fireEvent.submit(input.closest("form")!);
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith("No robot template available locally.", expect.anything()));
    expect(bridge.callsOf("upsert_robot_template")).toEqual([{ robotType: "kestrova", robotName: "Kestrova" }]);
    expect(screen.getByTestId("pair-dialog")).toBeTruthy();
    expect(bridge.callsOf("add_owned_robot")).toEqual([]);
  });

  const tooLong = (bytes: number) =>
    `Nickname is too long: it takes ${bytes} bytes in UTF-8, and a robot's files are named after it, which allows at most 226`;
  const cannot = (why: string) => `Nickname cannot name the robot's files: ${why}`;
  // "\u6a5f" is one CJK character, three bytes in UTF-8.
  it.each([
    ["discovered with a nickname of 100 CJK characters", "\u6a5f".repeat(100), "kestrova", tooLong(300), 0],
    ["answering the pairing with a nickname of 227 bytes", "kestrova", "n".repeat(227), tooLong(227), 1],
    ["discovered as \"a/b\"", "a/b", "kestrova", cannot('it holds the separator "/"'), 0],
    ["answering the pairing as \"..\"", "kestrova", "..", cannot('"." and ".." name folders'), 1],
    ["answering the pairing as \".\"", "kestrova", ".", cannot('"." and ".." name folders'), 1],
    ["answering the pairing as \"../up\"", "kestrova", "../up", cannot('it holds the separator "/"'), 1],
    ["answering the pairing as \"x/..\"", "kestrova", "x/..", cannot('it holds the separator "/"'), 1],
    ["answering the pairing as \"con.txt\"", "kestrova", "con.txt", cannot('"con" is a device name on Windows'), 1],
    ["answering the pairing as \"COM\u00b9\"", "kestrova", "COM\u00b9", cannot('"COM\u00b9" is a device name on Windows'), 1],
    ["discovered as \"CONOUT$\"", "CONOUT$", "kestrova", cannot('"CONOUT$" is a device name on Windows'), 0],
  ])("refuses a kiosk %s, with the reason, and adds no robot", async (_what, discovered, replied, reason, pairings) => {
    const { bridge } = kioskBridge({
      discover_pairable_robots: () => [{ ...KIOSK, nickname: discovered }],
      pair_with_kiosk_robot: () => ({ token: TOKEN, robot_name: "Kestrova", nickname: replied, robot_type: "kestrova", service_port: 42112 }),
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    renderInApp(<RobotListView />);
    const input = await openDialog();
    fireEvent.change(input, { target: { value: "123456" } });
    fireEvent.submit(input.closest("form")!);
    await waitFor(() =>
      expect(toast.error).toHaveBeenCalledWith(reason, expect.anything()),
    );
    expect(bridge.callsOf("pair_with_kiosk_robot")).toHaveLength(pairings);
    expect(bridge.callsOf("add_owned_robot")).toEqual([]);
    expect(getPairedRobotConnections()[replied]).toBeUndefined();
    expect(screen.getByTestId("pair-dialog")).toBeTruthy();
  });

  // The core refuses a second robot whose nickname without its leading "@" is another robot's, since
  // both would share one run: the pairing shows the core's reason and keeps no connection for it.
  it("refuses a kiosk whose bare nickname is an owned robot's, with the core's reason", async () => {
    const shared = 'Nickname names the robot "kestrova" already: a robot\'s runs are kept under its nickname without a leading "@", and both robots would share one run';
    const { bridge, owned } = kioskBridge({
      discover_pairable_robots: () => [{ ...KIOSK, nickname: "@kestrova" }],
      pair_with_kiosk_robot: () => ({ token: TOKEN, robot_name: "Kestrova", nickname: "@kestrova", robot_type: "kestrova", service_port: 42112 }),
      add_owned_robot: () => {
        throw shared;
      },
    });
    owned.push({ id: "o1", nickname: "kestrova", robot: { id: "tpl", name: "Kestrova" } } as OwnedRobotWithRobot);
    vi.spyOn(console, "error").mockImplementation(() => {});
    renderInApp(<RobotListView />);
    const input = await openDialog();
    fireEvent.change(input, { target: { value: "123456" } });
    fireEvent.submit(input.closest("form")!);
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith(shared, expect.anything()));
    expect(bridge.callsOf("add_owned_robot")).toEqual([{ request: { robot_id: "tpl", nickname: "@kestrova" } }]);
    expect(getPairedRobotConnections()["@kestrova"]).toBeUndefined();
    expect(getPairedRobotConnections().kestrova).toBeUndefined();
    expect(bridge.callsOf("write_remote_config")).toEqual([]);
  });

  it("keeps the previous discovered list when a discovery fails", async () => {
    let fail = false;
    kioskBridge({
      discover_pairable_robots: () => {
        if (fail) throw "Failed to bind discovery client socket";
        return [KIOSK];
      },
    });
    renderInApp(<RobotListView />);
    fireEvent.click(await screen.findByTestId("discover-button"));
    expect((await screen.findByTestId("discover-status")).textContent).toBe("1 new robot(s) found");
    fail = true;
    fireEvent.click(screen.getByTestId("discover-button"));
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith("Failed to discover robots.", expect.anything()));
    expect(screen.getAllByTestId("discovered-robot")).toHaveLength(1);
  });

  it("unpairs: deletes the robot and forgets its connection", async () => {
    const { bridge, owned } = kioskBridge({ get_kiosk_robot_status: () => "stopped" });
    owned.push(robot("o1", "@kestrova", "Kestrova"), robot("o2", "lonely", "Other"));
    renderInApp(<RobotListView />);
    act(() => setPairedRobotConnection("kestrova", { nickname: "kestrova", host: "h", port: 1, token: "t", robotType: "k", robotName: "K", pairedAt: 1 }));
    await waitFor(() => expect(screen.getAllByTestId("robot-card")).toHaveLength(2));
    // The card of the paired robot shows its host.
    expect(screen.getAllByTestId("robot-card")[0].textContent).toContain("IP: h");
    fireEvent.click(screen.getAllByLabelText("Robot settings")[0]);
    fireEvent.click(screen.getByText("Unpair"));
    await waitFor(() => expect(screen.getAllByTestId("robot-card")).toHaveLength(1));
    expect(bridge.callsOf("delete_owned_robot")).toEqual([{ id: "o1" }]);
    expect(getPairedRobotConnections()).toEqual({});
    expect(toast.success).toHaveBeenCalledWith("Unpaired Kestrova.", expect.anything());
  });

  it("says on each paired robot's card whether it answered the last check", async () => {
    const up = deferred<string>();
    kioskBridge({
      get_owned_robots: () => [robot("1", "@up", "Kestrova"), robot("2", "down", "Kestrova"), robot("3", "solo", "Kestrova")],
      get_kiosk_robot_status: ({ host }) => {
        if (host === "down") throw "Failed to connect to robot service: Connection refused (os error 111)";
        return up.promise;
      },
    });
    renderInApp(<RobotListView />);
    act(() => {
      setPairedRobotConnection("up", { nickname: "up", host: "up", port: 1, token: "a", robotType: "k", robotName: "K", pairedAt: 1 });
      setPairedRobotConnection("down", { nickname: "down", host: "down", port: 1, token: "b", robotType: "k", robotName: "K", pairedAt: 1 });
    });
    const shown = () => screen.queryAllByTestId("robot-card-reachability").map((e) => e.textContent);
    await waitFor(() => expect(shown()).toEqual(["Checking...", "Checking..."]));
    await act(async () => up.resolve("started"));
    await waitFor(() => expect(shown()).toEqual(["Reachable · Robot is started", "Unreachable"]));
  });

  it("polls every paired kiosk 10 s after the end of each cycle, and marks a failure Disconnected", async () => {
    // The clock moves only when the case moves it.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const { bridge } = kioskBridge({
      get_kiosk_robot_status: ({ host }) => {
        if (host === "down") throw "Failed to connect to robot service: Connection refused";
        return "stopped";
      },
    });
    renderInApp(<RobotListView />);
    act(() => {
      setPairedRobotConnection("up", { nickname: "up", host: "up", port: 1, token: "a", robotType: "k", robotName: "K", pairedAt: 1 });
      setPairedRobotConnection("down", { nickname: "down", host: "down", port: 1, token: "b", robotType: "k", robotName: "K", pairedAt: 1 });
    });
    await withClockStill(() => expect(getRobotConnectionStatus().down?.message).toBe("Disconnected"));
    expect(getRobotConnectionStatus().up?.message).toBe("Robot is stopped");
    expect(bridge.callsOf("get_kiosk_robot_status")).toHaveLength(2);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(STATUS_POLL_MS - 100);
    });
    expect(bridge.callsOf("get_kiosk_robot_status")).toHaveLength(2);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(200);
    });
    expect(bridge.callsOf("get_kiosk_robot_status")).toHaveLength(4);
  });
});
