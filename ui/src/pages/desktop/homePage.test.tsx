import { describe, expect, it, vi } from "vitest";
import { fireEvent, screen, waitFor } from "@testing-library/react";
import { ToastContainer } from "react-toastify";
import { installBridge, type Answer } from "@/test/fakeBridge";
import { renderInApp } from "@/test/render";
import { pageLoader } from "@/lib/navigation";
import HomePage from "./HomePage";
import { STORE_URL, SUPPORT_INVITE_URL } from "./links";

function renderHome() {
  renderInApp(
    <>
      <HomePage />
      <ToastContainer />
    </>,
  );
}

describe("desktop home page", () => {
  it("goes to the robot list inside the window", () => {
    const load = vi.spyOn(pageLoader, "load").mockImplementation(() => {});
    window.history.replaceState(null, "", "/desktop/");
    installBridge();
    renderHome();
    vi.useFakeTimers();
    try {
      fireEvent.click(screen.getByRole("button", { name: "Go to Robots" }));
      expect(window.location.pathname).toBe("/desktop/robot/");
      // Past the navigation's fallback: no full page load followed.
      vi.advanceTimersByTime(1000);
      expect(load).not.toHaveBeenCalled();
    } finally {
      vi.useRealTimers();
    }
  });

  const refused: Answer = () => {
    throw "Not allowed to open url";
  };
  it.each([
    ["Visit the Store", "link", STORE_URL, () => null, null],
    ["Join Support Discord", "button", SUPPORT_INVITE_URL, () => null, null],
    ["Visit the Store", "link", STORE_URL, refused, "Could not open the link: this window may not open it."],
    ["Join Support Discord", "button", SUPPORT_INVITE_URL, refused, "Could not open the link: this window may not open it."],
  ] as [string, "link" | "button", string, Answer, string | null][])("%s (a %s) opens %s in the system's browser (failure toast: %s)", async (name, role, url, answer, failure) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const load = vi.spyOn(pageLoader, "load").mockImplementation(() => {});
    window.history.replaceState(null, "", "/desktop/");
    const bridge = installBridge({ "plugin:opener|open_url": answer });
    renderHome();
    const target = screen.getByRole(role, { name: new RegExp(`${name}$`) });
    // A link click that the page did not take over would leave the window for the address.
    expect(fireEvent.click(target)).toBe(role === "button");
    await waitFor(() => expect(bridge.callsOf("plugin:opener|open_url")).toEqual([{ url }]));
    if (failure) expect(await screen.findByText(failure)).toBeTruthy();
    else {
      await new Promise((done) => setTimeout(done, 0));
      expect(screen.queryByText(/Could not open/)).toBeNull();
    }
    expect(window.location.pathname).toBe("/desktop/");
    expect(load).not.toHaveBeenCalled();
  });
});
