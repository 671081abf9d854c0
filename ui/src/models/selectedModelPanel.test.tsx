import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { ToastContainer } from "react-toastify";
import { installBridge } from "@/test/fakeBridge";
import { deferred } from "@/test/deferred";
import { renderInApp } from "@/test/render";
import { getRemoteRobotState } from "@/store/remoteRobotState";
import { SelectedModelPanel } from "./SelectedModelPanel";

const MODEL = { id: "m1", name: "fold-shorts", model_path: "/cache/fold-shorts", model_path_relative: "fold-shorts" };
const ROBOT = { id: "r1", nickname: "@arm1" };

function renderPanel() {
  return renderInApp(
    <>
      <SelectedModelPanel model={MODEL} ownedRobot={ROBOT} remoteConfig={{ remote_ip: "10.0.0.9", fps: 30 }} />
      <ToastContainer />
    </>,
  );
}

const logRows = () => [...screen.getByTestId("robot-logs-lines").children].map((row) => row.textContent);

describe("run-model panel start", () => {
  it("listens before it starts and keeps the lines printed before the start answers", async () => {
    const started = deferred<string>();
    const bridge = installBridge({ start_remote_inference: () => started.promise });
    const registrations = bridge.holdRegistrations();
    renderPanel();
    fireEvent.click(await screen.findByRole("button", { name: "Run AI Model" }));
    await act(async () => {});
    expect(bridge.callsOf("start_remote_inference")).toEqual([]);
    act(() => registrations.release());
    await waitFor(() => expect(bridge.callsOf("start_remote_inference")).toHaveLength(1));
    act(() => bridge.emit("inference-log", "[arm1] inference started --fps=30"));
    await act(async () => started.resolve("Inference script started successfully for nickname: arm1"));
    await screen.findByRole("button", { name: "Stop AI Model" });
    act(() => bridge.emit("inference-log", "[arm1] inference step 1"));
    await waitFor(() => expect(logRows()).toEqual(["[arm1] inference started --fps=30", "[arm1] inference step 1"]));
    expect(screen.getByTestId("robot-logs-status").textContent).toBe("Live");
  });

  it("says in words why a start failed, in the toast and in the log panel", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    installBridge({
      start_remote_inference: () => {
        throw "Failed to start inference (shell): Permission denied (os error 13)";
      },
    });
    renderPanel();
    fireEvent.click(await screen.findByRole("button", { name: "Run AI Model" }));
    expect(await screen.findByText("Error: Failed to start inference (shell): permission denied")).toBeTruthy();
    expect((await screen.findByTestId("robot-logs-ended")).textContent).toBe(
      "Last run: did not start: Failed to start inference (shell): permission denied",
    );
    expect(getRemoteRobotState("@arm1").status).toBe("none");
  });
});
