// Shared pieces of the benchmarks that drive the host through `pebblet call -` against the
// loopback fake proxy (tests/fakes/fake_proxy_main.cpp).
import { spawn, spawnSync } from "node:child_process";
import readline from "node:readline";

export const percentile = (sorted, p) =>
  sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];

// Starts the fake proxy; resolves with its base URL and a stop function. It serves until its
// standard input closes.
export async function startFakeProxy(binary) {
  const proxy = spawn(binary, [], { stdio: ["pipe", "pipe", "inherit"] });
  const baseUrl = await new Promise((resolve, reject) => {
    readline.createInterface({ input: proxy.stdout }).once("line", resolve);
    proxy.once("exit", (code) => reject(new Error(`fake proxy exited (${code})`)));
  });
  return {
    baseUrl,
    stop() {
      proxy.stdin.end();
      proxy.kill("SIGTERM");
    },
  };
}

// Runs one command with `pebblet call`; throws with its error text when it fails.
export function callOnce(binary, env, cmd, args = {}) {
  const run = spawnSync(binary, ["call", cmd, JSON.stringify(args)], { env, encoding: "utf8" });
  if (run.status !== 0) throw new Error(`${cmd} failed: ${run.stderr}`);
  return JSON.parse(run.stdout);
}

// One `pebblet call -` session; `call` resolves with each answer in order.
export function session(binary, env) {
  const child = spawn(binary, ["call", "-"], { env, stdio: ["pipe", "pipe", "inherit"] });
  const waiting = [];
  readline
    .createInterface({ input: child.stdout, crlfDelay: Infinity })
    .on("line", (line) => waiting.shift()(JSON.parse(line)));
  return {
    call(cmd, args) {
      return new Promise((resolve) => {
        waiting.push(resolve);
        child.stdin.write(JSON.stringify({ cmd, args }) + "\n");
      });
    },
    close() {
      child.stdin.end();
      return new Promise((resolve) => child.once("exit", resolve));
    },
  };
}

// Times `count` sequential calls after `warmup` untimed ones; returns sorted milliseconds.
export async function timeSequential(s, count, warmup, cmd, args) {
  for (let i = 0; i < warmup; i++) await s.call(cmd, args);
  const samples = [];
  for (let i = 0; i < count; i++) {
    const start = process.hrtime.bigint();
    const answer = await s.call(cmd, args);
    samples.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (!("ok" in answer)) throw new Error(`${cmd} failed: ${answer.error}`);
  }
  return samples.sort((a, b) => a - b);
}
