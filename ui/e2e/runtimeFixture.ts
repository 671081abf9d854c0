// A loopback update server for the runtime installer, as the installer's own tests use it: the
// module archive and the update manifest from a folder, with the stand-in package tool `uv` put
// first on PATH. The archive holds the runtime's layout with stand-ins for the inference script
// and the hub client library, so that a real installation can later run models and downloads.

import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";

const setupTests = resolve(__dirname, "../../tests/setup");
export const COMMIT = "0123456789abcdef0123456789abcdef01234567";

// The hub client as the download script imports it: the repository's files and the bytes each
// download writes come from fake_hub.json beside it, one write at a time; a write with "after"
// waits until that file exists, a gate the flow opens.
const STAND_IN_HUB = `import json, os, time

_here = os.path.dirname(os.path.abspath(__file__))

def _spec():
    with open(os.path.join(_here, "fake_hub.json")) as f:
        return json.load(f)

class _Item:
    def __init__(self, path, size):
        self.path = path
        self.size = size

class HfApi:
    def list_repo_tree(self, **kwargs):
        for item in _spec().get("tree", []):
            yield _Item(item["path"], item["size"])

def snapshot_download(**kwargs):
    local_dir = kwargs["local_dir"]
    for write in _spec().get("writes", []):
        while write.get("after") and not os.path.exists(write["after"]):
            time.sleep(0.01)
        path = os.path.join(local_dir, *write["path"].split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "ab") as f:
            f.write(b"x" * write["bytes"])
    return local_dir
`;

// Runs until it is ended, printing one line at its start and one for each step, a step a second.
const STAND_IN_INFERENCE = `import sys, time
print("inference started " + " ".join(sys.argv[1:]), flush=True)
step = 0
while True:
    time.sleep(1)
    step += 1
    print("inference step " + str(step), flush=True)
`;

const COMPILE = `import os
open(os.path.join(os.path.dirname(__file__), "compiled.txt"), "w").write("ok")
`;

const ARCHIVE_FILES: Record<string, string> = {
  "lerobot-quorin/pyproject.toml": '[project]\nname = "lerobot-quorin"\n',
  "lerobot-quorin/src/lerobot/__init__.py": "",
  "lerobot-quorin/src/lerobot/robots/kestrova/kestrova/protobuf/compile.py": COMPILE,
  "lerobot-quorin/src/lerobot/control/kestrova/kestrova/inference.py": STAND_IN_INFERENCE,
  "lerobot-quorin/src/huggingface_hub/__init__.py": STAND_IN_HUB,
};

function writeArchive(path: string): void {
  const made = spawnSync(
    "python3",
    [
      "-c",
      `import json, sys, zipfile
files = json.loads(sys.stdin.read())
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for name, text in files.items():
        z.writestr(name, text)`,
      path,
    ],
    { input: JSON.stringify(ARCHIVE_FILES) },
  );
  if (made.status !== 0) throw new Error(`the module archive was not made: ${made.stderr}`);
}

export class RuntimeServer {
  private readonly root = mkdtempSync(join(tmpdir(), "quorin-e2e-runtime-"));
  private server?: ChildProcess;
  private base = "";

  async start(): Promise<void> {
    const folder = join(this.root, "www", "updater");
    mkdirSync(folder, { recursive: true });
    writeArchive(join(folder, "lerobot-quorin.zip"));
    writeFileSync(
      join(folder, "latest.json"),
      JSON.stringify({ version: "1.2.0", modules: { "lerobot-quorin": { commit: COMMIT, branch: "main" } } }),
    );
    this.server = spawn("python3", [join(setupTests, "http_server.py"), join(this.root, "www")], {
      stdio: ["ignore", "pipe", "inherit"],
    });
    const port = await new Promise<string>((resolvePort, reject) => {
      const lines = createInterface({ input: this.server!.stdout! });
      lines.once("line", (line) => resolvePort(line.trim()));
      this.server!.once("exit", () => reject(new Error("the update server did not start")));
    });
    this.base = `http://127.0.0.1:${port}`;
  }

  // What the program needs to install from this server.
  env(): Record<string, string> {
    return {
      PATH: `${join(setupTests, "fake_uv")}:${process.env.PATH ?? ""}`,
      KESTROVA_LEROBOT_ZIP_URL: `${this.base}/updater/lerobot-quorin.zip`,
      KESTROVA_UPDATER_URL: `${this.base}/updater/latest.json`,
    };
  }

  async stop(): Promise<void> {
    const server = this.server;
    if (server && server.exitCode === null && server.signalCode === null) {
      const ended = new Promise<void>((r) => server.once("exit", () => r()));
      server.kill("SIGTERM");
      await ended;
    }
    rmSync(this.root, { recursive: true, force: true });
  }
}

// Makes the installed runtime's interpreter find the module's own sources, as the editable
// install of the real package tool does.
export function linkModuleSources(moduleDir: string): void {
  const lib = join(moduleDir, ".venv", "lib");
  const version = readdirSync(lib).find((name) => name.startsWith("python3") && existsSync(join(lib, name, "site-packages")));
  if (!version) throw new Error(`no site-packages under ${lib}`);
  writeFileSync(join(lib, version, "site-packages", "lerobot_quorin_src.pth"), `${join(moduleDir, "src")}\n`);
}

export function writeStandInHub(moduleDir: string, spec: unknown): void {
  writeFileSync(join(moduleDir, "src", "huggingface_hub", "fake_hub.json"), JSON.stringify(spec));
}
