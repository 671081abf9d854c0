import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { deferred } from "@/test/deferred";
import { KEY_SETTLE_MS, useRunControl } from "./RunControl";

// The clock of the key's moment, moved by the test alone.
let clockMs = 0;

// A run control over a stand-in run: each action flips it between stopped and running, at once
// or when the test settles the pending answer.
function Fixture({ answers, actions }: { answers: "at once" | "held"; actions: string[] }) {
  const [running, setRunning] = useState(false);
  const control = useRunControl({
    face: running ? "stop" : "start",
    now: () => clockMs,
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
const settle = async () => {
  const next = held.shift();
  await act(async () => next?.());
};

const button = () => screen.getByRole("button");
const pointerClick = (detail: number) => {
  fireEvent.pointerDown(button());
  fireEvent.mouseDown(button(), { detail });
  fireEvent.pointerUp(button());
  fireEvent.mouseUp(button(), { detail });
  fireEvent.click(button(), { detail });
};
const enter = (repeat = false) => {
  fireEvent.keyDown(button(), { key: "Enter", repeat });
  // A browser clicks a button on Enter unless the key press was refused.
  if (!repeat) fireEvent.click(button(), { detail: 0 });
};

// "later": the user took a moment (more than the key's) before the next press.
type Step = (() => void) | "settle" | "later";

describe("a run control takes one action per deliberate press", () => {
  it.each<[string, "at once" | "held", Step[], string[], string]>([
    // The run answers before the second click of a double click arrives.
    ["a double click on Start", "at once", [() => pointerClick(1), () => pointerClick(2)], ["start"], "Stop"],
    ["a double click on Stop", "at once", [() => pointerClick(1), () => pointerClick(1), () => pointerClick(2)], ["start", "stop"], "Start"],
    ["a triple click", "at once", [() => pointerClick(1), () => pointerClick(2), () => pointerClick(3)], ["start"], "Stop"],
    // The run is still starting when the second click arrives.
    ["a second click while the start is pending", "held", [() => pointerClick(1), () => pointerClick(1), "settle"], ["start"], "Stop"],
    [
      "a press during the pending start released after the label changed",
      "held",
      [
        () => pointerClick(1),
        () => fireEvent.pointerDown(button()),
        "settle",
        () => fireEvent.click(button(), { detail: 1 }),
      ],
      ["start"],
      "Stop",
    ],
    ["Enter twice while the stop is pending", "held", ["later", () => enter(), "settle", "later", () => enter(), () => enter(), "settle"], ["start", "stop"], "Start"],
    // The stop answers before the second Enter arrives.
    ["Enter twice on Stop", "at once", ["later", () => enter(), "later", () => enter(), () => enter()], ["start", "stop"], "Start"],
    ["a held Enter's repeats", "at once", ["later", () => enter(), "later", () => enter(true), () => enter(true)], ["start"], "Stop"],
    ["Space pressed too soon, released later", "at once", [() => fireEvent.keyDown(button(), { key: " " }), "later", () => fireEvent.keyUp(button(), { key: " " }), () => fireEvent.click(button(), { detail: 0 })], [], "Start"],
    // Deliberate presses after the label changed still act, by pointer, key or assistive click.
    ["a click, then another once Stop shows", "at once", [() => pointerClick(1), () => pointerClick(1)], ["start", "stop"], "Start"],
    ["Enter, then Enter again a moment after Stop shows", "held", ["later", () => enter(), "settle", "later", () => enter()], ["start", "stop"], "Working..."],
    ["a click without a press, as assistive tools send", "at once", [() => fireEvent.click(button(), { detail: 0 })], ["start"], "Stop"],
  ])("%s", async (_case, answers, steps, expected, label) => {
    held = [];
    clockMs = 0;
    const actions: string[] = [];
    render(<Fixture answers={answers} actions={actions} />);
    for (const step of steps) {
      if (step === "settle") await settle();
      else if (step === "later") clockMs += KEY_SETTLE_MS;
      else await act(async () => step());
    }
    expect(actions).toEqual(expected);
    expect(button().textContent).toBe(label);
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
});
