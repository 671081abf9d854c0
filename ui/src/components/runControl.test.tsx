import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { deferred } from "@/test/deferred";
import { DOUBLE_PRESS_MS, KEY_SETTLE_MS, START_HOLD_MS, useRunControl } from "./RunControl";

// The clock the control reads, moved by the test alone.
let clockMs = 0;

// A run control over a stand-in run: each action flips it between stopped and running, at once
// or when the test settles the pending answer.
function Fixture({ answers, actions, running: from = false, run }: { answers: "at once" | "held"; actions: string[]; running?: boolean; run?: string }) {
  const [running, setRunning] = useState(from);
  endRun = () => setRunning(false);
  const control = useRunControl({
    face: running ? "stop" : "start",
    now: () => clockMs,
    run,
    onAction: () => {
      actions.push(running ? "stop" : "start");
      if (answers === "at once") {
        setRunning(!running);
        return undefined;
      }
      const answer = deferred<void>();
      held.push(() => {
        setRunning(!running);
        answer.resolve();
      });
      return answer.promise;
    },
  });
  return (
    <button type="button" {...control.handlers}>
      {control.pending ? "Working..." : running ? "Stop" : "Start"}
    </button>
  );
}

let held: (() => void)[] = [];
// Ends the fixture's run by itself, as a robot's program that exits does.
let endRun = () => {};
const settle = async () => {
  const next = held.shift();
  await act(async () => next?.());
};

const button = () => screen.getByRole("button");
const pointerClick = (detail: number, pointerType = "mouse") => {
  fireEvent.pointerDown(button(), { pointerType });
  fireEvent.mouseDown(button(), { detail });
  fireEvent.pointerUp(button(), { pointerType });
  fireEvent.mouseUp(button(), { detail });
  fireEvent.click(button(), { detail });
};
// A press and release whose click the engine dropped.
const droppedClick = () => {
  fireEvent.pointerDown(button());
  fireEvent.pointerUp(button());
};
const enter = (repeat = false) => {
  fireEvent.keyDown(button(), { key: "Enter", repeat });
  // A browser clicks a button on Enter unless the key press was refused.
  if (!repeat) fireEvent.click(button(), { detail: 0 });
};
// An assistive tool's activation, or a script's click().
const bareClick = () => fireEvent.click(button(), { detail: 0 });

// "later": the user took longer than any of the control's moments before the next press; a
// number: that many milliseconds passed.
type Step = (() => void) | "settle" | "later" | number;
type Case = [string, "at once" | "held", Step[], string[], string];

// Clicks that the platform does not count as a double (each `detail` 1), as two clicks a few
// pixels apart or a slow double click at one spot make.
const two = (gapMs: number, pointerType = "mouse"): Step[] => [() => pointerClick(1, pointerType), gapMs, () => pointerClick(1, pointerType)];

describe("a run control takes one action per deliberate press", () => {
  it.each<Case>([
    // The run answers before the second click of a double click arrives.
    ["a double click on Start", "at once", [() => pointerClick(1), () => pointerClick(2)], ["start"], "Stop"],
    ["a double click on Stop", "at once", [() => pointerClick(1), "later", () => pointerClick(1), () => pointerClick(2)], ["start", "stop"], "Start"],
    ["a triple click", "at once", [() => pointerClick(1), () => pointerClick(2), () => pointerClick(3)], ["start"], "Stop"],
    // The run is still starting when the second click arrives.
    ["a second click while the start is pending", "held", [() => pointerClick(1), () => pointerClick(1), "settle"], ["start"], "Stop"],
    [
      "a press during the pending start released after the label changed",
      "held",
      [() => pointerClick(1), () => fireEvent.pointerDown(button()), "settle", () => fireEvent.click(button(), { detail: 1 })],
      ["start"],
      "Stop",
    ],
    ["Enter twice while the stop is pending", "held", ["later", () => enter(), "settle", "later", () => enter(), () => enter(), "settle"], ["start", "stop"], "Start"],
    // The stop answers before the second Enter arrives.
    ["Enter twice on Stop", "at once", ["later", () => enter(), "later", () => enter(), () => enter()], ["start", "stop"], "Start"],
    ["a held Enter's repeats", "at once", ["later", () => enter(), "later", () => enter(true), () => enter(true)], ["start"], "Stop"],
    ["Space pressed too soon, released later", "at once", [() => fireEvent.keyDown(button(), { key: " " }), "later", () => fireEvent.keyUp(button(), { key: " " }), bareClick], [], "Start"],
    // Two single clicks on Start, the second landing on the Stop that replaced it.
    ["two clicks on Start 300 ms apart", "at once", two(300), ["start"], "Stop"],
    ["two clicks on Start 550 ms apart", "at once", two(550), ["start"], "Stop"],
    ["two clicks on Start just within the double's time", "at once", two(DOUBLE_PRESS_MS - 1), ["start"], "Stop"],
    ["two taps on Start 430 ms apart", "at once", two(430, "touch"), ["start"], "Stop"],
    ["Start, then Enter on Stop within the double's time", "at once", [() => pointerClick(1), KEY_SETTLE_MS, () => enter()], ["start"], "Stop"],
    // Two single clicks on Stop, the second landing on the Start that replaced it.
    ["two clicks on Stop 300 ms apart", "at once", ["later", () => pointerClick(1), "later", ...two(300)], ["start", "stop"], "Start"],
    ["two clicks on Stop 550 ms apart", "at once", ["later", () => pointerClick(1), "later", ...two(550)], ["start", "stop"], "Start"],
    ["two taps on Stop 430 ms apart", "at once", ["later", () => pointerClick(1), "later", ...two(430, "touch")], ["start", "stop"], "Start"],
    ["a click on Start just within its moment after Stop", "at once", ["later", () => pointerClick(1), "later", ...two(START_HOLD_MS - 1)], ["start", "stop"], "Start"],
    ["Enter on Start within its moment after Stop", "at once", ["later", () => pointerClick(1), "later", () => pointerClick(1), KEY_SETTLE_MS, () => enter()], ["start", "stop"], "Start"],
    ["an assistive click on Start within its moment after Stop", "at once", ["later", () => pointerClick(1), "later", () => pointerClick(1), 300, bareClick], ["start", "stop"], "Start"],
    // The moment runs from when Start shows, not from the click on Stop.
    [
      "a click on Start soon after a slow stop answered",
      "held",
      [() => pointerClick(1), "settle", "later", () => pointerClick(1), "later", "settle", 300, () => pointerClick(1)],
      ["start", "stop"],
      "Start",
    ],
    // Deliberate presses after the label changed still act, by pointer, key or assistive click.
    ["a click, then another once the double's time passed", "at once", two(DOUBLE_PRESS_MS), ["start", "stop"], "Start"],
    ["Stop, then Start once its moment passed", "at once", ["later", () => pointerClick(1), "later", ...two(START_HOLD_MS)], ["start", "stop", "start"], "Stop"],
    ["Enter, then Enter again a moment after Stop shows", "held", ["later", () => enter(), "settle", "later", () => enter()], ["start", "stop"], "Working..."],
    ["a click without a press, as assistive tools send", "at once", [bareClick], ["start"], "Stop"],
    // A press whose click the engine dropped does not make a later press-less click stale.
    ["a script's click after a dropped double on Stop", "at once", ["later", () => pointerClick(1), "later", () => pointerClick(1), droppedClick, "later", bareClick], ["start", "stop", "start"], "Stop"],
    ["a script's click after a dropped double on Start", "at once", ["later", () => pointerClick(1), droppedClick, "later", bareClick], ["start", "stop"], "Start"],
    // The run ended by itself, with the user's click already on its way to Stop.
    ["a click on the Start of a run that ended by itself", "at once", ["later", () => pointerClick(1), "later", () => endRun(), 300, () => pointerClick(1)], ["start"], "Start"],
    ["a tap on the Start of a run that ended by itself", "at once", ["later", () => pointerClick(1), "later", () => endRun(), START_HOLD_MS - 1, () => pointerClick(1, "touch")], ["start"], "Start"],
    ["Start once its moment after the run ended passed", "at once", ["later", () => pointerClick(1), "later", () => endRun(), START_HOLD_MS, () => pointerClick(1)], ["start", "start"], "Stop"],
    // Enter held on Stop: the engine marks its repeats, however long it is held past the moment.
    ["a held Enter's repeats across Stop to Start", "at once", ["later", () => enter(), "later", () => enter(), 300, () => enter(true), "later", () => enter(true)], ["start", "stop"], "Start"],
  ])("%s", async (_case, answers, steps, expected, label) => {
    held = [];
    clockMs = 0;
    const actions: string[] = [];
    render(<Fixture answers={answers} actions={actions} />);
    for (const step of steps) {
      if (step === "settle") await settle();
      else if (step === "later") clockMs += START_HOLD_MS;
      else if (typeof step === "number") clockMs += step;
      else await act(async () => step());
    }
    expect(actions).toEqual(expected);
    expect(button().textContent).toBe(label);
  });

  it("takes a click on Stop at once when it opens on a run that goes on", async () => {
    held = [];
    clockMs = 0;
    const actions: string[] = [];
    render(<Fixture answers="at once" actions={actions} running />);
    await act(async () => pointerClick(1));
    expect(actions).toEqual(["stop"]);
  });

  it("shows itself pending, for assistive tools too, until the action settles", async () => {
    held = [];
    render(<Fixture answers="held" actions={[]} />);
    await act(async () => pointerClick(1));
    expect(button().getAttribute("aria-disabled")).toBe("true");
    expect(button().textContent).toBe("Working...");
    await settle();
    expect(button().getAttribute("aria-disabled")).toBe("false");
    expect(button().textContent).toBe("Stop");
  });

  // The control shown anew (the page left and opened again, a panel that mounts again) holds
  // what its run's control held.
  it.each<[string, number, string[]]>([
    ["a click on Start at once", 0, ["start", "stop"]],
    ["a click on Start just within its moment", START_HOLD_MS - 1, ["start", "stop"]],
    ["a click on Start once its moment passed", START_HOLD_MS, ["start", "stop", "start"]],
  ])("mounted again just after Stop: %s", async (_case, gapMs, expected) => {
    clockMs = 0;
    const actions: string[] = [];
    const { rerender } = render(<Fixture key="first" answers="at once" actions={actions} run={`teleop:${_case}`} />);
    clockMs += START_HOLD_MS;
    await act(async () => pointerClick(1));
    clockMs += START_HOLD_MS;
    await act(async () => pointerClick(1));
    rerender(<p>elsewhere</p>);
    rerender(<Fixture key="again" answers="at once" actions={actions} run={`teleop:${_case}`} />);
    clockMs += gapMs;
    await act(async () => pointerClick(1));
    expect(actions).toEqual(expected);
  });

  // One control that moves between robots' runs, as the models page's picker moves its panel.
  it("holds the Start of the run that stopped, not of another robot's", async () => {
    clockMs = 0;
    const actions: string[] = [];
    function Picker({ robot }: { robot: string }) {
      const [running, setRunning] = useState<Record<string, boolean>>({});
      const control = useRunControl({
        face: running[robot] ? "stop" : "start",
        now: () => clockMs,
        run: `inference:${robot}`,
        onAction: () => {
          actions.push(`${running[robot] ? "stop" : "start"} ${robot}`);
          setRunning((all) => ({ ...all, [robot]: !all[robot] }));
        },
      });
      return (
        <button type="button" {...control.handlers}>
          {running[robot] ? "Stop" : "Start"}
        </button>
      );
    }
    const { rerender } = render(<Picker robot="a" />);
    clockMs += START_HOLD_MS;
    await act(async () => pointerClick(1));
    clockMs += START_HOLD_MS;
    await act(async () => pointerClick(1));
    clockMs += 100;
    rerender(<Picker robot="b" />);
    await act(async () => pointerClick(1));
    rerender(<Picker robot="a" />);
    clockMs += 100;
    await act(async () => pointerClick(1));
    expect(actions).toEqual(["start a", "stop a", "start b"]);
  });
});
