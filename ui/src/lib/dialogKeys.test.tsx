import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen } from "@testing-library/react";
import { installBridge } from "@/test/fakeBridge";
import { renderInApp } from "@/test/render";
import { DownloadModelButton } from "@/models/DownloadModelButton";
import { OwnedRobotCard } from "@/pages/desktop/robots/OwnedRobotCard";
import { PairRobotDialog } from "@/pages/desktop/robots/PairRobotDialog";

const target = { host: "10.0.0.5", servicePort: 4000, robotName: "Kestrova", nickname: "arm", robotType: "kestrova" };

// The pair dialog as the robot list opens it: from a button, which gets the focus back.
function PairHost() {
  const [open, setOpen] = useState(false);
  const [code, setCode] = useState("");
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        Pair
      </button>
      <button type="button">Behind</button>
      {open && <PairRobotDialog target={target} code={code} error={null} pairing={false} onCodeChange={setCode} onCancel={() => setOpen(false)} onSubmit={() => {}} />}
    </>
  );
}

const focused = () => document.activeElement as HTMLElement;
const press = (key: string, shiftKey = false) => fireEvent.keyDown(focused() ?? document.body, { key, shiftKey });
const label = (element: Element | null) => element?.getAttribute("aria-label") || element?.getAttribute("placeholder") || element?.textContent?.trim();

describe("the keyboard in an open dialog", () => {
  it.each([
    ["the pair dialog", () => <PairHost />, "Pair", ["Enter 6-digit pairing code", "Cancel"]],
    ["the download dialog", () => <DownloadModelButton />, "Download Model", ["Close", "Enter Hugging Face repo URL or repo ID (org/model)", "Download"]],
  ])("%s keeps Tab inside, closes on Escape and gives the focus back", (_, view, opener, stops) => {
    installBridge({});
    renderInApp(view());
    const button = screen.getByRole("button", { name: opener });
    button.focus();
    fireEvent.click(button);
    const dialog = screen.getByRole("dialog");
    expect(dialog.contains(focused())).toBe(true);
    // Round and round: Tab past the last control comes back to the first, Shift+Tab the other way.
    const seen: (string | undefined)[] = [];
    for (let i = 0; i < stops.length * 2; i += 1) {
      press("Tab");
      expect(dialog.contains(focused())).toBe(true);
      seen.push(label(focused()));
    }
    expect(new Set(seen)).toEqual(new Set(stops.filter((stop) => stop !== "Pair")));
    for (let i = 0; i < stops.length * 2; i += 1) {
      press("Tab", true);
      expect(dialog.contains(focused())).toBe(true);
    }
    // The focus on the page behind (a click there, a script) is taken back in by the next Tab.
    screen.getAllByRole("button", { hidden: true }).find((b) => !dialog.contains(b))!.focus();
    press("Tab");
    expect(dialog.contains(focused())).toBe(true);
    press("Escape");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(focused()).toBe(button);
  });

  it("the card menu closes on Escape, with the focus on its button, and when the focus leaves it", () => {
    const unpair = vi.fn();
    renderInApp(
      <>
        <OwnedRobotCard item={{ id: "1", name: "Kestrova", nickname: "arm", normalizedNickname: "arm", host: "" }} unpairing={false} onUnpair={unpair} />
        <button type="button">Elsewhere</button>
      </>,
    );
    const menuButton = screen.getByRole("button", { name: "Robot settings" });
    fireEvent.click(menuButton);
    screen.getByRole("menuitem", { name: "Unpair" }).focus();
    press("Escape");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(focused()).toBe(menuButton);
    fireEvent.click(menuButton);
    expect(screen.getByRole("menu")).toBeTruthy();
    act(() => screen.getByRole("button", { name: "Elsewhere" }).focus());
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.click(menuButton);
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
    expect(unpair).not.toHaveBeenCalled();
  });
});
