import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { deferred } from "@/test/deferred";
import { REFUSED_DOUBLE, REFUSED_EARLY, REFUSED_STOPPING, RunRefusal, START_HOLD_MS, useRunControl, type RunPressDetail } from "./RunControl";

// The clock the control reads, moved by the test alone.
let clockMs = 0;

// A run control over a stand-in run: each action flips it between stopped and running, at once
// or when the test settles the pending answer; a start the test fails starts nothing. A start
// sends its call at once, or once the test lets it (as a start that first waits for something of
// its own), or never says that it did.
function Fixture({
  answers,
  actions,
  running: from = false,
  run,
  sends = "at once",
}: {
  answers: "at once" | "held";
  actions: string[];
  running?: boolean;
  run?: string;
  sends?: "at once" | "when let" | "unsaid";
}) {
  const [running, setRunning] = useState(from);
  endRun = () => setRunning(false);
  const flip = (to: boolean, name: string) => (sent?: () => void) => {
    if (to && sends === "when let") {
      const go = deferred<void>();
      letSend.push(() => go.resolve());
      return go.promise.then(() => {
        actions.push(name);
        const answer = deferred<boolean>();
        held.push((started = true) => {
          if (started) setRunning(to);
          answer.resolve(started);
        });
        sent?.();
        return answer.promise;
      });
    }
    actions.push(name);
    if (to && sends === "at once") sent?.();
    if (answers === "at once") {
      setRunning(to);
      return undefined;
    }
    const answer = deferred<boolean>();
    held.push((started = true) => {
      if (started) setRunning(to);
      answer.resolve(started);
    });
    return answer.promise;
  };
  const control = useRunControl({ face: running ? "stop" : "start", now: () => clockMs, run, onStart: flip(true, "start"), onStop: flip(false, "stop") });
  return (
    <>
      <button type="button" {...control.handlers}>
        {control.stopping ? "Stopping..." : control.pending ? "Working..." : running ? "Stop" : "Start"}
      </button>
      <RunRefusal control={control} />
    </>
  );
}

let held: ((started?: boolean) => void)[] = [];
// Lets a start that waits before its call make it.
let letSend: (() => void)[] = [];
// Ends the fixture's run by itself, as a robot's program that exits does.
let endRun = () => {};
const settle = async (started = true) => {
  const next = held.shift();
  await act(async () => next?.(started));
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
// A browser clicks a button when Space comes up, unless the key's press or release was refused.
const space = () => {
  const down = fireEvent.keyDown(button(), { key: " " });
  if (fireEvent.keyUp(button(), { key: " " }) && down) fireEvent.click(button(), { detail: 0 });
};
// An assistive tool's activation, or a script's click().
const bareClick = () => fireEvent.click(button(), { detail: 0 });

// "later": the user took longer than any of the control's moments before the next press; a
// number: that many milliseconds passed.
type Step = (() => void) | "settle" | "fail" | "later" | number;
type Case = [string, "at once" | "held", Step[], string[], string];

// Clicks that the platform does not count as a double (each `detail` 1), as two clicks a few
// pixels apart or a slow double click at one spot make.
const two = (gapMs: number, pointerType = "mouse"): Step[] => [() => pointerClick(1, pointerType), gapMs, () => pointerClick(1, pointerType)];

// Every way to press Stop: each is taken at 0, 300 and 500 ms after the Start was taken.
const STOP_PRESSES: [string, () => void][] = [
  ["a click", () => pointerClick(1)],
  ["a tap", () => pointerClick(1, "touch")],
  ["Enter", () => enter()],
  ["Space", space],
  ["an assistive click", bareClick],
];

describe("a run control takes one action per deliberate press", () => {
  it.each(STOP_PRESSES.flatMap(([name, press]) => [0, 300, 500].map((gapMs) => [name, gapMs, press] as const)))(
    "takes %s on Stop %d ms after the Start was taken",
    async (_name, gapMs, press) => {
      held = [];
      clockMs = 0;
      const actions: string[] = [];
      render(<Fixture answers="at once" actions={actions} />);
      await act(async () => pointerClick(1));
      clockMs += gapMs;
      await act(async () => press());
      expect(actions).toEqual(["start", "stop"]);
      expect(button().textContent).toBe("Start");
    },
  );

  it.each(STOP_PRESSES.flatMap(([name, press]) => [0, 300, 500].map((gapMs) => [name, gapMs, press] as const)))(
    "takes %s on a Stop that showed %d ms ago after a slow start",
    async (_name, gapMs, press) => {
      held = [];
      clockMs = 0;
      const actions: string[] = [];
      render(<Fixture answers="held" actions={actions} />);
      await act(async () => enter());
      clockMs += 2000;
      await settle();
      clockMs += gapMs;
      await act(async () => press());
      expect(actions).toEqual(["start", "stop"]);
      expect(button().textContent).toBe("Stopping...");
    },
  );

  it.each<Case>([
    // The run answers before the second click of a double click arrives: the platform's own
    // double is refused, and says so.
    ["a double click on Start", "at once", [() => pointerClick(1), () => pointerClick(2)], ["start"], "Stop" + REFUSED_DOUBLE],
    ["a double click on Stop", "at once", [() => pointerClick(1), "later", () => pointerClick(1), () => pointerClick(2)], ["start", "stop"], "Start"],
    ["a triple click", "at once", [() => pointerClick(1), () => pointerClick(2), () => pointerClick(3)], ["start"], "Stop" + REFUSED_DOUBLE],
    // The run is still starting when the second press arrives: it stops once started.
    ["a second click while the start is pending", "held", [() => pointerClick(1), () => pointerClick(1), "settle", "settle"], ["start", "stop"], "Start"],
    ["three clicks during a long start", "held", [() => pointerClick(1), 1000, () => pointerClick(1), 1000, () => pointerClick(1), 1000, () => pointerClick(1), "settle"], ["start", "stop"], "Stopping..." + REFUSED_STOPPING],
    ["a double click's second click while the start is pending", "held", [() => pointerClick(1), () => pointerClick(2), "settle"], ["start"], "Stop"],
    // The stop went to the core with the press: it answers after the start that failed.
    ["a press on a pending start that does not start", "held", [() => pointerClick(1), () => pointerClick(1), "fail", "settle"], ["start", "stop"], "Start"],
    [
      "a press during the pending start released after Stop showed",
      "held",
      [() => pointerClick(1), () => fireEvent.pointerDown(button()), "settle", () => fireEvent.click(button(), { detail: 1 })],
      ["start", "stop"],
      "Stopping...",
    ],
    [
      "a refused press, then a deliberate one",
      "held",
      ["later", () => enter(), "settle", "later", () => enter(true), () => pointerClick(1)],
      ["start", "stop"],
      "Stopping...",
    ],
    ["Enter twice while the stop is pending", "held", ["later", () => enter(), "settle", "later", () => enter(), () => enter(), "settle"], ["start", "stop"], "Start"],
    ["Enter twice on Start", "at once", ["later", () => enter(), () => enter()], ["start", "stop"], "Start"],
    // The stop answers before the second Enter arrives: the Start it meets holds.
    ["Enter twice on Stop", "at once", ["later", () => enter(), "later", () => enter(), () => enter()], ["start", "stop"], "Start"],
    ["a held Enter's repeats", "at once", ["later", () => enter(), "later", () => enter(true), () => enter(true)], ["start"], "Stop" + REFUSED_EARLY],
    // Two single clicks on Start, the second landing on the Stop that replaced it: the safe side.
    ["two clicks on Start 300 ms apart", "at once", two(300), ["start", "stop"], "Start"],
    ["two clicks on Start 520 ms apart", "at once", two(520), ["start", "stop"], "Start"],
    ["two taps on Start 615 ms apart", "at once", two(615, "touch"), ["start", "stop"], "Start"],
    // ... and the Start that follows is held.
    ["a third click after two on Start", "at once", [...two(620), 300, () => pointerClick(1)], ["start", "stop"], "Start"],
    ["a third click once the Start's moment passed", "at once", [...two(620), START_HOLD_MS, () => pointerClick(1)], ["start", "stop", "start"], "Stop"],
    // Two single clicks on Stop, the second landing on the Start that replaced it.
    ["two clicks on Stop 300 ms apart", "at once", ["later", () => pointerClick(1), "later", ...two(300)], ["start", "stop"], "Start"],
    ["two clicks on Stop 550 ms apart", "at once", ["later", () => pointerClick(1), "later", ...two(550)], ["start", "stop"], "Start"],
    ["two taps on Stop 430 ms apart", "at once", ["later", () => pointerClick(1), "later", ...two(430, "touch")], ["start", "stop"], "Start"],
    ["a click on Start just within its moment after Stop", "at once", ["later", () => pointerClick(1), "later", ...two(START_HOLD_MS - 1)], ["start", "stop"], "Start"],
    ["Enter on Start within its moment after Stop", "at once", ["later", () => pointerClick(1), "later", () => pointerClick(1), 500, () => enter()], ["start", "stop"], "Start"],
    ["an assistive click on Start within its moment after Stop", "at once", ["later", () => pointerClick(1), "later", () => pointerClick(1), 300, bareClick], ["start", "stop"], "Start"],
    // The moment runs from when Start shows, not from the click on Stop.
    [
      "a click on Start soon after a slow stop answered",
      "held",
      [() => pointerClick(1), "settle", "later", () => pointerClick(1), "later", "settle", 300, () => pointerClick(1)],
      ["start", "stop"],
      "Start",
    ],
    ["Stop, then Start once its moment passed", "at once", ["later", () => pointerClick(1), "later", ...two(START_HOLD_MS)], ["start", "stop", "start"], "Stop"],
    ["a click without a press, as assistive tools send", "at once", [bareClick], ["start"], "Stop"],
    // A refused key press leaves no mark: a later assistive click on Stop is taken.
    ["an assistive click on Stop after a refused key repeat", "at once", ["later", () => enter(), () => enter(true), 2000, bareClick], ["start", "stop"], "Start"],
    // A press whose click the engine dropped does not make a later press-less click stale.
    ["a script's click after a dropped double on Stop", "at once", ["later", () => pointerClick(1), "later", () => pointerClick(1), droppedClick, "later", bareClick], ["start", "stop", "start"], "Stop"],
    ["a script's click after a dropped press on Start", "at once", ["later", () => pointerClick(1), droppedClick, bareClick], ["start", "stop"], "Start"],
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
    const { container } = render(<Fixture answers={answers} actions={actions} />);
    for (const step of steps) {
      if (step === "settle") await settle();
      else if (step === "fail") await settle(false);
      else if (step === "later") clockMs += START_HOLD_MS;
      else if (typeof step === "number") clockMs += step;
      else await act(async () => step());
    }
    expect(actions).toEqual(expected);
    expect(container.textContent).toBe(label);
  });

  // A Stop pressed while the start is pending goes to the core at once (which takes it after the
  // start): a page loaded anew before the start answers has lost nothing.
  it.each(STOP_PRESSES)("sends the stop of %s on a pending start at once, and says Stopping... until it answers", async (_name, press) => {
    held = [];
    clockMs = 0;
    const actions: string[] = [];
    render(<Fixture answers="held" actions={actions} />);
    await act(async () => pointerClick(1));
    clockMs += 300;
    await act(async () => press());
    expect(actions).toEqual(["start", "stop"]);
    expect(button().textContent).toBe("Stopping...");
    await settle();
    expect(button().textContent).toBe("Stopping...");
    await settle();
    expect(button().textContent).toBe("Start");
    expect(actions).toEqual(["start", "stop"]);
  });

  it.each<[string, "when let" | "unsaid", boolean, string[], string]>([
    // A start that waits for something of its own before its call: the stop follows the call.
    ["a start that makes its call later", "when let", true, ["start", "stop"], "Stopping..."],
    // A start that never says its call went out: the stop follows its answer...
    ["a start that does not say it sent its call", "unsaid", true, ["start", "stop"], "Stopping..."],
    // ... and a start that did not start leaves nothing to stop.
    ["a start that does not say it sent its call, and fails", "unsaid", false, ["start"], "Start"],
  ])("a Stop on %s goes after the start's call", async (_case, sends, started, expected, label) => {
    held = [];
    letSend = [];
    clockMs = 0;
    const actions: string[] = [];
    render(<Fixture answers="held" actions={actions} sends={sends} />);
    await act(async () => pointerClick(1));
    await act(async () => pointerClick(1));
    expect(button().textContent).toBe("Stopping...");
    if (sends === "when let") {
      expect(actions).toEqual([]);
      await act(async () => letSend.shift()?.());
      expect(actions).toEqual(["start", "stop"]);
    } else {
      expect(actions).toEqual(["start"]);
    }
    await settle(started);
    expect(actions).toEqual(expected);
    expect(button().textContent).toBe(label);
  });

  // The control shown anew while its run's start or stop is in flight (the tab left and opened
  // again, the page's link to the robot followed) shows it, and takes a press as the first did.
  it("shows a run's pending start and stop in a control of the run shown anew", async () => {
    held = [];
    clockMs = 0;
    const actions: string[] = [];
    const { rerender } = render(<Fixture key="first" answers="held" actions={actions} run="teleop:anew" />);
    await act(async () => pointerClick(1));
    rerender(<p>elsewhere</p>);
    rerender(<Fixture key="again" answers="held" actions={actions} run="teleop:anew" />);
    expect(button().textContent).toBe("Working...");
    await act(async () => pointerClick(1));
    expect(actions).toEqual(["start", "stop"]);
    rerender(<p>elsewhere</p>);
    rerender(<Fixture key="third" answers="held" actions={actions} run="teleop:anew" />);
    expect(button().textContent).toBe("Stopping...");
    await act(async () => pointerClick(1));
    expect(actions).toEqual(["start", "stop"]);
    await settle();
    await settle();
    expect(button().textContent).toBe("Start");
  });

  // A busy page may handle a press before it has drawn the end of a start: the press met the
  // pending face the user saw, so it stops the run the start started, never starts another.
  it.each<[string, () => void]>([
    ["a click", () => pointerClick(1)],
    ["Enter", () => enter()],
  ])("stops on %s that meets a pending start which settled before it was drawn anew", async (_name, press) => {
    held = [];
    clockMs = 0;
    const actions: string[] = [];
    render(<Fixture answers="held" actions={actions} />);
    await act(async () => pointerClick(1));
    // The start's answer arrives outside the page's drawing: its settling runs, its face waits.
    held.shift()?.(true);
    for (let i = 0; i < 5; i += 1) await Promise.resolve();
    expect(button().textContent).toBe("Working...");
    press();
    expect(actions).toEqual(["start", "stop"]);
    await act(async () => {});
    await settle();
    expect(actions).toEqual(["start", "stop"]);
    expect(button().textContent).toBe("Start");
  });

  // The same press seen from the pointer: it began on the pending face still drawn and ended on
  // the Stop drawn next.
  it("stops on a pointer press that began on a pending start which settled before it was drawn anew", async () => {
    held = [];
    clockMs = 0;
    const actions: string[] = [];
    const { container } = render(<Fixture answers="held" actions={actions} />);
    await act(async () => pointerClick(1));
    held.shift()?.(true);
    for (let i = 0; i < 5; i += 1) await Promise.resolve();
    expect(button().textContent).toBe("Working...");
    fireEvent.pointerDown(button());
    await act(async () => {});
    expect(button().textContent).toBe("Stop");
    await act(async () => void fireEvent.click(button(), { detail: 1 }));
    expect(actions).toEqual(["start", "stop"]);
    expect(container.querySelector("[data-run-refusal]")).toBeNull();
  });

  // Space clicks when it comes up: held on Stop, it has stopped the run as it went down, says
  // nothing of a refused press while held, and its release, on whatever face shows by then (the
  // Start of a run that ended, past its moment), does nothing more.
  it.each<[string, boolean]>([
    ["Space held on Stop", false],
    ["Space held on Stop while the run ends and its Start's moment passes", true],
  ])("%s stops as the key goes down, and its release does nothing more", async (_name, ends) => {
    held = [];
    clockMs = 0;
    const actions: string[] = [];
    const told: RunPressDetail[] = [];
    const { container } = render(<Fixture answers={ends ? "at once" : "held"} actions={actions} />);
    button().addEventListener("run-press", (e) => told.push((e as CustomEvent<RunPressDetail>).detail));
    await act(async () => pointerClick(1));
    await settle();
    clockMs += 2000;
    await act(async () => void fireEvent.keyDown(button(), { key: " " }));
    expect(actions).toEqual(["start", "stop"]);
    await act(async () => void fireEvent.keyDown(button(), { key: " ", repeat: true }));
    expect(container.querySelector("[data-run-refusal]")?.textContent ?? null).not.toBe(REFUSED_EARLY);
    if (ends) {
      expect(button().textContent).toBe("Start");
      clockMs += START_HOLD_MS + 500;
    }
    await act(async () => void (fireEvent.keyUp(button(), { key: " " }) && fireEvent.click(button(), { detail: 0 })));
    await settle();
    expect(actions).toEqual(["start", "stop"]);
    expect(told.filter((press) => press.taken)).toEqual([
      { taken: true, face: "start" },
      { taken: true, face: "stop" },
    ]);
    expect(button().textContent).toBe("Start");
  });

  it("takes a click on Stop at once when it opens on a run that goes on", async () => {
    held = [];
    clockMs = 0;
    const actions: string[] = [];
    render(<Fixture answers="at once" actions={actions} running />);
    await act(async () => pointerClick(1));
    expect(actions).toEqual(["stop"]);
  });

  // A start in progress is busy, and a press on it stops the run: an assistive tool that leaves
  // disabled controls alone still reaches it. A stop in progress takes nothing more.
  it("shows itself busy, for assistive tools too, and disabled only while it stops", async () => {
    held = [];
    clockMs = 0;
    render(<Fixture answers="held" actions={[]} />);
    const state = () => [button().textContent, button().getAttribute("aria-busy"), button().getAttribute("aria-disabled")];
    await act(async () => pointerClick(1));
    expect(state()).toEqual(["Working...", "true", "false"]);
    await settle();
    expect(state()).toEqual(["Stop", "false", "false"]);
    clockMs += 2000;
    await act(async () => pointerClick(1));
    expect(state()).toEqual(["Stopping...", "true", "true"]);
    await settle();
    expect(state()).toEqual(["Start", "false", "false"]);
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
        onStart: () => {
          actions.push(`start ${robot}`);
          setRunning((all) => ({ ...all, [robot]: true }));
        },
        onStop: () => {
          actions.push(`stop ${robot}`);
          setRunning((all) => ({ ...all, [robot]: false }));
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

  // Each press the control decides on is told on the control, taken or refused, so that a watcher
  // of the page knows it arrived.
  it("tells every press it took or refused", async () => {
    held = [];
    clockMs = 0;
    const told: RunPressDetail[] = [];
    render(<Fixture answers="at once" actions={[]} />);
    button().addEventListener("run-press", (event) => told.push((event as CustomEvent<RunPressDetail>).detail));
    await act(async () => pointerClick(1));
    await act(async () => pointerClick(2));
    await act(async () => pointerClick(1));
    await act(async () => pointerClick(1));
    expect(told).toEqual([
      { taken: true, face: "start" },
      { taken: false, face: "stop", why: "double" },
      { taken: true, face: "stop" },
      { taken: false, face: "start", why: "held" },
    ]);
  });

  // A start the page did not make (a kiosk host started from the desktop) is one whose run exists:
  // a press on it stops at once.
  it("stops at once on a press while a start made elsewhere is pending", async () => {
    clockMs = 0;
    const actions: string[] = [];
    function Elsewhere() {
      const control = useRunControl({ face: "start", pending: "start", now: () => clockMs, onStart: () => actions.push("start"), onStop: () => actions.push("stop") });
      return (
        <button type="button" {...control.handlers}>
          {control.stopping ? "Stopping..." : "Starting..."}
        </button>
      );
    }
    render(<Elsewhere />);
    await act(async () => pointerClick(1));
    expect(actions).toEqual(["stop"]);
  });
});
