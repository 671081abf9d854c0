import { describe, expect, it, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";

// A page that has not loaded its toasts' script yet: the module and react-toastify as the window
// has them at its start (the cases' setup loads them for every other case).
async function freshToasts() {
  vi.resetModules();
  return import("./toast");
}

describe("toasts before their script is there", () => {
  it.each([
    ["before the container is put in place", "before"],
    ["after the container is put in place, before the script has come", "after"],
  ])("a toast asked for %s shows once, when the script has come", async (_, when) => {
    const fresh = await freshToasts();
    if (when === "before") fresh.toast.error("Failed to open link: no browser");
    const { container } = render(<fresh.ToastContainer />);
    // The first page is put in place without the toasts' container.
    expect(container.innerHTML).toBe("");
    if (when === "after") fresh.toast.error("Failed to open link: no browser");
    await act(() => fresh.loadToasts());
    expect(await screen.findByText("Failed to open link: no browser")).toBeTruthy();
    expect(screen.getAllByText("Failed to open link: no browser")).toHaveLength(1);
  });

  it("puts the container in place once the first page is there, with no toast asked for", async () => {
    const fresh = await freshToasts();
    const { container } = render(<fresh.ToastContainer containerId="lane" />);
    await vi.waitFor(() => expect(container.querySelector(".Toastify")).not.toBeNull());
    fresh.toast.info("Teleop process ended: arm", { containerId: "lane" });
    expect(await screen.findByText("Teleop process ended: arm")).toBeTruthy();
  });

  it.each([
    ["info", "Inference already stopped: arm1"],
    ["success", "Model download complete."],
    ["error", "Error: Unknown error occurred"],
    ["warn", "Update check failed"],
  ] as const)("a %s toast keeps its kind", async (kind, text) => {
    const fresh = await freshToasts();
    render(<fresh.ToastContainer />);
    fresh.toast[kind](text);
    const shown = await screen.findByText(text);
    const kindClass = kind === "warn" ? "warning" : kind;
    expect(shown.closest(".Toastify__toast")?.className).toContain(`Toastify__toast--${kindClass}`);
  });
});
