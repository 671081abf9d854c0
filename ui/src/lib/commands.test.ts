import { existsSync, readFileSync, readdirSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { COMMAND_NAMES, FACILITY_COMMAND_NAMES, UNANSWERED_NAMES, core, facilities } from "./commands";
import { installBridge } from "@/test/fakeBridge";

// The list the build prints from the core: the command table's names, then the facility commands
// the access rules admit. ctest names it; a run of its own reads the default build folder's.
const LIST = process.env.QUORIN_COMMAND_NAMES ?? resolve("../build/ui/command-names.txt");

function coreNames(): { commands: string[]; facilityCommands: Set<string> } {
  if (!existsSync(LIST)) {
    throw new Error(`No list of the core's command names at ${LIST}: build the program first (make build)`);
  }
  const names = readFileSync(LIST, "utf8").split("\n").filter(Boolean);
  return {
    commands: names.filter((name) => !name.startsWith("plugin:")),
    facilityCommands: new Set(names.filter((name) => name.startsWith("plugin:"))),
  };
}

describe("command client against the core's command table", () => {
  it("declares exactly the commands of the core's table", () => {
    const { commands } = coreNames();
    expect(commands.length).toBeGreaterThan(0);
    const declared = new Set(COMMAND_NAMES);
    const table = new Set(commands);
    expect({
      missingFromClient: commands.filter((name) => !declared.has(name)),
      missingFromCore: COMMAND_NAMES.filter((name) => !table.has(name)),
    }).toEqual({ missingFromClient: [], missingFromCore: [] });
  });

  it("calls as unanswered only names that no command of the core carries", () => {
    const table = new Set(coreNames().commands);
    expect(UNANSWERED_NAMES.filter((name) => table.has(name))).toEqual([]);
  });

  it("calls only facility commands that the access rules admit", () => {
    const { facilityCommands } = coreNames();
    expect(facilityCommands.size).toBeGreaterThan(0);
    expect(FACILITY_COMMAND_NAMES.filter((name) => !facilityCommands.has(name))).toEqual([]);
  });
});

describe("command client", () => {
  it("calls each command by its name, with its arguments or an empty object", async () => {
    const bridge = installBridge({
      read_calibration: () => [{}, false],
      setup_check: () => ({ installed: true, missing: [] }),
      "plugin:dialog|confirm": () => true,
    });
    await expect(core.read_calibration({ robotType: "kestrova", nickname: "arm" })).resolves.toEqual([{}, false]);
    await expect(core.setup_check()).resolves.toEqual({ installed: true, missing: [] });
    await expect(facilities.dialog.confirm({ message: "Update now?" })).resolves.toBe(true);
    expect(bridge.calls).toEqual([
      { cmd: "read_calibration", args: { robotType: "kestrova", nickname: "arm" } },
      { cmd: "setup_check", args: {} },
      { cmd: "plugin:dialog|confirm", args: { message: "Update now?" } },
    ]);
  });

  it("is the only caller of the bridge's invoke among the page's sources", () => {
    const root = resolve("src");
    // The client itself, the bridge, and the tests' stand-in for the window's bridge.
    const own = new Set(["lib/bridge.ts", "lib/commands.ts", "test/fakeBridge.ts"]);
    const callers: string[] = [];
    const walk = (folder: string) => {
      for (const entry of readdirSync(folder, { withFileTypes: true })) {
        const path = join(folder, entry.name);
        if (entry.isDirectory()) walk(path);
        else if (/\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) && !own.has(relative(root, path))) {
          if (/\binvoke\s*[<(]/.test(readFileSync(path, "utf8"))) callers.push(relative(root, path));
        }
      }
    };
    walk(root);
    expect(callers).toEqual([]);
  });
});
