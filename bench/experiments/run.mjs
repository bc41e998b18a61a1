// Idle cost of the avatar page's rendering choices, one variant after the other in one run:
// each variant of avatar.html (see avatar.mjs for its parameters) is opened in the reference
// launcher (bench/launcher.c), left to settle, then the CPU of the launcher's process tree is read
// from /proc over a window (with a per-process and per-thread split, and the X server and
// compositor of the session beside it), with the frames the page drew meanwhile and its PSS.
//
//   scripts/test-session.sh node bench/experiments/run.mjs LAUNCHER_BIN [VARIANT...]
//
// Environment: EXP_IDLE_MS (CPU window, default 10000), EXP_SETTLE_MS (wait after the first
// frames, default 5000), EXP_ROUNDS (times the whole list is run, default 1).
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import { comm, cpuTicks, descendants, printTable, pssKiB } from "../proc.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");
const [launcher, ...picked] = process.argv.slice(2);
if (!launcher || !fs.existsSync(launcher)) {
  console.error("usage: node bench/experiments/run.mjs LAUNCHER_BIN [VARIANT...]");
  process.exit(2);
}
const idleMs = Number(process.env.EXP_IDLE_MS ?? 10000);
const settleMs = Number(process.env.EXP_SETTLE_MS ?? 5000);
const rounds = Number(process.env.EXP_ROUNDS ?? 1);
const HZ = 100;

// name -> query string of avatar.html ("" = the page's defaults: the built-in model as scene.ts draws it)
const VARIANTS = {
  blank: null,
  cube: "model=cube",
  "cube-noaa": "model=cube&aa=0",
  vrm: "",
  "vrm-noaa": "aa=0",
  "vrm-lights2": "lights=2",
  "vrm-lights3": "lights=3",
  "vrm-lights1": "lights=1",
  "vrm-lambert": "mat=lambert",
  "vrm-basic": "mat=basic",
  "vrm-noupdate": "update=0&sway=0",
  "vrm-pp-default": "pp=default",
  "vrm-pp-low": "pp=low-power",
  "vrm-chat": "chat=1",
  "cube-chat": "model=cube&chat=1",
  "vrm-pr075": "pr=0.75",
  "vrm-pdb": "pdb=1",
  "vrm-nopma": "pma=0",
  "vrm-noaa-lights2": "aa=0&lights=2",
  "vrm-noaa-lambert": "aa=0&mat=lambert",
  "vrm-noaa-lights3": "aa=0&lights=3",
  "vrm-noaa-pr075": "aa=0&pr=0.75",
  "vrm-noaa-basic": "aa=0&mat=basic",
  "vrm-noaa-lambert-lights2": "aa=0&mat=lambert&lights=2",
  "vrm-noaa-phong": "aa=0&mat=phong",
  "vrm-noaa-lambert-lights4": "aa=0&mat=lambert&lights=4",
};
const names = picked.length ? picked : Object.keys(VARIANTS);
for (const n of names) if (!(n in VARIANTS)) throw new Error(`unknown variant ${n}`);

// --- the pages ------------------------------------------------------------------------------------
const reports = new Map();
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".mjs": "text/javascript", ".css": "text/css", ".vrm": "application/octet-stream" };
const server = http.createServer((req, res) => {
  const url = new URL(req.url, "http://127.0.0.1");
  if (url.pathname === "/report" && req.method === "POST") {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      try {
        reports.set(url.searchParams.get("tag"), { ...JSON.parse(body), wall: Date.now() });
      } catch {
        // A broken report is ignored; the next one comes a second later.
      }
      res.writeHead(204).end();
    });
    return;
  }
  if (url.pathname === "/blank.html") {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end(`<!doctype html><html><head><meta charset="utf-8"><style>html,body{margin:0;background:transparent}</style></head><body><script>
      setInterval(() => fetch("/report?tag=" + new URLSearchParams(location.search).get("tag"), {method:"POST", body: JSON.stringify({frames: 0, jsMs: 0, ready: true})}), 1000);
      </script></body></html>`);
    return;
  }
  const file = path.resolve(repo, "." + decodeURIComponent(url.pathname));
  const allowed = ["bench/experiments", "node_modules/three", "node_modules/@pixiv", "ui", "build/dist"].some((d) =>
    file.startsWith(path.join(repo, d)),
  );
  if (!allowed || !fs.existsSync(file) || !fs.statSync(file).isFile()) return res.writeHead(404).end();
  res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream" });
  fs.createReadStream(file).pipe(res);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;

// --- readings -------------------------------------------------------------------------------------
const short = (name) =>
  name.replace(/^WebKitWebProces.*/, "web").replace(/^WebKitNetworkPr.*/, "network").replace(/^WebKitGPUProc.*/, "gpu");

/** Thread ticks of each process of `tree`: Map "proc/thread" -> ticks. */
function threadTicks(tree) {
  const out = new Map();
  for (const pid of tree) {
    let tids = [];
    try {
      tids = fs.readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    const p = short(comm(pid));
    for (const tid of tids) {
      try {
        const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8");
        const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")).replace(/[0-9]+$/, "#");
        const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
        const key = `${p}/${name}`;
        out.set(`${key}\u0000${pid}/${tid}`, { key, ticks: Number(f[11]) + Number(f[12]) });
      } catch {
        // Gone.
      }
    }
  }
  return out;
}

/** The pids of the session's X server and compositor (children of the test-session script). */
function sessionDisplayPids() {
  let pid = process.pid;
  for (let i = 0; i < 10 && pid > 1; i++) {
    if (comm(pid).startsWith("test-session")) break;
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    pid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
  }
  return descendants(pid).filter((p) => ["Xvfb", "xcompmgr"].includes(comm(p)));
}
const displayPids = sessionDisplayPids();

async function measure(pid, tag) {
  const tree = descendants(pid);
  const before = cpuTicks(tree);
  const tb = threadTicks(tree);
  const db = cpuTicks(displayPids);
  const r0 = reports.get(tag);
  const t0 = process.hrtime.bigint();
  await sleep(idleMs);
  const after = cpuTicks(tree);
  const ta = threadTicks(tree);
  const da = cpuTicks(displayPids);
  const r1 = reports.get(tag);
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  let cores = 0;
  const procs = new Map();
  for (const [p, end] of after) {
    const used = (end - (before.get(p) ?? end)) / HZ / seconds;
    cores += used;
    const n = short(comm(p));
    procs.set(n, (procs.get(n) ?? 0) + used);
  }
  const threads = new Map();
  for (const [id, { key, ticks }] of ta) {
    const used = (ticks - (tb.get(id)?.ticks ?? ticks)) / HZ / seconds;
    threads.set(key, (threads.get(key) ?? 0) + used);
  }
  let display = 0;
  for (const [p, end] of da) display += (end - (db.get(p) ?? end)) / HZ / seconds;
  const rs = r1 && r0 ? (r1.wall - r0.wall) / 1000 : 0;
  const fps = rs > 0 ? (r1.frames - r0.frames) / rs : null;
  const jsPerFrame = r1 && r0 && r1.frames > r0.frames ? (r1.jsMs - r0.jsMs) / (r1.frames - r0.frames) : null;
  let pss = 0;
  for (const p of descendants(pid)) pss += pssKiB(p);
  return { cores, procs, threads, display, fps, jsPerFrame, pss: pss / 1024 };
}

let launches = 0;
async function runVariant(name, round) {
  const tag = `${name}-${round}-${launches++}`;
  const q = VARIANTS[name];
  const url = q === null ? `${base}/blank.html?tag=${tag}` : `${base}/bench/experiments/avatar.html?tag=${tag}${q ? "&" + q : ""}`;
  const child = spawn(launcher, [url], { stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (c) => (stderr += c));
  try {
    const deadline = Date.now() + 60000;
    for (;;) {
      const r = reports.get(tag);
      if (r && (q === null || r.frames > 2)) break;
      if (child.exitCode !== null) throw new Error(`launcher ended (${child.exitCode}): ${stderr.slice(-400)}`);
      if (Date.now() > deadline) throw new Error(`no frames within 60 s: ${stderr.slice(-400)}`);
      await sleep(200);
    }
    await sleep(settleMs);
    return await measure(child.pid, tag);
  } finally {
    child.kill("SIGTERM");
    await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
    await sleep(1000);
  }
}

const results = new Map();
for (let round = 0; round < rounds; round++) {
  for (const name of names) {
    try {
      const r = await runVariant(name, round);
      if (!results.has(name)) results.set(name, []);
      results.get(name).push(r);
      console.error(`${name}: ${r.cores.toFixed(3)} cores, ${r.fps?.toFixed(1)} fps, display ${r.display.toFixed(3)}`);
    } catch (e) {
      console.error(`FAILED ${name}: ${e.message}`);
    }
  }
}
server.close();

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const anchor = results.get("cube");
const cubeCores = anchor ? median(anchor.map((r) => r.cores)) : null;
const cubePss = anchor ? median(anchor.map((r) => r.pss)) : null;
const rows = [];
for (const [name, list] of results) {
  const cores = median(list.map((r) => r.cores));
  const fps = median(list.map((r) => r.fps ?? 0));
  const pss = median(list.map((r) => r.pss));
  const js = list[0].jsPerFrame;
  rows.push([
    name,
    VARIANTS[name] === null ? "blank page" : VARIANTS[name] || "(scene.ts settings)",
    cores.toFixed(3),
    cubeCores ? `${(cores / cubeCores).toFixed(2)}×` : "",
    fps.toFixed(1),
    fps > 0 ? ((cores * 1000) / fps).toFixed(1) : "",
    js === null ? "" : js.toFixed(1),
    median(list.map((r) => r.display)).toFixed(3),
    pss.toFixed(1),
    cubePss ? `${(pss / cubePss).toFixed(2)}×` : "",
    list.map((r) => r.cores.toFixed(3)).join(" "),
  ]);
}
console.log(`Avatar rendering variants — launcher ${launcher}; CPU over ${idleMs / 1000} s after ${settleMs / 1000} s; ${rounds} round(s), medians`);
printTable(rows, ["variant", "query", "cores", "÷cube", "fps", "ms/frame", "js ms/frame", "Xvfb+xcompmgr", "PSS MiB", "÷cube", "all runs"]);
console.log("Split of the last run of each (cores; processes, then threads ≥ 0.005):");
const fmt = (m) => [...m].filter(([, v]) => v >= 0.005).sort((a, b) => b[1] - a[1]).map(([k, v]) => `${k} ${v.toFixed(3)}`).join(", ");
for (const [name, list] of results) {
  const r = list[list.length - 1];
  console.log(`  ${name}: ${fmt(r.procs)}\n      ${fmt(r.threads)}`);
}
