import { describe, expect, it } from "vitest";
import { render } from "@testing-library/react";
import { CutName, tellingPart } from "./CutText";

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

describe("what tells a name apart from the names beside it", () => {
  const part = (name: string, among: string[]) => {
    const [from, to] = tellingPart(name, among);
    return Array.from(name).slice(from, to).join("");
  };
  it.each([
    // Names that differ in their middle keep that word in view, not their common end.
    ["@arm-01-lab-north", ["@arm-01-lab-north", "@arm-02-lab-north"], "01"],
    ["@arm-02-lab-north", ["@arm-01-lab-north", "@arm-02-lab-north"], "02"],
    // Differing in two places: from the first word to the last.
    ["@arm-01-lab-north", ["@arm-02-lab-north", "@arm-01-lab-south"], "01-lab-north"],
    // Differing at the start or at the end.
    ["@left-arm", ["@right-arm"], "left"],
    ["@kestrova-follower-left", ["@kestrova-follower-right"], "left"],
    // One name the start of another: the shorter is told by its end, the longer by what it adds.
    ["@arm", ["@arm-2"], "arm"],
    ["@arm-2", ["@arm"], "-2"],
    // Alone, or beside itself only: its end, as without neighbours.
    ["@arm-01-lab-north", [], "ab-north"],
    ["@arm-01-lab-north", ["@arm-01-lab-north"], "ab-north"],
    ["@🤖1-x", ["@🤖2-x"], "🤖1"],
  ])("%s among %j: %s", (name, among, telling) => expect(part(name, among)).toBe(telling));

  it("keeps the telling part whole between the parts that give way", () => {
    const { container } = render(<CutName text="@arm-01-lab-north" among={["@arm-01-lab-north", "@arm-02-lab-north"]} />);
    const [whole, head, telling, tail] = [...container.firstElementChild!.children];
    expect([whole.textContent, head.textContent, telling.textContent, tail.textContent]).toEqual(["@arm-01-lab-north", "@arm-", "01", "-lab-north"]);
    expect(telling.hasAttribute("data-cut")).toBe(false);
    expect(head.hasAttribute("data-cut") && tail.hasAttribute("data-cut")).toBe(true);
  });
});
