// Starts the real programs on loopback for the settings page's browser tests:
// the Tally stand-in, the cloud stand-in and the agent in console mode with a
// data folder of its own, plus Debian's Chromium driven by playwright-core.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync, existsSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

const binaryDir = process.env.FERNWICK_BINARY_DIR;
if (!binaryDir) throw new Error("FERNWICK_BINARY_DIR is not set (run these tests through ctest)");

export const artifacts = process.env.FERNWICK_ARTIFACTS_DIR ?? path.join(binaryDir, "test-artifacts", "settings-page");
mkdirSync(artifacts, { recursive: true });

const programs = {
  agent: path.join(binaryDir, "apps/agent/fernwick-agent-testing"),
  tallySim: path.join(binaryDir, "tools/tally-sim/tally-sim"),
  cloudSim: path.join(binaryDir, "tools/cloud-sim/cloud-sim"),
};

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitFor(what, check, ms = 15000) {
  const deadline = Date.now() + ms;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (_) {
      // not yet
    }
    if (Date.now() > deadline) throw new Error(`${what} did not come up within ${ms} ms`);
    await sleep(50);
  }
}

class Child {
  constructor(name, file, args, env) {
    this.name = name;
    this.stderr = "";
    this.proc = spawn(file, args, { env: { ...process.env, ...env }, stdio: ["ignore", "ignore", "pipe"] });
    this.proc.stderr.on("data", (d) => { this.stderr += d; });
    this.exited = new Promise((resolve) => this.proc.on("exit", (code, signal) => resolve({ code, signal })));
  }

  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.kill("SIGKILL");
    await this.exited;
  }
}

let started = 0;

// A simulator that reports its port through --port-file.
async function startSimulator(name, file, args, work) {
  const portFile = path.join(work, `${name}-${++started}.port`);
  const child = new Child(name, file, ["--port-file", portFile, ...args], {});
  const port = await waitFor(name, () => {
    if (child.proc.exitCode !== null) throw new Error(`${name} exited: ${child.stderr}`);
    return existsSync(portFile) && Number(readFileSync(portFile, "utf8").trim());
  });
  child.port = port;
  return child;
}

export class World {
  constructor() {
    this.work = mkdtempSync(path.join(tmpdir(), "fernwick-page-"));
    this.dataDir = path.join(this.work, "data");
    mkdirSync(this.dataDir);
    this.children = [];
  }

  async startTally(args = []) {
    const child = await startSimulator("tally-sim", programs.tallySim, args, this.work);
    this.children.push(child);
    return child;
  }

  async startCloud(args = []) {
    const child = await startSimulator("cloud-sim", programs.cloudSim,
        ["--store", path.join(this.work, `received-${this.children.length}.jsonl`), ...args], this.work);
    this.children.push(child);
    return child;
  }

  // `env`: more of the testing build's settings (FERNWICK_TEST_...).
  async startAgent(env = {}) {
    this.apiPort = await freePort();
    this.agent = new Child("agent", programs.agent, ["console"],
        { ...env, STATE_DIRECTORY: this.dataDir, FERNWICK_TEST_API_PORT: String(this.apiPort) });
    this.children.push(this.agent);
    await waitFor("the agent", async () => {
      if (this.agent.proc.exitCode !== null) throw new Error(`agent exited: ${this.agent.stderr}`);
      const r = await fetch(`${this.baseURL}/ping`);
      return r.ok;
    });
    return this.agent;
  }

  async stopAgent() {
    await this.agent.stop();
  }

  get baseURL() {
    return `http://127.0.0.1:${this.apiPort}`;
  }

  writeConfig(config) {
    writeFileSync(path.join(this.dataDir, "config.json"), JSON.stringify(config, null, 2));
  }

  // The agent's log lines that contain `text`.
  logLines(text) {
    const file = path.join(this.dataDir, "fernwick.log");
    if (!existsSync(file)) return [];
    return readFileSync(file, "utf8").split("\n").filter((line) => line.includes(text));
  }

  readConfig() {
    return JSON.parse(readFileSync(path.join(this.dataDir, "config.json"), "utf8"));
  }

  async close() {
    for (const child of this.children.reverse()) await child.stop();
    rmSync(this.work, { recursive: true, force: true });
  }
}

export async function launchBrowser() {
  const { chromium } = await import("playwright-core");
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
}
