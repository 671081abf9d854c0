import { existsSync, readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";
import { pageSourcesCalling } from "@/test/pageSources";
import { COMMAND_NAMES, FACILITY_COMMAND_NAMES, UNANSWERED_NAMES, core, facilities } from "./commands";
import { installBridge } from "@/test/fakeBridge";

// The list the build prints from the core: the command table's names, each with the keys of the
// arguments object it reads (a key the call may leave out ends in "?"), then the facility
// commands the access rules admit. ctest names it; a run of its own reads the default build
// folder's.
const LIST = process.env.QUORIN_COMMAND_NAMES ?? resolve("../build/ui/command-names.txt");

function coreNames(): { commands: string[]; keys: Map<string, string[]>; facilityCommands: Set<string> } {
  if (!existsSync(LIST)) {
    throw new Error(`No list of the core's command names at ${LIST}: build the program first (make build)`);
  }
  const lines = readFileSync(LIST, "utf8").split("\n").filter(Boolean).map((line) => line.split(" "));
  const commands = lines.filter(([name]) => !name.startsWith("plugin:"));
  return {
    commands: commands.map(([name]) => name),
    keys: new Map(commands.map(([name, ...keys]) => [name, keys])),
    facilityCommands: new Set(lines.filter(([name]) => name.startsWith("plugin:")).map(([name]) => name)),
  };
}

// The keys of each command's arguments object as the client's types declare them, in the form
// of the core's list, read with the compiler from the client's own source.
function clientArgumentKeys(): Map<string, string[]> {
  const source = resolve("src/lib/commands.ts");
  const configPath = resolve("tsconfig.json");
  const config = ts.parseJsonConfigFileContent(ts.readConfigFile(configPath, ts.sys.readFile).config, ts.sys, dirname(configPath));
  const program = ts.createProgram([source], { ...config.options, noEmit: true });
  const checker = program.getTypeChecker();
  let table: ts.VariableDeclaration | undefined;
  const find = (node: ts.Node): void => {
    if (ts.isVariableDeclaration(node) && ts.isIdentifier(node.name) && node.name.text === "COMMANDS") table = node;
    else ts.forEachChild(node, find);
  };
  find(program.getSourceFile(source)!);
  if (!table) throw new Error("commands.ts declares no COMMANDS table");
  const at = table;
  const keys = new Map<string, string[]>();
  for (const command of checker.getPropertiesOfType(checker.getTypeAtLocation(at.name))) {
    const row = checker.getTypeOfSymbolAtLocation(command, at);
    const args = checker.getTypeOfSymbolAtLocation(row.getProperty("args")!, at);
    keys.set(
      command.name,
      checker.getPropertiesOfType(args).map((key) => (key.flags & ts.SymbolFlags.Optional ? `${key.name}?` : key.name)),
    );
  }
  return keys;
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

  it("gives each command the argument keys the core reads, optional where the core lets a call leave them out", () => {
    const { keys: table } = coreNames();
    const declared = clientArgumentKeys();
    expect([...declared.keys()].sort()).toEqual([...COMMAND_NAMES].sort());
    const differing = [...declared]
      .map(([name, keys]) => ({ name, client: [...keys].sort(), core: [...(table.get(name) ?? [])].sort() }))
      .filter(({ client, core: reads }) => client.join(" ") !== reads.join(" "));
    expect(differing).toEqual([]);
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
    // The client itself, the bridge, and the tests' stand-in for the window's bridge.
    expect(pageSourcesCalling("invoke", ["lib/bridge.ts", "lib/commands.ts", "test/fakeBridge.ts"])).toEqual([]);
  });
});
