import { describe, expect, it } from "vitest";
import { render } from "@testing-library/react";
import { CutName } from "./CutText";

describe("a name cut in its middle", () => {
  it.each([
    // Names that differ only at their ends keep their ends in view.
    ["@kestrova-follower-left", "@kestrova-follo", "wer-left"],
    ["@kestrova-follower-right", "@kestrova-follow", "er-right"],
    ["@a1", "@a", "1"],
    ["", "", ""],
    // A character outside the basic plane is never split in two.
    ["@🤖🤖🤖🤖", "@🤖🤖", "🤖🤖"],
  ])("%s", (name, head, end) => {
    const { container } = render(<CutName text={name} />);
    const [whole, start, rest] = [...container.firstElementChild!.children].map((part) => part.textContent);
    expect({ whole, start, rest }).toEqual({ whole: name, start: head, rest: end });
    // Only the start gives way to the ellipsis.
    expect(container.querySelector("[data-cut]")?.textContent).toBe(head);
  });
});
