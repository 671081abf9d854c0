import { existsSync, readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

// The list the build prints from the core: each event's name, then the keys of its payload
// object, or ":text" for a payload that is one text. ctest names it; a run of its own reads the
// default build folder's.
const LIST = process.env.QUORIN_EVENT_NAMES ?? resolve("../build/ui/event-names.txt");

interface CorePayload {
  text: boolean;
  keys: string[];
}

function coreEvents(): Map<string, CorePayload> {
  if (!existsSync(LIST)) {
    throw new Error(`No list of the core's events at ${LIST}: build the program first (make build)`);
  }
  const lines = readFileSync(LIST, "utf8").split("\n").filter(Boolean).map((line) => line.split(" "));
  return new Map(lines.map(([name, ...rest]) => [name, { text: rest[0] === ":text", keys: rest.filter((key) => key !== ":text") }]));
}

// Each event the page's table declares with the payload it reads: "text" for a string, else the
// keys of the payload's type, read with the compiler from events.ts itself (once: a program
// takes seconds to make).
let declared: Map<string, CorePayload> | undefined;
function pageEvents(): Map<string, CorePayload> {
  declared ??= readPageEvents();
  return declared;
}

function readPageEvents(): Map<string, CorePayload> {
  const source = resolve("src/lib/events.ts");
  const configPath = resolve("tsconfig.json");
  const config = ts.parseJsonConfigFileContent(ts.readConfigFile(configPath, ts.sys.readFile).config, ts.sys, dirname(configPath));
  const program = ts.createProgram([source], { ...config.options, noEmit: true });
  const checker = program.getTypeChecker();
  let table: ts.InterfaceDeclaration | undefined;
  const find = (node: ts.Node): void => {
    if (ts.isInterfaceDeclaration(node) && node.name.text === "CoreEvents") table = node;
    else ts.forEachChild(node, find);
  };
  find(program.getSourceFile(source)!);
  if (!table) throw new Error("events.ts declares no CoreEvents table");
  const at = table;
  const events = new Map<string, CorePayload>();
  for (const event of checker.getPropertiesOfType(checker.getTypeAtLocation(at.name))) {
    const payload = checker.getTypeOfSymbolAtLocation(event, at);
    const text = (payload.flags & ts.TypeFlags.String) !== 0;
    events.set(event.name, { text, keys: text ? [] : checker.getPropertiesOfType(payload).map((key) => key.name) });
  }
  return events;
}

describe("event listeners against the core's events", () => {
  it("listen only to events the core sends", () => {
    const core = coreEvents();
    expect(core.size).toBeGreaterThan(0);
    expect([...pageEvents().keys()].filter((name) => !core.has(name))).toEqual([]);
  });

  it("read only payload keys the core sends, and a text where the core sends one", () => {
    const core = coreEvents();
    const differing = [...pageEvents()]
      .map(([name, page]) => {
        const sent = core.get(name);
        if (!sent) return undefined;
        const unsent = page.keys.filter((key) => !sent.keys.includes(key));
        return page.text !== sent.text || unsent.length > 0 ? { name, pageText: page.text, coreText: sent.text, unsent } : undefined;
      })
      .filter(Boolean);
    expect(differing).toEqual([]);
  });
});
