// The device as the kiosk flows need it: the stand-in robot runtime of the core's tests in the
// device's project folder (a private /opt inside the flows' namespaces), and stand-ins for
// `sudo` and `nmcli` first on PATH, which record their arguments and input.

import { spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";

const sourceDir = process.env.QUORIN_SOURCE_DIR ?? resolve(__dirname, "../../..");
const fakeSources = join(sourceDir, "tests/support/fake_runtime");

export const DEVICE_DIR = "/opt/quorin-studio";
const TOOLS_DIR = "/opt/quorin-e2e-tools";

export const SCRIPTS = {
  host: "src/lerobot/robots/kestrova/kestrova/kestrova/kestrova_host.py",
  autoCalibrate: "src/lerobot/scripts/kestrova/calibration/auto_calibrate.py",
  battery: "src/lerobot/scripts/kestrova/battery/battery.py",
  setAccessPoint: "scripts/connection/local/set_access_point.py",
  setWifi: "scripts/connection/local/set_wifi.py",
} as const;

export type Step =
  | { out: string }
  | { err: string }
  | { sleep: number }
  | { wait_file: string; timeout?: number }
  | { touch: string };

export interface Behaviour {
  steps: Step[];
  exit_code?: number;
  interrupt_exit_code?: number;
}

function write(path: string, text: string) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

const key = (script: string) => script.replace(/\//g, "__");

export class StandInDevice {
  readonly root = DEVICE_DIR;
  readonly tools: string;

  // Without the runtime the flow puts its own device folder in place.
  constructor({ withRuntime = true }: { withRuntime?: boolean } = {}) {
    if (process.env.QUORIN_KIOSK_ISOLATED !== "1") throw new Error("the kiosk flows run through e2e/kiosk/isolated.sh");
    this.tools = TOOLS_DIR;
    rmSync(this.tools, { recursive: true, force: true });
    this.makeTools();
    rmSync(this.root, { recursive: true, force: true });
    if (withRuntime) this.makeRuntime();
  }

  private makeRuntime() {
    const module = join(this.root, "modules/lerobot-quorin");
    const fake = join(this.root, ".fake");
    mkdirSync(join(fake, "behaviour"), { recursive: true });
    mkdirSync(join(fake, "runs"), { recursive: true });
    mkdirSync(join(fake, "scratch"), { recursive: true });
    copyFileSync(join(fakeSources, "fake_script.py"), join(fake, "fake_script.py"));
    const version = spawnSync("/usr/bin/python3", ["-c", "import sys; print('%d.%d' % sys.version_info[:2])"]).stdout.toString().trim();
    const venv = join(module, ".venv");
    write(join(venv, "pyvenv.cfg"), `home = /usr/bin\ninclude-system-site-packages = false\nversion = ${version}\n`);
    mkdirSync(join(venv, "bin"), { recursive: true });
    symlinkSync("/usr/bin/python3", join(venv, "bin/python"));
    write(join(venv, "lib", `python${version}`, "site-packages/lerobot_src.pth"), `${join(module, "src")}\n`);
    for (const pkg of ["src/lerobot", "src/lerobot/robots", "src/lerobot/robots/kestrova", "src/lerobot/robots/kestrova/kestrova",
      "src/lerobot/robots/kestrova/kestrova/kestrova"]) {
      write(join(module, pkg, "__init__.py"), "");
    }
    const launcher = readFileSync(join(fakeSources, "launcher.py"), "utf8");
    for (const script of Object.values(SCRIPTS)) write(this.scriptPath(script), launcher);
    this.set(SCRIPTS.host, { steps: [{ out: "fake robot host started" }, { sleep: 300 }], interrupt_exit_code: 0 });
    this.set(SCRIPTS.battery, { steps: [{ out: '{"voltage":12.3,"percent":87,"charging":false}' }] });
    this.set(SCRIPTS.autoCalibrate, { steps: [{ out: "Calibration complete" }] });
    this.set(SCRIPTS.setAccessPoint, { steps: [{ out: '{"status":"SUCCESS","ip_address":"10.42.0.1"}' }] });
    this.set(SCRIPTS.setWifi, { steps: [{ out: '{"status":"SUCCESS","ip_address":"192.0.2.10"}' }] });
  }

  private makeTools() {
    // sudo -n TOOL...: chpasswd records its input and fails when told to; python runs the
    // stand-in script as the real sudo would.
    this.tool(
      "sudo",
      `[ "$1" = -n ] && shift
if [ "$1" = chpasswd ]; then
  cat > "${this.tools}/chpasswd.stdin"
  exit 0
fi
if [ "$1" = python ]; then shift; exec /usr/bin/python3 "$@"; fi
exec "$@"`,
    );
    // nmcli answers its queries from the files the flow writes (active connections, the scan,
    // the current network); every other call succeeds silently.
    this.tool(
      "nmcli",
      `case "$*" in
  *"connection show --active"*) cat "${this.tools}/nmcli.active" 2>/dev/null ;;
  *"SSID,SIGNAL,SECURITY"*) cat "${this.tools}/nmcli.scan" 2>/dev/null ;;
  *"ACTIVE,SSID,SIGNAL"*) cat "${this.tools}/nmcli.current" 2>/dev/null ;;
esac
exit 0`,
    );
  }

  private tool(name: string, body: string) {
    const file = join(this.tools, name);
    write(file, `#!/bin/sh\nprintf '%s\\n' "$*" >> "${this.tools}/${name}.calls"\n${body}\n`);
    chmodSync(file, 0o755);
  }

  scriptPath(script: string): string {
    return script.startsWith("scripts/") ? join(this.root, script) : join(this.root, "modules/lerobot-quorin", script);
  }

  set(script: string, behaviour: Behaviour) {
    const target = join(this.root, ".fake/behaviour", `${key(script)}.json`);
    write(`${target}.tmp`, JSON.stringify(behaviour));
    renameSync(`${target}.tmp`, target);
  }

  runs(script: string): number {
    const folder = join(this.root, ".fake/runs", key(script));
    return existsSync(folder) ? readdirSync(folder).filter((name) => name.endsWith(".rec") && !name.startsWith(".")).length : 0;
  }

  scratch(name: string): string {
    return join(this.root, ".fake/scratch", name);
  }

  toolCalls(name: string): string[] {
    const file = join(this.tools, `${name}.calls`);
    return existsSync(file) ? readFileSync(file, "utf8").split("\n").filter(Boolean) : [];
  }

  toolFile(name: string): string {
    return join(this.tools, name);
  }

  // What the program's environment needs to find the device.
  env(): Record<string, string> {
    return { PATH: `${this.tools}:${process.env.PATH ?? ""}`, KESTROVA_PROJECT_ROOT: this.root };
  }
}
