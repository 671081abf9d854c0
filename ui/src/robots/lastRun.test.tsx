import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { toast } from "react-toastify";
import { installBridge, type FakeBridge } from "@/test/fakeBridge";
import { renderInApp } from "@/test/render";
import { deferred } from "@/test/deferred";
import { SelectedModelPanel } from "@/models/SelectedModelPanel";
import { TeleopControlPanel } from "@/pages/desktop/robots/RobotTeleopTab";
import { KioskRobotControlPanel } from "@/pages/kiosk/robot/KioskRobotControlPanel";
import type { CommandLogWithRobot, OwnedRobotWithRobot } from "@/lib/records";
import { ENDED_UNWATCHED, endedWithProgramText } from "./lastRun";

const ARM: OwnedRobotWithRobot = { id: "a1", nickname: "@arm", robot: { id: "t", name: "Kestrova", robot_type: "kestrova" } };
const TELEOP = "python src/lerobot/control/kestrova/kestrova/teleoperate.py";
const INFERENCE = "python src/lerobot/control/kestrova/kestrova/inference.py";
const HOST = "Starting kiosk host: /opt/kiosk/.venv/bin/python -u -m lerobot.robots.kestrova.kestrova.kestrova.kestrova_host";
const STARTED_AT = "2026-12-16T14:30:05.25+00:00";

function row(command: string, startedAt: string, status: string, error: string | null = null, exitCode: number | null = null): CommandLogWithRobot {
  return {
    id: `${command}|${startedAt}`,
    command,
    description: null,
    status,
    exit_code: exitCode,
    output: null,
    error_message: error,
    robot_id: null,
    owned_robot_id: null,
    execution_time_ms: null,
    started_at: startedAt,
    completed_at: null,
    created_at: null,
    updated_at: null,
    deleted_at: null,
    robot: null,
  };
}

const teleopOf = (nickname: string) => `${TELEOP} --id=${nickname} --remote_ip=10.0.0.9 --left_arm_port=a --fps=30 --reverse=True`;
const inferenceOf = (nickname: string) => `${INFERENCE} --id=${nickname} --remote_ip=10.0.0.9 --model_path=/m --single_task=t --fps=30`;
const unwatched = (command: string, startedAt = STARTED_AT) => row(command, startedAt, "failed", ENDED_UNWATCHED);

// The command log as the core lists it: the command filter is a LIKE pattern "%text%" (its own
// "%" and "_" match too, ASCII letters in either case), newest start first, page by page. A new
// run's row is added by the start.
function commandLog(rows: CommandLogWithRobot[]) {
  const like = (pattern: string) =>
    new RegExp(pattern.replace(/[.*+?^${}()|[\]\\]/g, "\\$&").replace(/%/g, ".*").replace(/_/g, "."), "si");
  return {
    rows,
    get_command_logs_paginated: ({ filters, pagination }: Record<string, unknown>) => {
      const text = (filters as { command?: string }).command ?? "";
      const { page, page_size: size } = pagination as { page: number; page_size: number };
      const found = rows.filter((r) => like(text).test(r.command)).sort((a, b) => b.started_at.localeCompare(a.started_at));
      const pages = Math.ceil(found.length / size);
      const data = found.slice((page - 1) * size, page * size);
      return { data, page, page_size: size, total: found.length, total_pages: pages, has_next: page < pages, has_previous: page > 1 };
    },
  };
}

function teleopBridge(log: ReturnType<typeof commandLog>, extra = {}): FakeBridge {
  return installBridge({
    get_command_logs_paginated: log.get_command_logs_paginated,
    read_calibration: () => [{ shoulder: { id: 1 } }, true],
    read_remote_config: () => ({ remote_ip: "10.0.0.9", remote_port: "22", username: "k", password: "", left_arm_port: "a", right_arm_port: "b", keyboard: "k", fps: 30 }),
    start_remote_teleop: ({ config }) => {
      log.rows.push(row(teleopOf((config as { nickname: string }).nickname), "2026-12-16T15:00:00+00:00", "running"));
      return "Local Teleop script started successfully for nickname: arm";
    },
    stop_remote_teleop: () => "Teleop script stop command sent for nickname: arm",
    ...extra,
  });
}

const note = () => screen.queryByTestId("last-run-ended")?.textContent ?? null;

beforeEach(() => {
  vi.spyOn(toast, "success").mockImplementation(() => "");
  vi.spyOn(toast, "error").mockImplementation(() => "");
});

describe("the last run that ended with the program", () => {
  it("is told beside Start Control, with its start and an unknown exit status, until a new run starts", async () => {
    const log = commandLog([row(teleopOf("arm"), "2026-12-15T09:00:00+00:00", "success", null, 0), unwatched(teleopOf("arm"))]);
    const bridge = teleopBridge(log);
    renderInApp(<TeleopControlPanel robot={ARM} onClose={() => {}} />);
    await waitFor(() => expect(note()).toBe(endedWithProgramText("teleop", STARTED_AT)));
    expect(note()).toContain("exit status is unknown");
    expect(note()).toContain(new Date(STARTED_AT).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "medium" }));
    // The bare nickname names the robot in the run's command.
    expect(bridge.callsOf("get_command_logs_paginated")[0]).toMatchObject({ filters: { command: "teleoperate.py --id=arm --remote_ip=" } });

    const button = await screen.findByTestId("teleop-toggle");
    await waitFor(() => expect(button.textContent).toContain("Start Control"));
    fireEvent.click(button);
    await waitFor(() => expect(button.textContent).toContain("Stop Control"));
    expect(note()).toBeNull();
    // Stopped again, the newest row is the new run's, which ended as the program watched it.
    log.rows[log.rows.length - 1].status = "success";
    fireEvent.click(button);
    await waitFor(() => expect(button.textContent).toContain("Start Control"));
    await waitFor(() => expect(bridge.callsOf("get_command_logs_paginated").length).toBeGreaterThanOrEqual(2));
    await act(async () => {});
    expect(note()).toBeNull();
  });

  it.each([
    ["the last run ended by itself", [unwatched(teleopOf("arm"), "2026-12-15T09:00:00+00:00"), row(teleopOf("arm"), STARTED_AT, "failed", "Process exited with code: 3", 3)]],
    ["the last run was stopped", [row(teleopOf("arm"), STARTED_AT, "success")]],
    ["another robot's run ended with the program", [unwatched(teleopOf("arm2")), unwatched(teleopOf("leg"))]],
    ["a run of another kind ended with the program", [unwatched(inferenceOf("arm"))]],
    ["the robot never ran", []],
  ])("is not told when %s", async (_case, rows) => {
    const bridge = teleopBridge(commandLog(rows));
    renderInApp(<TeleopControlPanel robot={ARM} onClose={() => {}} />);
    await waitFor(() => expect(bridge.callsOf("get_command_logs_paginated")).toHaveLength(1));
    await act(async () => {});
    expect(note()).toBeNull();
  });

  it("is not taken from another robot whose nickname the pattern's wildcards match", async () => {
    // "a_m" as a LIKE pattern matches "arm"; the only run of "a_m" itself was stopped.
    const a_m: OwnedRobotWithRobot = { ...ARM, id: "a2", nickname: "a_m" };
    const bridge = teleopBridge(commandLog([row(teleopOf("a_m"), "2026-12-14T09:00:00+00:00", "success"), unwatched(teleopOf("arm"))]));
    renderInApp(<TeleopControlPanel robot={a_m} onClose={() => {}} />);
    await waitFor(() => expect(bridge.callsOf("get_command_logs_paginated")).toHaveLength(1));
    await act(async () => {});
    expect(note()).toBeNull();
  });

  it("is found behind a page of other robots' newer rows that the pattern also matches", async () => {
    // "Arm" and "a%m"-like names match "arm"'s pattern in the listing (LIKE ignores the case):
    // 25 newer runs of theirs fill more than the first page.
    const others = Array.from({ length: 25 }, (_, i) =>
      row(teleopOf(i % 2 ? "Arm" : "ARM"), `2026-12-16T15:${String(10 + i).padStart(2, "0")}:00+00:00`, "success"),
    );
    const bridge = teleopBridge(commandLog([...others, unwatched(teleopOf("arm"))]));
    renderInApp(<TeleopControlPanel robot={ARM} onClose={() => {}} />);
    await waitFor(() => expect(note()).toBe(endedWithProgramText("teleop", STARTED_AT)));
    expect(bridge.callsOf("get_command_logs_paginated").map((call) => (call as { pagination: { page: number } }).pagination.page)).toEqual([1, 2]);
  });

  it("is told beside Run AI Model and goes once a new run starts", async () => {
    const log = commandLog([unwatched(inferenceOf("arm1")), unwatched(teleopOf("arm1"), "2026-12-16T16:00:00+00:00")]);
    const started = deferred<string>();
    installBridge({ get_command_logs_paginated: log.get_command_logs_paginated, start_remote_inference: () => started.promise });
    renderInApp(
      <SelectedModelPanel
        model={{ id: "m1", name: "fold-shorts", model_path: "/cache/fold-shorts" }}
        ownedRobot={{ id: "r1", nickname: "@arm1" }}
        remoteConfig={{ remote_ip: "10.0.0.9", fps: 30 }}
      />,
    );
    await waitFor(() => expect(note()).toBe(endedWithProgramText("inference", STARTED_AT)));
    fireEvent.click(await screen.findByRole("button", { name: "Run AI Model" }));
    await waitFor(() => expect(note()).toBeNull());
    await act(async () => started.resolve("Inference script started successfully for nickname: arm1"));
    await screen.findByRole("button", { name: "Stop AI Model" });
    expect(note()).toBeNull();
  });

  it("is told on the kiosk beside Start Robot", async () => {
    installBridge(commandLog([unwatched(HOST)]));
    const control = { isRobotStarted: false, isStarting: false, isStopping: false, handleStartRobot: () => {}, handleStopRobot: () => {} };
    const view = renderInApp(<KioskRobotControlPanel nickname="kestrova" control={control} />, { kiosk: true });
    await waitFor(() => expect(note()).toBe(endedWithProgramText("kiosk-host", STARTED_AT)));
    view.rerender(<KioskRobotControlPanel nickname="kestrova" control={{ ...control, isRobotStarted: true }} />);
    expect(note()).toBeNull();
  });
});
