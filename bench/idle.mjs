// What Pebblet costs while it sits on the desktop, and how quickly it starts, side by side with
// reference windows launched the same way (through WebKitWebDriver, one after the other in this
// run). Prints one table: each figure, its anchor, the ratio and the goal.
//
//   (a) the reference launcher (bench/launcher.c) on a blank page;
//   (b) the launcher on one lit three.js cube in a transparent 380x520 canvas, drawn at the
//       page's idle rate (IDLE_FPS of ui/avatar/pacing.ts, 12 when the file has none) with
//       setTimeout + requestAnimationFrame as the page paces its idle drawing;
//   (c) Pebblet idle with the built-in model, signed in (no account overlay);
//   (d) Pebblet minimised (iconified through the window manager with tests/e2e/window_state.c,
//       checked through WM_STATE);
//   (e) Pebblet speaking a real reply (stand-in proxy and VOICEVOX servers, a long reply).
// For each: CPU share of the process tree over BENCH_IDLE_MS and the PSS of the tree. Start-up:
// process start (/proc/PID/stat starttime, boot-relative, turned into wall time through
// /proc/uptime) to the page's marks (performance.timeOrigin + paint entries, __pebbletBootMs,
// __pebbletAvatarMs), against (a)'s start to DOMContentLoaded. Also the whole-process time of
// `pebblet call get_config` against `sqlite3 -version`, run in turns.
//
//   node bench/idle.mjs PEBBLET_BIN LAUNCHER_BIN      (inside scripts/test-session.sh)
//
// Environment: PEBBLET_WINDOW_STATE (the window_state tool, required), BENCH_IDLE_MS (CPU
// window, default 10000), BENCH_SETTLE_MS (wait after the page is ready before measuring, default
// 3000), BENCH_RUNS (runs of each command, default 21), BENCH_START_RUNS (start-ups of each
// window, default 5, after the cases above have warmed the caches), BENCH_IDLE_FPS (overrides the
// rate read from ui/avatar/pacing.ts).
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import {
  PebbletDriver,
  clientWindows,
  iconState,
  setIconified,
  waitFor,
  windowOfPid,
  windowPid,
} from "../tests/e2e/webdriver.mjs";
import { sendAndAwaitVoice, signIn, syllablesWav } from "../tests/e2e/signed-in.mjs";
import { comm, cpuTicks, descendants, printTable, pssKiB, startEpochMs } from "./proc.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..");
const [binary, launcher] = process.argv.slice(2);
for (const [what, file] of [
  ["PEBBLET_BIN", binary],
  ["LAUNCHER_BIN", launcher],
]) {
  if (!file || !fs.existsSync(file)) {
    console.error(
      `usage: node bench/idle.mjs PEBBLET_BIN LAUNCHER_BIN (no ${what}: ${file ?? "nothing"})`,
    );
    process.exit(2);
  }
}
if (!process.env.PEBBLET_TEST_ROOT) {
  console.error("bench: run me inside scripts/test-session.sh (a private test session)");
  process.exit(2);
}
const idleMs = Number(process.env.BENCH_IDLE_MS ?? 10000);
const settleMs = Number(process.env.BENCH_SETTLE_MS ?? 3000);
const runs = Number(process.env.BENCH_RUNS ?? 21);
const startRuns = Number(process.env.BENCH_START_RUNS ?? 5);
const HZ = 100; // USER_HZ on Linux

/** The page's idle drawing rate: IDLE_FPS of ui/avatar/pacing.ts, else 12. */
function idleFps() {
  if (process.env.BENCH_IDLE_FPS)
    return { fps: Number(process.env.BENCH_IDLE_FPS), from: "BENCH_IDLE_FPS" };
  try {
    const source = fs.readFileSync(path.join(repo, "ui/avatar/pacing.ts"), "utf8");
    const match = source.match(/\bIDLE_FPS\b[^=\n]*=\s*([0-9]+(?:\.[0-9]+)?)/);
    if (match) return { fps: Number(match[1]), from: "ui/avatar/pacing.ts" };
    return { fps: 12, from: "default (ui/avatar/pacing.ts has no IDLE_FPS)" };
  } catch {
    return { fps: 12, from: "default (no ui/avatar/pacing.ts)" };
  }
}

// --- the reference pages ------------------------------------------------------------------------

const BLANK = `<!doctype html><html><head><meta charset="utf-8"><title>blank</title>
<style>html,body{margin:0;background:transparent}</style></head><body></body></html>`;

// One lit cube, drawn like the avatar at rest: a timer waits out the idle interval, then the
// drawing happens in the next animation frame (so a hidden document draws nothing).
const CUBE = `<!doctype html><html><head><meta charset="utf-8"><title>cube</title>
<style>html,body{margin:0;background:transparent;overflow:hidden}
canvas{display:block;width:380px;height:520px}</style>
<script type="importmap">{"imports":{"three":"/three/three.module.js"}}</script></head>
<body><canvas id="c"></canvas><script type="module">
import * as THREE from "three";
const fps = Number(new URLSearchParams(location.search).get("fps")) || 12;
const canvas = document.getElementById("c");
const renderer = new THREE.WebGLRenderer({ canvas, antialias: true, alpha: true, powerPreference: "high-performance" });
renderer.setPixelRatio(window.devicePixelRatio);
renderer.setSize(380, 520, false);
renderer.outputColorSpace = THREE.SRGBColorSpace;
const scene = new THREE.Scene();
const camera = new THREE.PerspectiveCamera(30, 380 / 520, 0.1, 20);
camera.position.set(0, 0, 6);
scene.add(new THREE.AmbientLight(0xffffff, 0.4));
const light = new THREE.DirectionalLight(0xffffff, 1.5);
light.position.set(1, 2, 3);
scene.add(light);
const cube = new THREE.Mesh(new THREE.BoxGeometry(1, 1, 1), new THREE.MeshStandardMaterial({ color: 0x4080ff }));
scene.add(cube);
const interval = 1000 / fps;
// Half a display frame early: the animation frame that follows the timer lands on the due time.
const early = 8;
window.__cubeFrames = 0;
let last = 0;
function draw(now) {
  cube.rotation.set(now / 2000, now / 1400, 0);
  renderer.render(scene, camera);
  window.__cubeFrames++;
  last = now;
  setTimeout(() => requestAnimationFrame(draw), Math.max(0, last + interval - early - performance.now()));
}
requestAnimationFrame(draw);
</script></body></html>`;

async function servePages() {
  const threeDir = path.join(repo, "node_modules/three/build");
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname === "/blank.html")
      return res.writeHead(200, { "Content-Type": "text/html" }).end(BLANK);
    if (url.pathname === "/cube.html")
      return res.writeHead(200, { "Content-Type": "text/html" }).end(CUBE);
    const name = url.pathname.startsWith("/three/") ? url.pathname.slice(7) : "";
    if (/^[a-z0-9.]+\.js$/.test(name) && fs.existsSync(path.join(threeDir, name))) {
      return res
        .writeHead(200, { "Content-Type": "text/javascript" })
        .end(fs.readFileSync(path.join(threeDir, name)));
    }
    res.writeHead(404).end();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((r) => server.close(r)),
  };
}

// --- readings ------------------------------------------------------------------------------------

const shortName = (name) =>
  name
    .replace(/^WebKitWebProces.*/, "web")
    .replace(/^WebKitNetworkPr.*/, "network")
    .replace(/^WebKitGPUProc.*/, "gpu");

/** CPU of the tree of `pid` over `ms`: { cores, parts } (cores: share of one core). */
async function treeCpu(pid, ms) {
  const tree = descendants(pid);
  const before = cpuTicks(tree);
  const t0 = process.hrtime.bigint();
  await sleep(ms);
  const after = cpuTicks(tree);
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const parts = new Map();
  let total = 0;
  for (const [p, end] of after) {
    const used = (end - (before.get(p) ?? end)) / HZ / seconds;
    total += used;
    const name = shortName(comm(p));
    parts.set(name, (parts.get(name) ?? 0) + used);
  }
  return { cores: total, parts };
}

/** PSS of the tree of `pid`: { mib, parts }. */
function treePss(pid) {
  const parts = new Map();
  let total = 0;
  for (const p of descendants(pid)) {
    const kib = pssKiB(p);
    total += kib;
    const name = shortName(comm(p));
    parts.set(name, (parts.get(name) ?? 0) + kib / 1024);
  }
  return { mib: total / 1024, parts };
}

const PAGE_MARKS = `
const nav = performance.getEntriesByType("navigation")[0];
const t = performance.timing;
return {
  origin: performance.timeOrigin,
  dcl: nav ? nav.domContentLoadedEventStart : t.domContentLoadedEventStart - t.navigationStart,
  paints: performance.getEntriesByType("paint").map((e) => [e.name, e.startTime]),
  boot: typeof window.__pebbletBootMs === "number" ? window.__pebbletBootMs : null,
  avatar: typeof window.__pebbletAvatarMs === "number" ? window.__pebbletAvatarMs : null,
};`;

/** Start-up marks of the page, as ms from the start of process `pid`. */
async function startup(driver, pid) {
  const m = await driver.execute(PAGE_MARKS);
  const offset = m.origin - startEpochMs(pid); // process start -> navigation start
  const at = (ms) => (ms === null || ms === undefined ? null : offset + ms);
  const paint = (name) => m.paints.find(([n]) => n === name)?.[1] ?? null;
  return {
    navigation: offset,
    dcl: at(m.dcl),
    firstPaint: at(paint("first-paint")),
    firstContentfulPaint: at(paint("first-contentful-paint")),
    boot: at(m.boot),
    avatar: at(m.avatar),
  };
}

const FRAME_COUNT = `
const s = window.__pebbletFrameStats;
return { frames: s ? s.frames : (window.__cubeFrames ?? null), mode: s?.mode ?? null };`;

/** CPU and PSS of the window `pid` with the frames its page drew meanwhile. */
async function measure(driver, pid) {
  const f0 = await driver.execute(FRAME_COUNT);
  const t0 = Date.now();
  const cpu = await treeCpu(pid, idleMs);
  const f1 = await driver.execute(FRAME_COUNT);
  const seconds = (Date.now() - t0) / 1000;
  const fps = f0.frames === null || f1.frames === null ? null : (f1.frames - f0.frames) / seconds;
  return { cpu, pss: treePss(pid), fps, mode: f1.mode };
}

// --- the cases -----------------------------------------------------------------------------------

async function launcherCase(url, ready) {
  const driver = await PebbletDriver.start({
    binary: launcher,
    args: ["--automation", url],
    browserName: "pebblet-launcher",
    appPage: false,
  });
  try {
    await waitFor("the reference page", async () => (await driver.execute(ready)) || undefined, {
      timeoutMs: 60000,
    });
    const pid = await windowPid();
    const start = await startup(driver, pid);
    await sleep(settleMs);
    return { start, ...(await measure(driver, pid)) };
  } finally {
    await driver.quit();
  }
}

const MODEL_SHOWN =
  "return (typeof window.__pebbletBootMs === 'number' && document.getElementById('vrm-fallback')?.classList.contains('hidden')) || undefined;";

/** Pebblet signed in: idle, then speaking a reply, then minimised. */
async function pebbletCases(services) {
  const driver = await PebbletDriver.start({ binary });
  const out = {};
  try {
    await driver.setTimeouts({ script: 120000 });
    await waitFor(
      "the built-in model",
      async () => (await driver.execute(MODEL_SHOWN)) ?? undefined,
      {
        timeoutMs: 60000,
      },
    );
    const pid = await windowPid();
    out.start = await startup(driver, pid);
    out.overlay = await driver.execute(
      "return !document.getElementById('auth-overlay')?.classList.contains('hidden');",
    );
    // The frame hook counts the frames actually drawn (and names the pacing mode).
    await driver.execute("window.__pebbletMeasureFrames = true;");
    await sleep(settleMs);
    out.idle = await measure(driver, pid);

    // (e) a reply long enough to outlast the measurement.
    await sendAndAwaitVoice(driver, "こんにちは");
    await sleep(500);
    out.speaking = await measure(driver, pid);
    out.speaking.stillSpeaking =
      (await driver.execute("return document.getElementById('app').dataset.state;")) === "speaking";
    await waitFor(
      "the reply to end",
      async () =>
        (await driver.execute("return document.getElementById('app').dataset.state;")) === "idle"
          ? true
          : undefined,
      { timeoutMs: 60000 },
    );

    // (d) minimised.
    const id = await windowOfPid(pid);
    await setIconified(id, true);
    const state = await waitFor(
      "the window to be iconified",
      async () => {
        const s = await iconState(id);
        return s.iconic ? s : undefined;
      },
      { timeoutMs: 10000 },
    );
    await sleep(settleMs);
    out.minimised = await measure(driver, pid);
    out.minimised.visibility = await driver.execute("return document.visibilityState;");
    out.minimised.iconState = state;
    out.requests = services.voicevox.requests.filter((r) => r.path === "/synthesis").length;
  } finally {
    await driver.quit();
  }
  return out;
}

const BOOTED = "return typeof window.__pebbletBootMs === 'number' || undefined;";

/**
 * Start-up marks of `startRuns` launches of each window, in turns (blank reference, Pebblet):
 * the median of each mark.
 */
async function startups(blankUrl) {
  const samples = { blank: [], pebblet: [] };
  for (let i = 0; i < startRuns; i++) {
    for (const which of ["blank", "pebblet"]) {
      const driver =
        which === "blank"
          ? await PebbletDriver.start({
              binary: launcher,
              args: ["--automation", blankUrl],
              browserName: "pebblet-launcher",
              appPage: false,
            })
          : await PebbletDriver.start({ binary });
      try {
        const ready =
          which === "blank" ? "return document.readyState === 'complete' || undefined;" : BOOTED;
        await waitFor("the page", async () => (await driver.execute(ready)) ?? undefined, {
          timeoutMs: 60000,
        });
        if (which === "pebblet") {
          // The avatar mark comes after the boot; give it its moment.
          await waitFor(
            "the avatar view",
            async () =>
              (await driver.execute(
                "return typeof window.__pebbletAvatarMs === 'number' || undefined;",
              )) ?? undefined,
            { timeoutMs: 20000 },
          ).catch(() => undefined);
        }
        samples[which].push(await startup(driver, await windowPid()));
      } finally {
        await driver.quit();
      }
      // The window is gone before the next one starts.
      await waitFor(
        "the window to close",
        async () => ((await clientWindows()).length === 0 ? true : undefined),
        {
          timeoutMs: 10000,
        },
      ).catch(() => undefined);
    }
  }
  const median = (list, key) => {
    const v = list
      .map((m) => m[key])
      .filter((x) => x !== null && x !== undefined)
      .sort((a, b) => a - b);
    return v.length ? v[Math.floor(v.length / 2)] : null;
  };
  const medians = (list) =>
    Object.fromEntries(
      ["navigation", "dcl", "firstPaint", "firstContentfulPaint", "boot", "avatar"].map((k) => [
        k,
        median(list, k),
      ]),
    );
  return { blank: medians(samples.blank), pebblet: medians(samples.pebblet), n: startRuns };
}

/** Whole-process wall time of each command, run in turns: medians and the median of the ratios. */
function commandTimes(a, b) {
  const time = ([cmd, ...args]) => {
    const t0 = process.hrtime.bigint();
    const r = spawnSync(cmd, args, { stdio: "ignore" });
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    if (r.status !== 0)
      throw new Error(`${[cmd, ...args].join(" ")} failed (${r.status ?? r.error})`);
    return ms;
  };
  time(a); // warm-up
  time(b);
  const ta = [];
  const tb = [];
  const ratios = [];
  for (let i = 0; i < runs; i++) {
    ta.push(time(a));
    tb.push(time(b));
    ratios.push(ta[i] / tb[i]);
  }
  const median = (v) => [...v].sort((x, y) => x - y)[Math.floor(v.length / 2)];
  const range = (v) => `${Math.min(...v).toFixed(1)}–${Math.max(...v).toFixed(1)}`;
  return {
    a: median(ta),
    b: median(tb),
    ratio: median(ratios),
    rangeA: range(ta),
    rangeB: range(tb),
  };
}

// --- the run -------------------------------------------------------------------------------------

const rate = idleFps();
const pages = await servePages();
const services = await signIn(binary, {
  reply: "こんにちは、なのだ！今日はとても良い天気なのだ。",
  // Long enough to outlast the speaking measurement, short enough not to hold up the next case.
  wav: syllablesWav({ seconds: Math.ceil(idleMs / 1000) + 4 }),
});
const results = {};
const failures = [];
const attempt = async (name, fn) => {
  try {
    results[name] = await fn();
  } catch (error) {
    failures.push(`${name}: ${error.message}`);
  }
};
try {
  await attempt("blank", () =>
    launcherCase(`${pages.url}/blank.html`, "return document.readyState === 'complete';"),
  );
  await attempt("cube", () =>
    launcherCase(`${pages.url}/cube.html?fps=${rate.fps}`, "return window.__cubeFrames > 2;"),
  );
  await attempt("pebblet", () => pebbletCases(services));
  await attempt("start", () => startups(`${pages.url}/blank.html`));
  await attempt("call", () =>
    commandTimes([binary, "call", "get_config"], ["sqlite3", "-version"]),
  );
} finally {
  await services.close();
  await pages.close();
}

// --- the table -----------------------------------------------------------------------------------

const num = (v, digits, unit = "") =>
  v === null || v === undefined || Number.isNaN(v) ? "n/a" : `${v.toFixed(digits)}${unit}`;
const ratio = (v, anchor) =>
  v === null || v === undefined || !anchor ? "n/a" : `${(v / anchor).toFixed(2)}×`;
const verdict = (ok) => (ok === null || ok === undefined ? "" : ok ? "met" : "NOT met");
const parts = (map, digits) =>
  [...map]
    .filter(([, v]) => v >= 10 ** -digits)
    .sort((x, y) => y[1] - x[1])
    .map(([k, v]) => `${k} ${v.toFixed(digits)}`)
    .join(", ") || "-";

const { blank, cube, pebblet, start, call } = results;
const rows = [];
const details = [];
const caseRows = (label, r, anchor, anchorName, cpuGoal, cpuOk, pssGoal, pssOk) => {
  if (!r) {
    rows.push(
      [label, "CPU of the tree (cores)", "FAILED"],
      ["", "PSS of the tree (MiB)", "FAILED"],
    );
    return;
  }
  const drawn =
    r.fps === null ? "" : `, ${num(r.fps, 1)} frames/s drawn${r.mode ? ` (mode ${r.mode})` : ""}`;
  rows.push([
    label,
    `CPU of the tree (cores)${drawn}`,
    num(r.cpu.cores, 3),
    anchorName,
    anchor ? ratio(r.cpu.cores, anchor.cpu.cores) : "",
    cpuGoal,
    verdict(cpuOk),
  ]);
  rows.push([
    "",
    "PSS of the tree (MiB)",
    num(r.pss.mib, 1),
    anchorName,
    anchor ? ratio(r.pss.mib, anchor.pss.mib) : "",
    pssGoal,
    verdict(pssOk),
  ]);
  details.push(`${label}: CPU ${parts(r.cpu.parts, 3)}; PSS MiB ${parts(r.pss.parts, 1)}`);
};

const c = pebblet?.idle;
const d = pebblet?.minimised;
const e = pebblet?.speaking;
caseRows("(a) launcher, blank page", blank, null, "", "", null, "", null);
caseRows(`(b) launcher, three.js cube, ${rate.fps}/s`, cube, blank, "(a)", "", null, "", null);
caseRows(
  "(c) Pebblet idle, built-in model",
  c,
  cube,
  "(b)",
  "≤ 1.25× (b)",
  c && cube ? c.cpu.cores <= 1.25 * cube.cpu.cores : null,
  "≤ 1.15× (b)",
  c && cube ? c.pss.mib <= 1.15 * cube.pss.mib : null,
);
caseRows(
  `(d) Pebblet minimised${d ? ` (${d.iconState.iconic ? "Iconic" : "NOT iconic"}, page ${d.visibility})` : ""}`,
  d,
  c,
  "(c)",
  "≤ 0.02 core",
  d ? d.cpu.cores <= 0.02 : null,
  "",
  null,
);
caseRows(
  `(e) Pebblet speaking a reply${e && !e.stillSpeaking ? " (ended early!)" : ""}`,
  e,
  c,
  "(c)",
  "",
  null,
  "",
  null,
);

if (start) {
  const anchor = start.blank.dcl;
  const startRow = (label, v, goal) =>
    rows.push([
      label,
      `ms from process start, median of ${start.n}`,
      num(v, 0),
      "(a) DOMContentLoaded",
      ratio(v, anchor),
      goal ? "≤ 1.3×" : "",
      goal && v !== null && anchor ? verdict(v <= 1.3 * anchor) : "",
    ]);
  startRow("start-up (a) launcher: DOMContentLoaded", anchor, false);
  startRow("start-up (a) launcher: navigation start", start.blank.navigation, false);
  startRow("start-up (c) Pebblet: navigation start", start.pebblet.navigation, false);
  startRow("start-up (c) Pebblet: first paint", start.pebblet.firstPaint, true);
  startRow(
    "start-up (c) Pebblet: first contentful paint",
    start.pebblet.firstContentfulPaint,
    true,
  );
  startRow("start-up (c) Pebblet: DOMContentLoaded", start.pebblet.dcl, false);
  startRow("start-up (c) Pebblet: end of boot", start.pebblet.boot, true);
  startRow("start-up (c) Pebblet: avatar view created", start.pebblet.avatar, false);
} else {
  rows.push(["start-up", "ms from process start", "FAILED"]);
}
if (call) {
  rows.push([
    "pebblet call get_config",
    `whole process, median of ${runs} (ms)`,
    num(call.a, 1),
    "sqlite3 -version",
    `${call.ratio.toFixed(2)}×`,
  ]);
  details.push(
    `pebblet call get_config: ${call.rangeA} ms; sqlite3 -version: median ${num(call.b, 1)} ms, ${call.rangeB} ms (ratio: median of the run-by-run ratios)`,
  );
} else {
  rows.push(["pebblet call get_config", "whole process", "FAILED"]);
}

console.log(`Idle cost and start-up — ${binary}`);
console.log(
  `  anchors: ${launcher}; idle rate ${rate.fps} frames/s (${rate.from}); CPU over ${idleMs / 1000} s after ${settleMs / 1000} s settling`,
);
if (pebblet) {
  console.log(
    `  Pebblet: account overlay ${pebblet.overlay ? "SHOWN (not signed in)" : "hidden (signed in)"}; ${pebblet.requests} synthesis request(s)`,
  );
}
printTable(rows, ["case", "figure", "value", "anchor", "ratio", "goal", "verdict"]);
console.log(
  'Process trees (first paint: the page\'s "paint" performance entries; n/a where WebKit made none):',
);
for (const line of details) console.log(`  ${line}`);
for (const failure of failures) console.error(`FAILED ${failure}`);
if (failures.length) process.exitCode = 1;
