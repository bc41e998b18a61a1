// Avatar benchmarks in the real window (WebKitGTK, software GL under Xvfb); prints a table:
//   - frames per second and milliseconds per frame, motion update and render apart, with the
//     built-in model idle and while speaking (the page's frame timings, switched on by
//     window.__pebbletMeasureFrames; see ui/avatar/frame-stats.ts);
//   - CPU share of the window's process tree while idle;
//   - PSS of the process tree with the model loaded;
//   - load time of each built-in model (/model.vrm, /ai.vrm) through the page's avatar controller.
//
//   node bench/avatar.mjs PEBBLET_BIN       (inside scripts/test-session.sh)
//
// Environment: BENCH_FRAME_MS (time each frame measurement runs, default 5000), BENCH_CPU_MS
// (idle CPU window, default 5000), BENCH_LOADS (loads of each model, default 3).
import fs from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";
import { PebbletDriver, clientWindows, waitFor, windowProperty } from "../tests/e2e/webdriver.mjs";
import { comm, cpuTicks, descendants, printTable, pssKiB } from "./proc.mjs";

const binary = process.argv[2];
if (!binary || !fs.existsSync(binary)) {
  console.error(`usage: node bench/avatar.mjs PEBBLET_BIN (got ${binary ?? "nothing"})`);
  process.exit(2);
}
if (!process.env.PEBBLET_TEST_ROOT) {
  console.error("bench: run me inside scripts/test-session.sh (a private test session)");
  process.exit(2);
}
const frameMs = Number(process.env.BENCH_FRAME_MS ?? 5000);
const cpuMs = Number(process.env.BENCH_CPU_MS ?? 5000);
const loads = Number(process.env.BENCH_LOADS ?? 3);
const fmt = (value, digits = 0) => value.toFixed(digits);

/** The pid of the Pebblet window's process (the driver starts it; the window names its pid). */
async function windowPid() {
  return waitFor("the window's pid", async () => {
    for (const id of await clientWindows()) {
      const pid = Number(await windowProperty(id, "_NET_WM_PID"));
      if (pid > 0) return pid;
    }
    return undefined;
  });
}

const MEASURE_SCRIPT = `
const [ms, speaking, done] = arguments;
window.__pebbletMeasureFrames = true;
const wait = (t) => new Promise((r) => setTimeout(r, t));
(async () => {
  // One frame creates the record and hands over the controller.
  while (!window.__pebbletFrameStats) await wait(20);
  const s = window.__pebbletFrameStats;
  s.avatar.setSpeaking(speaking);
  let mouth = 0;
  const talk = speaking ? setInterval(() => s.avatar.setMouth((mouth = (mouth + 0.37) % 1)), 50) : 0;
  await wait(300);
  const start = { frames: s.frames, motionMs: s.motionMs, renderMs: s.renderMs, t: performance.now() };
  await wait(ms);
  const end = { frames: s.frames, motionMs: s.motionMs, renderMs: s.renderMs, t: performance.now() };
  clearInterval(talk);
  s.avatar.setSpeaking(false);
  s.avatar.setMouth(0);
  window.__pebbletMeasureFrames = false;
  const frames = end.frames - start.frames;
  done({ frames, seconds: (end.t - start.t) / 1000,
         motionMs: (end.motionMs - start.motionMs) / frames, renderMs: (end.renderMs - start.renderMs) / frames });
})().catch((e) => done({ error: String(e) }));
`;

async function frames(driver, speaking) {
  const r = await driver.executeAsync(MEASURE_SCRIPT, [frameMs, speaking]);
  if (r.error) throw new Error(r.error);
  const label = speaking ? "speaking" : "idle";
  return [
    [`frames, built-in model ${label}, ${fmt(r.seconds, 1)} s`, "frames per second", fmt(r.frames / r.seconds, 1)],
    ["", "ms per frame (wall)", `${fmt((r.seconds * 1000) / r.frames, 1)} ms`],
    ["", "motion update per frame", `${fmt(r.motionMs, 2)} ms`],
    ["", "render per frame", `${fmt(r.renderMs, 2)} ms`],
  ];
}

async function idleCpu(pid) {
  const tree = descendants(pid);
  const hz = 100; // USER_HZ on Linux
  const before = cpuTicks(tree);
  const t0 = process.hrtime.bigint();
  await sleep(cpuMs);
  const after = cpuTicks(tree);
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const byName = new Map();
  let total = 0;
  for (const [p, end] of after) {
    const used = (end - (before.get(p) ?? end)) / hz;
    total += used;
    byName.set(comm(p), (byName.get(comm(p)) ?? 0) + used);
  }
  const pct = (s) => `${fmt((100 * s) / seconds, 1)} % of one core`;
  return [
    [`CPU of the process tree, idle ${fmt(seconds, 1)} s`, "total", pct(total)],
    ...[...byName].sort((a, b) => b[1] - a[1]).map(([name, s]) => ["", name, pct(s)]),
  ];
}

function memory(pid) {
  let total = 0;
  const byName = new Map();
  for (const p of descendants(pid)) {
    const kib = pssKiB(p);
    total += kib;
    byName.set(comm(p), (byName.get(comm(p)) ?? 0) + kib);
  }
  const mib = (kib) => `${fmt(kib / 1024, 1)} MiB`;
  return [
    ["PSS of the process tree, model loaded", "total", mib(total)],
    ...[...byName].sort((a, b) => b[1] - a[1]).map(([name, kib]) => ["", name, mib(kib)]),
  ];
}

const LOAD_SCRIPT = `
const [url, done] = arguments;
window.__pebbletMeasureFrames = true;
(async () => {
  while (!window.__pebbletFrameStats) await new Promise((r) => setTimeout(r, 20));
  const avatar = window.__pebbletFrameStats.avatar;
  window.__pebbletMeasureFrames = false;
  const t0 = performance.now();
  await avatar.loadModel(url);
  const loaded = performance.now();
  await new Promise((r) => requestAnimationFrame(() => r()));
  done({ loadMs: loaded - t0, firstFrameMs: performance.now() - t0 });
})().catch((e) => done({ error: String(e) }));
`;

async function loadTimes(driver) {
  const rows = [];
  for (const url of ["/model.vrm", "/ai.vrm"]) {
    const ms = [];
    const first = [];
    for (let i = 0; i < loads; i++) {
      const r = await driver.executeAsync(LOAD_SCRIPT, [url]);
      if (r.error) throw new Error(`${url}: ${r.error}`);
      ms.push(r.loadMs);
      first.push(r.firstFrameMs);
    }
    ms.sort((a, b) => a - b);
    first.sort((a, b) => a - b);
    const mid = (a) => a[Math.floor(a.length / 2)];
    rows.push([`load ${url}, ${loads} loads`, "median (fetch, parse, set-up)", `${fmt(mid(ms))} ms`]);
    rows.push(["", "median to the next frame", `${fmt(mid(first))} ms`]);
    rows.push(["", "min / max", `${fmt(ms[0])} / ${fmt(ms[ms.length - 1])} ms`]);
  }
  // Leave the built-in model in place as the page itself loads it.
  await driver.executeAsync(
    `const done = arguments[0];
     window.__pebbletFrameStats.avatar.loadDefaultModel().then(() => done(true), (e) => done(String(e)));`,
  );
  return rows;
}

const driver = await PebbletDriver.start({ binary });
const rows = [];
try {
  await driver.setTimeouts({ script: 600000 });
  await waitFor(
    "the built-in model",
    async () =>
      (await driver.execute(
        "return (typeof window.__pebbletBootMs === 'number' && document.getElementById('vrm-fallback')?.classList.contains('hidden')) || undefined;",
      )) ?? undefined,
    { timeoutMs: 60000 },
  );
  const pid = await windowPid();
  for (const [name, bench] of [
    ["idle frames", () => frames(driver, false)],
    ["speaking frames", () => frames(driver, true)],
    ["idle CPU", () => idleCpu(pid)],
    ["memory", () => memory(pid)],
    ["model loads", () => loadTimes(driver)],
  ]) {
    try {
      rows.push(...(await bench()));
    } catch (error) {
      rows.push([name, "FAILED", "-"]);
      console.error(`${name}: ${error.message}`);
    }
  }
} finally {
  await driver.quit();
}
console.log(`Pebblet avatar benchmarks — ${binary}`);
printTable(rows);
