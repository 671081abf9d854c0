import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { renderInApp } from "@/test/render";
import { VirtualKeyboardPanel } from "./VirtualKeyboardPanel";
import { useVirtualKeyboard, type VirtualKeyboard } from "./VirtualKeyboardProvider";
import { keyAction, LAYOUTS } from "./layouts";

// A page with a controlled field, so that the test sees what the page's own state received.
function Page({ initial = "", type = "text", readOnly = false, disabled = false, area = false }) {
  const [value, setValue] = useState(initial);
  const props = {
    "aria-label": "field",
    value,
    readOnly,
    disabled,
    onChange: (e: { target: { value: string } }) => setValue(e.target.value),
  };
  return (
    <>
      {area ? <textarea {...props} /> : <input type={type} {...props} />}
      <output data-testid="page-value">{value}</output>
      <input aria-label="second" defaultValue="" />
      <input aria-label="check" type="checkbox" />
      <VirtualKeyboardPanel />
    </>
  );
}

const field = () => screen.getByLabelText("field") as HTMLInputElement;
const mirror = () => document.querySelector("[data-vk-mirror='true']") as HTMLInputElement | null;
const press = (...keys: string[]) => {
  for (const key of keys) {
    const button = Array.from(document.querySelectorAll<HTMLElement>("[data-key]")).find((b) => b.dataset.key === key);
    if (!button) throw new Error(`no key ${key}`);
    fireEvent.click(button);
  }
};

// Lets what the focus handlers put off run (they open the panel on a zero-delay timer, and timers
// of one delay run in the order they were set): whatever they would have opened is open then.
const afterDeferredWork = () => act(() => new Promise<void>((done) => setTimeout(done, 0)));

async function openOn(element: HTMLElement, caret?: [number, number]) {
  const input = element as HTMLInputElement;
  if (caret) input.setSelectionRange(caret[0], caret[1]);
  act(() => input.focus());
  await waitFor(() => expect(mirror()).not.toBeNull());
  // The panel moves the focus to its mirror a moment later; keys pressed before that could act
  // on the mirror's default caret instead of the field's selection.
  await waitFor(() => {
    const m = mirror()!;
    expect(document.activeElement).toBe(m);
    if (caret) expect([m.selectionStart, m.selectionEnd]).toEqual(caret);
  });
}

describe("on-screen keyboard panel", () => {
  it.each([
    ["x then Cancel leaves the text", ["x"], "cancel", "abc"],
    ["x then Confirm keeps it", ["x"], "confirm", "axbc"],
    ["⌫ then the backdrop restores", ["⌫"], "backdrop", "abc"],
  ])("%s", async (_, keys, end, expected) => {
    renderInApp(<Page initial="abc" />, { kiosk: true });
    const input = field();
    input.setSelectionRange(1, 1);
    await openOn(input, [1, 1]);
    press(...keys);
    expect(screen.getByTestId("page-value").textContent).toBe(keys[0] === "x" ? "axbc" : "bc");
    if (end === "confirm") press("Confirm");
    else fireEvent.click(screen.getByLabelText(end === "cancel" ? "Close keyboard" : "Close keyboard backdrop"));
    await waitFor(() => expect(mirror()).toBeNull());
    expect(screen.getByTestId("page-value").textContent).toBe(expected);
    expect(input.value).toBe(expected);
    if (end === "confirm") expect([input.selectionStart, input.selectionEnd]).toEqual([2, 2]);
  });

  it.each([
    ["shift acts on one letter", "", [0, 0], ["⇧", "a", "b"], "Ab"],
    ["⌫ at the start changes nothing", "abcd", [0, 0], ["⌫"], "abcd"],
    ["⌫ deletes a selection", "abcd", [1, 3], ["⌫"], "ad"],
    ["Space inserts a space at the caret", "ab", [1, 1], ["Space"], "a b"],
    ["a letter replaces the selection", "abcd", [1, 3], ["z"], "azd"],
    ["123 and +=# reach the symbol layouts", "", [0, 0], ["123", "1", "+=#", "€", "ABC", "q"], "1€q"],
  ])("%s", async (_, initial, caret, keys, expected) => {
    renderInApp(<Page initial={initial} />, { kiosk: true });
    await openOn(field(), caret as [number, number]);
    press(...keys);
    expect(screen.getByTestId("page-value").textContent).toBe(expected);
    expect(mirror()!.value).toBe(expected);
  });

  it.each([
    ["read-only", { readOnly: true }],
    ["disabled", { disabled: true }],
  ])("never writes a %s field, although the mirror changes", async (_, props) => {
    renderInApp(<Page initial="ab" {...props} />, { kiosk: true });
    const input = field();
    // A disabled field cannot take the focus; the focus event comes from the page.
    act(() => {
      input.dispatchEvent(new FocusEvent("focusin", { bubbles: true }));
    });
    await waitFor(() => expect(mirror()).not.toBeNull());
    press("x");
    expect(mirror()!.value).toBe("abx");
    expect(input.value).toBe("ab");
    fireEvent.click(screen.getByLabelText("Close keyboard"));
    expect(input.value).toBe("ab");
  });

  it("hides a password until the eye is pressed, and again at the next opening", async () => {
    renderInApp(<Page initial="secret" type="password" />, { kiosk: true });
    await openOn(field());
    expect(mirror()!.type).toBe("password");
    fireEvent.click(screen.getByLabelText("Show password"));
    expect(mirror()!.type).toBe("text");
    press("Confirm");
    await waitFor(() => expect(mirror()).toBeNull());
    act(() => screen.getByLabelText("second").focus());
    await openOn(field());
    expect(mirror()!.type).toBe("password");
  });

  it("mirrors a text area in a two-row text area, where Enter is a line break", async () => {
    renderInApp(<Page initial="a" area />, { kiosk: true });
    await openOn(screen.getByLabelText("field"));
    expect(mirror()!.tagName).toBe("TEXTAREA");
    fireEvent.keyDown(mirror()!, { key: "Enter" });
    expect(mirror()).not.toBeNull();
  });

  it("confirms on Enter in a one-line mirror", async () => {
    renderInApp(<Page initial="a" />, { kiosk: true });
    await openOn(field());
    fireEvent.keyDown(mirror()!, { key: "Enter" });
    await waitFor(() => expect(mirror()).toBeNull());
  });

  it("writes typing in the mirror itself into the field", async () => {
    renderInApp(<Page initial="" />, { kiosk: true });
    await openOn(field());
    fireEvent.change(mirror()!, { target: { value: "typed" } });
    expect(screen.getByTestId("page-value").textContent).toBe("typed");
  });

  it("never shows in desktop mode", async () => {
    renderInApp(<Page initial="abc" />, { kiosk: false });
    act(() => field().focus());
    await afterDeferredWork();
    expect(mirror()).toBeNull();
  });

  it("shows upper-case letter labels while shift is on", async () => {
    renderInApp(<Page />, { kiosk: true });
    await openOn(field());
    press("⇧");
    expect(document.querySelector('[data-key="q"]')!.textContent).toBe("Q");
  });
});

describe("key layouts", () => {
  it("have three rows each, ending in ⌫, Confirm and Space", () => {
    for (const rows of Object.values(LAYOUTS)) {
      expect(rows).toHaveLength(3);
      expect(rows.map((row) => row[row.length - 1])).toEqual(["⌫", "Confirm", "Space"]);
    }
    expect(LAYOUTS.symbols1[2]).toContain("|");
    expect(LAYOUTS.symbols2[1]).toContain("`");
  });

  it.each([
    ["a", "letters", true, { kind: "insert", text: "A", releaseShift: true }],
    ["1", "symbols1", true, { kind: "insert", text: "1", releaseShift: false }],
    [",", "letters", true, { kind: "insert", text: ",", releaseShift: false }],
    ["+=#", "symbols1", false, { kind: "layout", layout: "symbols2" }],
    ["ABC", "symbols2", false, { kind: "layout", layout: "letters" }],
  ] as const)("%s in %s with shift %s", (key, layout, shift, action) => {
    expect(keyAction(key, layout, shift)).toEqual(action);
  });
});

describe("keyboard provider", () => {
  let keyboard: VirtualKeyboard;
  function Probe() {
    keyboard = useVirtualKeyboard();
    return <output data-testid="state">{`${keyboard.isOpen}:${keyboard.activeEditable?.getAttribute("aria-label") ?? "none"}`}</output>;
  }
  function Fields() {
    return (
      <>
        <input aria-label="one" defaultValue="abcd" />
        <input aria-label="two" defaultValue="" />
        <input aria-label="check" type="checkbox" />
        <textarea aria-label="area" defaultValue="" />
        <input aria-label="mirror" data-vk-mirror="true" />
        <Probe />
      </>
    );
  }
  const state = () => screen.getByTestId("state").textContent;

  it("opens on a text field, switches target while open and ignores the mirror", async () => {
    renderInApp(<Fields />, { kiosk: true });
    act(() => (screen.getByLabelText("one") as HTMLInputElement).focus());
    await waitFor(() => expect(state()).toBe("true:one"));
    act(() => (screen.getByLabelText("two") as HTMLInputElement).focus());
    await waitFor(() => expect(state()).toBe("true:two"));
    act(() => keyboard.close());
    act(() => (screen.getByLabelText("mirror") as HTMLInputElement).focus());
    await afterDeferredWork();
    expect(state()).toBe("false:two");
  });

  it("does not open for a check box", async () => {
    renderInApp(<Fields />, { kiosk: true });
    act(() => (screen.getByLabelText("check") as HTMLInputElement).focus());
    await afterDeferredWork();
    expect(state()).toBe("false:none");
  });

  it("types at the selection and sends input, then change", async () => {
    renderInApp(<Fields />, { kiosk: true });
    const one = screen.getByLabelText("one") as HTMLInputElement;
    const events: string[] = [];
    one.addEventListener("input", () => events.push("input"));
    one.addEventListener("change", () => events.push("change"));
    act(() => one.focus());
    await waitFor(() => expect(state()).toBe("true:one"));
    one.setSelectionRange(2, 2);
    act(() => keyboard.typeText("x"));
    expect(one.value).toBe("abxcd");
    expect(one.selectionStart).toBe(3);
    expect(events).toEqual(["input", "change"]);
  });

  it.each([
    [[1, 3], "ad", 1],
    [[0, 0], "abcd", 0],
    [[4, 4], "abc", 3],
  ])("backspace with the selection %j leaves %s", async (range, expected, caret) => {
    renderInApp(<Fields />, { kiosk: true });
    const one = screen.getByLabelText("one") as HTMLInputElement;
    act(() => one.focus());
    await waitFor(() => expect(state()).toBe("true:one"));
    one.setSelectionRange(range[0], range[1]);
    act(() => keyboard.backspace());
    expect(one.value).toBe(expected);
    expect(one.selectionStart).toBe(caret);
  });

  it("enter blurs a one-line field and breaks the line in a text area", async () => {
    renderInApp(<Fields />, { kiosk: true });
    const one = screen.getByLabelText("one") as HTMLInputElement;
    act(() => one.focus());
    await waitFor(() => expect(state()).toBe("true:one"));
    act(() => keyboard.enter());
    expect(document.activeElement).not.toBe(one);
    const area = screen.getByLabelText("area") as HTMLTextAreaElement;
    act(() => area.focus());
    await waitFor(() => expect(state()).toBe("true:area"));
    act(() => keyboard.enter());
    expect(area.value).toBe("\n");
  });

  it("with no target only writes the console line", () => {
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    renderInApp(<Fields />, { kiosk: true });
    act(() => keyboard.typeText("x"));
    expect(log).toHaveBeenCalledWith("insertAtCursor: No editable element focused");
  });

  it("fails outside the provider", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    function Outside() {
      useVirtualKeyboard();
      return null;
    }
    expect(() => renderInAppWithout(<Outside />)).toThrow("useVirtualKeyboard must be used within VirtualKeyboardProvider");
    error.mockRestore();
  });
});

function renderInAppWithout(ui: React.ReactNode) {
  return render(<>{ui}</>);
}
