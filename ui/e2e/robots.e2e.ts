import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { eventually, Harness, programPath } from "./harness";
import { IpcProcess, NetnsPair } from "./netns";
import { advanceClock, clickText, holdToast, openRoute, seeToast, texts, typeInto, waitForTextIn } from "./pageActions";
import { START_HOLD_MS } from "../src/components/RunControl";
import { addCachedModels, addOwnedRobot, findFile, installDesktopExtras, installStandInTeleop, waitForToggle } from "./robotActions";

const ipcPath = resolve(dirname(programPath), "../ipc/quorin-ipc");

describe("robot list", () => {
  const harness = new Harness();
  beforeAll(() => harness.start());
  afterAll(() => harness.stop());

  it("lists an added robot and unpairs it from its card", () =>
    harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      await addOwnedRobot(session, "@e2e-arm");
      await openRoute(session, "/desktop/robot/");
      expect(await waitForTextIn(session, "[data-testid='robot-card-nickname']", "@e2e-arm")).toEqual(["@e2e-arm"]);
      expect(await texts(session, "[data-testid='robot-card-name']")).toEqual(["Kestrova"]);

      await session.click(await session.find("button[aria-label='Robot settings']"));
      await clickText(session, "Unpair");
      await session.waitFor("[data-testid='robots-empty']");
      const left = await session.invoke("get_owned_robots");
      expect(left.ok).toEqual([]);
    }));

  // The window's own calls to the core: a nickname that cannot name the robot's files, here or
  // on Windows, is refused with the reason, and the robot page still shows no robot.
  it("refuses nicknames that cannot be file names, with the reason, and adds no robot", () =>
    harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      const template = await session.invoke("upsert_robot_template", { robotType: "kestrova", robotName: "Kestrova" });
      const robotId = (template.ok as { id: string }).id;
      const cannot = (why: string) => `Nickname cannot name the robot's files: ${why}`;
      const cases: [string, string][] = [
        ["a/b", cannot('it holds the separator "/"')],
        ["..", cannot('"." and ".." name folders')],
        ["../up", cannot('it holds the separator "/"')],
        ["x/..", cannot('it holds the separator "/"')],
        [".", cannot('"." and ".." name folders')],
        ["con.txt", cannot('"con" is a device name on Windows')],
        ["LPT1", cannot('"LPT1" is a device name on Windows')],
        ["arm.", cannot("it ends with a dot or a space, which Windows drops from file names")],
      ];
      for (const [nickname, reason] of cases) {
        const refused = await session.invoke("add_owned_robot", { request: { robot_id: robotId, nickname } });
        expect(refused.err, nickname).toBe(reason);
      }
      expect((await session.invoke("get_owned_robots")).ok).toEqual([]);
      await openRoute(session, "/desktop/robot/");
      await session.waitFor("[data-testid='robots-empty']");
    }));
});

describe("pairing with a kiosk on the network", () => {
  const harness = new Harness();
  let net: NetnsPair;
  let kiosk: IpcProcess;
  const kioskHome = mkdtempSync(join(tmpdir(), "quorin-e2e-kiosk-"));
  let scriptDir = "";

  beforeAll(async () => {
    net = new NetnsPair();
    // Other tests on this machine run stand-in robot hosts as this user: the kiosk runs in a
    // process namespace of its own, where the only hosts it can find are its own.
    kiosk = new IpcProcess(["ip", "netns", "exec", net.kiosk, "unshare", "--pid", "--fork", "--kill-child", "--mount-proc", ipcPath, "--kiosk"], {
      ...process.env,
      HOME: join(kioskHome, "home"),
      XDG_DATA_HOME: join(kioskHome, "data"),
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(kioskHome, "no-bus")}`,
    });
    expect(await kiosk.call("get_app_mode")).toEqual({ ok: true });
    await harness.start({}, { netns: net.desktop });
    scriptDir = installStandInTeleop(harness);
  });
  afterAll(async () => {
    await harness.stop();
    await kiosk?.finish();
    net?.remove();
    rmSync(kioskHome, { recursive: true, force: true });
  });

  const kioskCode = async () => ((await kiosk.call("get_kiosk_pairing_info")).ok as { code: string }).code;

  it("discovers the kiosk, refuses a wrong code, pairs with the right one, keeps its host and teleoperates it", () =>
    harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      await openRoute(session, "/desktop/robot/");
      await session.waitFor("[data-testid='robots-empty']");
      await session.click(await session.find("[data-testid='discover-button']"));
      const found = await waitForTextIn(session, "[data-testid='discovered-robot']", `IP: ${net.kioskIp}`);
      expect(found).toEqual([`KestrovaIP: ${net.kioskIp}@kestrova`]);
      expect(await texts(session, "[data-testid='discover-status']")).toEqual(["1 new robot(s) found"]);

      await session.click(await session.find("[data-testid='discovered-robot']"));
      await session.waitFor("[data-testid='pair-dialog']");
      // The kiosk was asked to show its code.
      await eventually("the kiosk's pairing dialog", () => kiosk.events.some((e) => e.event.startsWith("kiosk-pairing")));
      const code = await kioskCode();
      const wrong = code === "000000" ? "111111" : "000000";
      await typeInto(session, "[data-testid='pair-dialog'] input", wrong);
      await clickText(session, "Pair");
      expect(await waitForTextIn(session, "[data-testid='pair-error']", "Incorrect pin code.")).toEqual(["Incorrect pin code."]);

      await typeInto(session, "[data-testid='pair-dialog'] input", await kioskCode());
      await clickText(session, "Pair");
      await waitForTextIn(session, "[data-testid='robot-card-nickname']", "@kestrova");
      expect(await session.execute("return document.querySelector(\"[data-testid='pair-dialog']\") === null")).toBe(true);
      expect(await texts(session, "[data-testid='robot-card-name']")).toEqual(["Kestrova"]);
      expect(await texts(session, "[data-testid='robot-card']")).toEqual([expect.stringContaining(`IP: ${net.kioskIp}`)]);
      // The card says whether the kiosk answers the page's checks.
      await waitForTextIn(session, "[data-testid='robot-card-reachability']", "Reachable · Robot is stopped");

      const connections = await session.execute<Record<string, { host: string; port: number; token: string }>>(
        "return window.__QUORIN_TEST_STORE__.getPairedRobotConnections()",
      );
      expect(connections.kestrova).toMatchObject({ host: net.kioskIp, port: 42112 });
      expect(connections.kestrova.token).toHaveLength(36);
      // The token works with the kiosk.
      expect(await session.invoke("get_kiosk_robot_status", { host: net.kioskIp, token: connections.kestrova.token })).toEqual({
        ok: "stopped",
      });
      // The kiosk's host went into the robot's remote configuration at pairing.
      const config = await session.invoke("read_remote_config", { nickname: "kestrova" });
      expect((config.ok as { remote_ip: string }).remote_ip).toBe(net.kioskIp);

      // The paired robot's calibration lives on the robot: the desktop's answer holds no motor,
      // and the robot can be teleoperated all the same.
      expect((await session.invoke("read_calibration", { robotType: "kestrova", nickname: "kestrova" })).ok).toEqual([{}, true]);
      await clickText(session, "Manage Robot");
      await clickText(session, "Teleoperate", "[data-tab]");
      await waitForToggle(session, "Start Control");
      expect(await texts(session, "#teleop-control-tooltip")).toEqual([]);
      await holdToast(session, "Remote Teleop started");
      await advanceClock(session, START_HOLD_MS + 1);
      await clickText(session, "Start Control");
      await waitForToggle(session, "Stop Control");
      // The first lines of the start are there: the core's own, then the child's first.
      const lines = await waitForTextIn(session, "[data-testid='robot-logs-lines'] div", "[kestrova] step ");
      expect(lines[0].startsWith(`[kestrova] Starting remote teleop: nickname=kestrova, remote_ip=${net.kioskIp},`)).toBe(true);
      expect(lines).toContain("[kestrova] teleop ready");
      expect(readFileSync(join(scriptDir, "args.txt"), "utf8")).toContain(`--id=kestrova --remote_ip=${net.kioskIp}`);
      await seeToast(session, "Remote Teleop started: Teleop script started successfully for nickname: kestrova");
      await advanceClock(session, START_HOLD_MS + 1);
      await clickText(session, "Stop Control");
      await waitForToggle(session, "Start Control");
      expect(await texts(session, "[data-testid='robot-logs-ended']")).toEqual(["Last run: stopped"]);
    }));
});

describe("robot detail, configuration and teleoperation", () => {
  const harness = new Harness();
  let scriptDir = "";
  beforeAll(async () => {
    await harness.start();
    scriptDir = installStandInTeleop(harness);
  });
  afterAll(() => harness.stop());

  it("opens the robot, saves its remote config, teleoperates it with live logs, stops, and sees it end by itself", () =>
    harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      const id = await addOwnedRobot(session, "@e2e-arm");
      const calibration = { shoulder_pan: { id: 1, drive_mode: 0, homing_offset: 0, range_min: 0, range_max: 4095 } };
      expect(await session.invoke("write_calibration", { robotType: "kestrova", nickname: "@e2e-arm", calibration })).toEqual({ ok: null });

      await openRoute(session, "/desktop/robot/");
      await clickText(session, "Manage Robot");
      await eventually("the detail address", async () => (await session.execute<string>("return window.location.search")) === `?id=${id}`);
      expect(await waitForTextIn(session, "[data-testid='robot-title']", "Kestrova")).toEqual(["Kestrova"]);

      // Without a host the robot cannot be teleoperated, and the panel says why.
      await clickText(session, "Teleoperate", "[data-tab]");
      await eventually("the reason", async () =>
        (await texts(session, "#teleop-control-tooltip")).includes("Set the robot's Host in the Config tab before controlling"),
      );

      await clickText(session, "Config", "[data-tab]");
      await session.waitFor("input[name='remote_ip']");
      await typeInto(session, "input[name='remote_ip']", "127.0.0.1");
      await typeInto(session, "input[name='password']", "e2e-robot-secret");
      await typeInto(session, "input[name='fps']", "15");
      await holdToast(session, "Remote config updated.");
      await clickText(session, "Save Config");
      await seeToast(session, "Remote config updated.");
      const saved = await session.invoke("read_remote_config", { nickname: "@e2e-arm" });
      expect(saved.ok).toMatchObject({ remote_ip: "127.0.0.1", password: "e2e-robot-secret", fps: 15 });
      // The password lives in the credential store, never in the file.
      const file = findFile(harness.home, "remote_config.json");
      expect(file).toBeDefined();
      expect(readFileSync(file!, "utf8")).not.toContain("e2e-robot-secret");

      await clickText(session, "Teleoperate", "[data-tab]");
      await waitForToggle(session, "Start Control");
      await advanceClock(session, START_HOLD_MS + 1);
      await clickText(session, "Start Control");
      await waitForToggle(session, "Stop Control");
      await waitForTextIn(session, "[data-testid='robot-logs-lines'] div", "[e2e-arm] step ");
      expect(await texts(session, "[data-testid='robot-logs-status']")).toEqual(["Live"]);
      expect(readFileSync(join(scriptDir, "args.txt"), "utf8")).toContain("--id=e2e-arm --remote_ip=127.0.0.1");
      expect(readFileSync(join(scriptDir, "args.txt"), "utf8")).toContain("--fps=15");
      await session.waitFor("[data-testid='remote-control-bar']");

      await holdToast(session, "Remote Teleop stopped");
      await advanceClock(session, START_HOLD_MS + 1);
      await clickText(session, "Stop Control");
      await waitForToggle(session, "Start Control");
      await seeToast(session, "Remote Teleop stopped: Teleop script stop command sent for nickname: e2e-arm");
      expect(await texts(session, "[data-testid='robot-logs-status']")).toEqual(["Inactive"]);

      // A child that ends by itself clears the robot's state.
      await advanceClock(session, START_HOLD_MS + 1);
      await clickText(session, "Start Control");
      await waitForToggle(session, "Stop Control");
      await waitForTextIn(session, "[data-testid='robot-logs-lines'] div", "[e2e-arm] step ");
      await holdToast(session, "Teleop process ended");
      writeFileSync(join(scriptDir, "end"), "");
      await waitForToggle(session, "Start Control");
      await seeToast(session, "Teleop process ended: e2e-arm (exited with code 3)");
      expect(await texts(session, "[data-testid='robot-logs-status']")).toEqual(["Inactive"]);
      expect(existsSync(join(scriptDir, "end"))).toBe(false);
      expect(await session.execute("return document.querySelector(\"[data-testid='remote-control-bar']\") === null")).toBe(true);

      // A child that fails shows stopped as soon as it has ended, before the core's exit
      // monitor reports it, and its lines stay with how it ended.
      await session.execute(
        `window.__shutdownSeen = [];
         window.__QUORIN__.listen("teleop-process-shutdown", () => {
           const b = document.querySelector("[data-testid='teleop-toggle']");
           window.__shutdownSeen.push({ toggle: b ? b.textContent.trim() : null, lines: document.querySelector("[data-testid='robot-logs-lines']")?.textContent ?? "" });
         });`,
      );
      await advanceClock(session, START_HOLD_MS + 1);
      await clickText(session, "Start Control");
      await waitForToggle(session, "Stop Control");
      await waitForTextIn(session, "[data-testid='robot-logs-lines'] div", "[e2e-arm] step ");
      writeFileSync(join(scriptDir, "fail"), "");
      await waitForToggle(session, "Start Control");
      expect(await texts(session, "[data-testid='robot-logs-status']")).toEqual(["Inactive"]);
      expect(await texts(session, "[data-testid='robot-logs-ended']")).toEqual(["Last run: exited with code 1"]);
      const kept = await texts(session, "[data-testid='robot-logs-lines'] div");
      expect(kept).toContain("[e2e-arm] ConnectionError: the robot did not answer");
      expect(kept).toContain("[e2e-arm] Teleop process terminated (exited with code 1)");
      expect(kept.join("\n")).not.toContain("code=Some");
      const seen = await eventually(
        "the core's report of the end",
        async () => {
          const reports = await session.execute<{ toggle: string | null; lines: string }[]>("return window.__shutdownSeen");
          return reports.length > 0 ? reports : undefined;
        },
        60_000,
      );
      expect(seen[0].toggle).toBe("Start Control");
      expect(seen[0].lines).toContain("ConnectionError: the robot did not answer");
      // The report changes nothing: the lines are still there.
      expect(await texts(session, "[data-testid='robot-logs-lines'] div")).toEqual(kept);
    }));
});

describe("robot AI Models tab", () => {
  const harness = new Harness();
  beforeAll(async () => {
    await harness.start();
    installDesktopExtras(harness);
    addCachedModels(harness, ["fold-shorts", "stack-cups"]);
  });
  afterAll(() => harness.stop());

  it("lists the models of the cache once refreshed and opens the run panel for one", () =>
    harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      const id = await addOwnedRobot(session, "ai-arm");
      await openRoute(session, `/desktop/robot/?id=${id}`);
      await clickText(session, "AI Models", "[data-tab]");
      await session.waitFor("[data-testid='robot-models-empty']");
      await clickText(session, "Refresh");
      const names = await eventually("the synced models", async () => {
        const found = await session.execute<string[]>(
          "return [...document.querySelectorAll('[data-model]')].flatMap((card) => [card.dataset.model, card.querySelector('[data-model-path]')?.textContent ?? ''])",
        );
        return found.length === 4 ? found : undefined;
      });
      const cards = [0, 2].map((i) => ({ name: names[i], path: names[i + 1] }));
      expect(cards.map((c) => c.name).sort()).toEqual(["fold-shorts", "stack-cups"]);
      for (const card of cards) expect(card.path).toBe(join(harness.home, ".cache", "huggingface", "lerobot", "ai_models", card.name));
      await session.click(await session.find("[data-model]"));
      await eventually("the selected card", async () =>
        (await session.execute<boolean>("return document.querySelector('[data-model]').dataset.selected === 'true'")),
      );
      await waitForTextIn(session, "button", "Run AI Model");
    }));
});
