import { describe, expect, it } from "vitest";
import { openerFailure } from "./opener";

describe("why something did not open, in words", () => {
  it.each([
    ["Failed to open https://x: xdg-open: No such file or directory (os error 2)", "the link", "Could not open the link: no program to open links is installed on this computer (xdg-open was not found)."],
    ["Failed to open /m: xdg-open was killed by signal 9", "the modules folder", "Could not open the modules folder: this computer has no program set up to open folders (xdg-open was killed by signal 9)."],
    ["Not allowed to open url file:///etc/passwd", "the link", "Could not open the link: this window may not open it."],
    ["Failed to open /m: Permission denied (os error 13)", "the modules folder", "Could not open the modules folder: Permission denied"],
    [new Error("the page's own reason"), "the log folder", "Could not open the log folder: the page's own reason"],
    [undefined, "the log folder", "Could not open the log folder."],
  ])("%j opening %s", (error, what, text) => expect(openerFailure(error, what)).toBe(text));
});
