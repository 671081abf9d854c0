// Network namespaces for flows that need a real network between a desktop and a kiosk: two
// namespaces joined by a veth pair, each with a default route over it, so that broadcasts reach
// the other side and nothing leaves the machine. The program window runs in the desktop one;
// the test reaches its WebDriver through a relay over a Unix socket, which crosses namespaces.

import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { createConnection, createServer, type Server, type Socket } from "node:net";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { createInterface } from "node:readline";

let counter = 0;

function ip(...args: string[]): void {
  const result = spawnSync("ip", args, { stdio: ["ignore", "ignore", "pipe"] });
  if (result.status !== 0) throw new Error(`ip ${args.join(" ")}: ${result.stderr?.toString()}`);
}

export class NetnsPair {
  readonly kiosk: string;
  readonly desktop: string;
  readonly kioskIp = "10.212.0.1";
  readonly desktopIp = "10.212.0.2";

  constructor() {
    const tag = `qe${process.pid}x${counter++}`;
    this.kiosk = `${tag}k`;
    this.desktop = `${tag}d`;
    const a = `${tag}a`;
    const b = `${tag}b`;
    ip("netns", "add", this.kiosk);
    ip("netns", "add", this.desktop);
    ip("link", "add", a, "type", "veth", "peer", "name", b);
    ip("link", "set", a, "netns", this.kiosk);
    ip("link", "set", b, "netns", this.desktop);
    ip("-n", this.kiosk, "addr", "add", `${this.kioskIp}/24`, "dev", a);
    ip("-n", this.desktop, "addr", "add", `${this.desktopIp}/24`, "dev", b);
    for (const [ns, dev] of [
      [this.kiosk, a],
      [this.desktop, b],
    ]) {
      ip("-n", ns, "link", "set", "lo", "up");
      ip("-n", ns, "link", "set", dev, "up");
      ip("-n", ns, "route", "add", "default", "dev", dev);
    }
  }

  remove(): void {
    spawnSync("ip", ["netns", "del", this.kiosk]);
    spawnSync("ip", ["netns", "del", this.desktop]);
  }
}

// A relay inside a namespace: the Unix socket at path leads to 127.0.0.1:port there.
const INNER_RELAY = `
const net = require("node:net");
const [path, port] = process.argv.slice(1);
const server = net.createServer((client) => {
  const target = net.connect(Number(port), "127.0.0.1");
  client.pipe(target).pipe(client);
  client.on("error", () => target.destroy());
  target.on("error", () => client.destroy());
});
server.listen(path, () => console.log("ready"));
process.on("SIGTERM", () => process.exit(0));
`;

// 127.0.0.1:<port> here leads to 127.0.0.1:<innerPort> in the namespace.
export class NamespaceRelay {
  private inner?: ChildProcess;
  private outer?: Server;
  private readonly open = new Set<Socket>();
  port = 0;

  async start(netns: string, innerPort: number, socketPath: string): Promise<void> {
    this.inner = spawn("ip", ["netns", "exec", netns, process.execPath, "-e", INNER_RELAY, socketPath, String(innerPort)], {
      stdio: ["ignore", "pipe", "inherit"],
    });
    await new Promise<void>((resolve, reject) => {
      this.inner!.stdout!.once("data", () => resolve());
      this.inner!.once("exit", () => reject(new Error("the namespace relay did not start")));
    });
    this.outer = createServer((client) => {
      const target = createConnection(socketPath);
      this.open.add(client).add(target);
      client.on("close", () => this.open.delete(client));
      target.on("close", () => this.open.delete(target));
      client.pipe(target).pipe(client);
      client.on("error", () => target.destroy());
      target.on("error", () => client.destroy());
    });
    await new Promise<void>((resolve) => this.outer!.listen(0, "127.0.0.1", () => resolve()));
    const address = this.outer.address();
    this.port = typeof address === "object" && address ? address.port : 0;
  }

  async stop(): Promise<void> {
    const closed = new Promise<void>((resolve) => (this.outer ? this.outer.close(() => resolve()) : resolve()));
    for (const socket of this.open) socket.destroy();
    await closed;
    const inner = this.inner;
    if (inner && inner.exitCode === null && inner.signalCode === null) {
      const ended = new Promise<void>((resolve) => inner.once("exit", () => resolve()));
      inner.kill("SIGTERM");
      await ended;
    }
  }
}

// quorin-ipc driven by JSON lines: a command line in, its answer out; events are collected.
export class IpcProcess {
  private readonly child: ChildProcess;
  private readonly waiting: ((line: Record<string, unknown>) => void)[] = [];
  readonly events: { event: string; payload: unknown }[] = [];

  constructor(args: string[], env: NodeJS.ProcessEnv) {
    this.child = spawn(args[0], args.slice(1), { env, stdio: ["pipe", "pipe", "inherit"] });
    createInterface({ input: this.child.stdout! }).on("line", (text) => {
      let line: Record<string, unknown>;
      try {
        line = JSON.parse(text);
      } catch {
        return;
      }
      if (typeof line.event === "string") this.events.push({ event: line.event, payload: line.payload });
      else this.waiting.shift()?.(line);
    });
  }

  call(cmd: string, args: Record<string, unknown> = {}): Promise<{ ok?: unknown; err?: unknown }> {
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      this.child.stdin!.write(`${JSON.stringify({ cmd, args })}\n`);
    });
  }

  async finish(): Promise<void> {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const ended = new Promise<void>((resolve) => this.child.once("exit", () => resolve()));
    this.child.stdin!.end();
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 20_000);
    await ended;
    clearTimeout(timer);
  }
}

// A name server that reads every query and answers none, inside the namespace it runs in; it
// prints each query's name as a line.
const SILENT_NAME_SERVER = `
const dgram = require("node:dgram");
const socket = dgram.createSocket("udp4");
socket.on("message", (packet) => {
  const labels = [];
  for (let at = 12; at < packet.length && packet[at] !== 0; at += packet[at] + 1) {
    labels.push(packet.subarray(at + 1, at + 1 + packet[at]).toString());
  }
  console.log(labels.join("."));
});
socket.bind(53, "127.0.0.1", () => console.log("ready"));
process.on("SIGTERM", () => process.exit(0));
`;

// A network namespace with loopback alone whose name resolution goes to a server that never
// answers (its resolv.conf, which ip netns exec puts in place, names 127.0.0.1): as on a machine
// whose resolver hangs. The queries it received are in queries.
export class SilentResolverNamespace {
  readonly name = `qe${process.pid}r${counter++}`;
  readonly queries: string[] = [];
  private server?: ChildProcess;
  private readonly config = `/etc/netns/${this.name}`;

  async start(): Promise<void> {
    ip("netns", "add", this.name);
    ip("-n", this.name, "link", "set", "lo", "up");
    mkdirSync(this.config, { recursive: true });
    writeFileSync(`${this.config}/resolv.conf`, "nameserver 127.0.0.1\n");
    this.server = spawn("ip", ["netns", "exec", this.name, process.execPath, "-e", SILENT_NAME_SERVER], {
      stdio: ["ignore", "pipe", "inherit"],
    });
    await new Promise<void>((resolve, reject) => {
      const lines = createInterface({ input: this.server!.stdout! });
      lines.on("line", (line) => {
        if (line === "ready") resolve();
        else this.queries.push(line);
      });
      this.server!.once("exit", () => reject(new Error("the silent name server did not start")));
    });
  }

  async stop(): Promise<void> {
    const server = this.server;
    if (server && server.exitCode === null && server.signalCode === null) {
      const ended = new Promise<void>((resolve) => server.once("exit", () => resolve()));
      server.kill("SIGTERM");
      await ended;
    }
    spawnSync("ip", ["netns", "del", this.name]);
    rmSync(this.config, { recursive: true, force: true });
  }
}
