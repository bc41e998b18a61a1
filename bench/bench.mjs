// Pebblet host benchmarks; prints a table. Run through bench/run.sh, which provides the private
// X/D-Bus session and HOME (this script refuses to run outside one: it would touch the user's files).
//
//   node bench/bench.mjs PEBBLET_BIN
//
// Environment: BENCH_CALLS (bridge round trips, default 1000), BENCH_RUNS (`pebblet call` runs,
// default 30), BENCH_IDLE_MS (idle time before the memory reading, default 3000), BENCH_BOOT_RUNS
// (window starts timed to the end of the page's boot, default 7), BENCH_PAGE_DIST (built page).
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";
import path from "node:path";
import { PebbletDriver, clientWindows, waitFor, windowProperty } from "../tests/e2e/webdriver.mjs";
import { bootTime, pageSize } from "./page.mjs";
import { descendants, printTable, pssKiB } from "./proc.mjs";

const binary = process.argv[2];
if (!binary || !fs.existsSync(binary)) {
  console.error(`usage: node bench/bench.mjs PEBBLET_BIN (got ${binary ?? "nothing"})`);
  process.exit(2);
}
if (!process.env.PEBBLET_TEST_ROOT) {
  console.error("bench: run me through bench/run.sh (a private test session)");
  process.exit(2);
}
const calls = Number(process.env.BENCH_CALLS ?? 1000);
const runs = Number(process.env.BENCH_RUNS ?? 30);
const idleMs = Number(process.env.BENCH_IDLE_MS ?? 3000);
const bootRuns = Number(process.env.BENCH_BOOT_RUNS ?? 7);
// The CMake build leaves the built page next to the binary; BENCH_PAGE_DIST points elsewhere.
const pageDist = process.env.BENCH_PAGE_DIST ?? path.join(path.dirname(binary), "dist");

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
const median = (sorted) => percentile(sorted, 50);
const fmt = (value, digits = 0) => value.toFixed(digits);

// (a) Bridge round trip measured in the page. WebKit clamps performance.now() to whole
// milliseconds, far coarser than one round trip, so each call is timed against the clock's edges:
// the call starts right after a tick; after it ends, the clock reads counted until the next tick,
// divided by the reads in the following whole tick, give the fraction of a tick that was left.
// Calibrating on the very next tick keeps the estimate honest when the CPU is busy. The
// back-to-back mean (no spinning) cross-checks the figures.
const ROUND_TRIP_SCRIPT = `
const [cmd, args, count, done] = arguments;
const bridge = window.__PEBBLET__;
const now = () => performance.now();
const edge = () => { const t = now(); let u; while ((u = now()) === t); return u; };
(async () => {
  for (let i = 0; i < 50; i++) await bridge.invoke(cmd, args);
  const firstEdge = edge();
  const tick = edge() - firstEdge;
  const samples = [];
  for (let i = 0; i < count; i++) {
    const start = edge();
    await bridge.invoke(cmd, args);
    const end = now();
    let left = 0;
    let next;
    while ((next = now()) === end) left++;
    let whole = 0;
    while (now() === next) whole++;
    samples.push(end - start + tick * (1 - Math.min(1, left / Math.max(1, whole))));
  }
  const t0 = now();
  for (let i = 0; i < count; i++) await bridge.invoke(cmd, args);
  done({ samples, mean: (now() - t0) / count, tick });
})().catch((e) => done({ error: String(e) }));
`;

async function bridgeRoundTrip() {
  const driver = await PebbletDriver.start({ binary });
  try {
    await driver.setTimeouts({ script: 600000 });
    const result = await driver.executeAsync(ROUND_TRIP_SCRIPT, ["get_config", {}, calls]);
    if (result.error) throw new Error(`get_config from the page failed: ${result.error}`);
    const us = result.samples.map((ms) => ms * 1000).sort((a, b) => a - b);
    return [
      [`bridge round trip, ${calls} sequential get_config (page)`, "p50", `${fmt(median(us))} µs`],
      ["", "p99", `${fmt(percentile(us, 99))} µs`],
      ["", "mean, back to back", `${fmt(result.mean * 1000)} µs`],
      ["", "page clock resolution", `${fmt(result.tick * 1000)} µs`],
    ];
  } finally {
    await driver.quit();
  }
}

// (b) Whole process: start, setup, one command, print, exit.
function cliCall() {
  const first = spawnSync(binary, ["call", "get_config"], { encoding: "utf8" });
  if (first.status !== 0) throw new Error(`pebblet call get_config exited ${first.status}: ${first.stderr}`);
  JSON.parse(first.stdout);
  const ms = [];
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    const run = spawnSync(binary, ["call", "get_config"], { stdio: "ignore" });
    const elapsed = Number(process.hrtime.bigint() - t0) / 1e6;
    if (run.status !== 0) throw new Error(`pebblet call get_config exited ${run.status}`);
    ms.push(elapsed);
  }
  ms.sort((a, b) => a - b);
  return [
    [`pebblet call get_config, ${runs} runs`, "min", `${fmt(ms[0], 1)} ms`],
    ["", "median", `${fmt(median(ms), 1)} ms`],
    ["", "max", `${fmt(ms[ms.length - 1], 1)} ms`],
  ];
}

// (c) Memory of the window's process tree: the UI process and every descendant (WebKit's web and
// network processes), proportional set size so that shared libraries are not counted twice.
async function idleMemory() {
  const app = spawn(binary, [], { stdio: "ignore" });
  try {
    const pid = await waitFor("the window", async () => {
      for (const id of await clientWindows()) {
        if (Number(await windowProperty(id, "_NET_WM_PID")) === app.pid) return app.pid;
      }
      return undefined;
    });
    await sleep(idleMs);
    const byName = new Map();
    let total = 0;
    for (const p of descendants(pid)) {
      let name;
      try {
        name = fs.readFileSync(`/proc/${p}/comm`, "utf8").trim();
      } catch {
        continue;
      }
      const kib = pssKiB(p);
      total += kib;
      byName.set(name, (byName.get(name) ?? 0) + kib);
    }
    const mib = (kib) => `${fmt(kib / 1024, 1)} MiB`;
    return [
      [`PSS of the window's process tree, idle ${idleMs / 1000} s`, "total", mib(total)],
      ...[...byName].sort((a, b) => b[1] - a[1]).map(([name, kib]) => ["", name, mib(kib)]),
    ];
  } finally {
    app.kill("SIGTERM");
    await Promise.race([new Promise((resolve) => app.once("exit", resolve)), sleep(5000)]);
    if (app.exitCode === null && app.signalCode === null) app.kill("SIGKILL");
  }
}

const rows = [];
const failures = [];
for (const [name, bench] of [
  ["bridge round trip", bridgeRoundTrip],
  ["pebblet call", cliCall],
  ["memory", idleMemory],
  ["page size", () => pageSize(pageDist)],
  ["page boot", () => bootTime(binary, bootRuns)],
]) {
  try {
    rows.push(...(await bench()));
  } catch (error) {
    failures.push(`${name}: ${error.message}`);
    rows.push([name, "FAILED", "-"]);
  }
}
console.log(`Pebblet benchmarks — ${binary}`);
printTable(rows);
for (const failure of failures) console.error(`bench: ${failure}`);
process.exit(failures.length ? 1 : 0);
