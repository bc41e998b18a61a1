// How quickly Pebblet starts for a person: process start to the page's first pixels on the
// screen, and to a composer that takes words, on a fresh account and on a returning one, against
// a blank WebKitGTK page's first pixels on the screen measured the same way in the same run.
//
// Each round runs in a test session of its own (scripts/test-session.sh: empty XDG folders, a
// fresh private D-Bus session with gnome-keyring, its own X server with a compositor), and in it,
// one after the other:
//   (a) the reference window (bench/launcher.c) on a blank page (one short line of text: a page
//       with nothing on it would leave no pixel on the screen to see);
//   (b) Pebblet on the fresh account;
//   (c) Pebblet again on the same folders and keyring: the returning account;
//   (d) the same once more with an account stored in the keyring ("stored"), which the start's
//       account check takes to the local proxy (started for it) to validate;
//   (e) the reference window again.
// Each window is started by WebKitWebDriver like the other window benchmarks. Meanwhile
// bench/paint_watch.c polls the screen: "first paint" is the first screen picture where the
// window's area holds a drawn page (text and its smoothed edges, not a blank, black or
// single-colour frame), "shown" the first picture where the window changed the screen at all.
// "Composer usable" is the page's own mark (__pebbletComposerMs: the composer is wired, so Enter
// and the send button act), checked afterwards to be an enabled input that takes the focus.
// Times count from the process start (/proc/PID/stat). The first frames of each Pebblet start are
// kept as PNGs (their folder is printed) to look at, and the host's own timing lines
// (PEBBLET_START_LOG) of the last round are printed.
//
//   node bench/first_start.mjs PEBBLET_BIN LAUNCHER_BIN PAINT_WATCH_BIN
//
// Environment: BENCH_FIRST_START_RUNS (rounds, default 5), BENCH_FIRST_START_FRAMES (the folder
// for the first frames; default a temporary one, kept).
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import { PebbletDriver, clientWindows, waitFor, windowPid } from "../tests/e2e/webdriver.mjs";
import { descendants, printTable, startEpochMs } from "./proc.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..");
const GOALS = { firstPaint: 1.2, composer: 1.5 };

const BLANK_URL =
  "data:text/html;charset=utf-8," +
  encodeURIComponent(
    '<!doctype html><html><head><meta charset="utf-8"><title>blank</title></head>' +
      '<body style="margin:0;background:#fff;font:16px sans-serif"><p>blank</p></body></html>',
  );

// --- readings ------------------------------------------------------------------------------------

/** Starts the screen watcher; resolves once it has its picture of the empty screen. */
async function startWatch(watchBin, frames) {
  fs.mkdirSync(frames, { recursive: true });
  const child = spawn(watchBin, [frames, "90000"], { stdio: ["ignore", "pipe", "pipe"] });
  let errors = "";
  child.stderr.on("data", (chunk) => (errors += chunk));
  const events = {};
  const lines = readline.createInterface({ input: child.stdout });
  let ready;
  const isReady = new Promise((resolve) => (ready = resolve));
  lines.on("line", (line) => {
    const [name, at] = line.split(" ");
    events[name] = Number(at);
    if (name === "ready") ready();
  });
  const done = new Promise((resolve, reject) =>
    child.once("exit", (code) =>
      code === 0 ? resolve(events) : reject(new Error(`paint watch: ${errors || `exit ${code}`}`)),
    ),
  );
  await Promise.race([isReady, done]);
  return done;
}

const PAGE_MARKS = `
return {
  origin: performance.timeOrigin,
  fcp: performance.getEntriesByType("paint").find((e) => e.name === "first-contentful-paint")?.startTime ?? null,
  boot: typeof window.__pebbletBootMs === "number" ? window.__pebbletBootMs : null,
  composer: typeof window.__pebbletComposerMs === "number" ? window.__pebbletComposerMs : null,
  gate: typeof window.__pebbletGateMs === "number" ? window.__pebbletGateMs : null,
  avatar: typeof window.__pebbletAvatarMs === "number" ? window.__pebbletAvatarMs : null,
  card: !document.getElementById("auth-overlay")?.classList.contains("hidden"),
};`;

const COMPOSER_TAKES_FOCUS = `
const input = document.getElementById("text-input");
input.focus();
const ok = !input.disabled && document.activeElement === input;
input.blur();
return ok;`;

/** Starts one window, returns its figures (ms from process start) once it is usable. */
async function startOnce({ binary, args, browserName, appPage, watchBin, frames }) {
  const watching = startWatch(watchBin, frames);
  const watched = await Promise.race([watching, sleep(50).then(() => null)]);
  if (watched) throw new Error("paint watch ended before the window started");
  const driver = await PebbletDriver.start({ binary, args, browserName, appPage });
  let tree = [];
  try {
    const pid = await windowPid();
    tree = descendants(pid);
    const started = startEpochMs(pid);
    const seen = await watching;
    const result = {
      shown: seen.shown - started,
      firstPaint: seen.painted - started,
    };
    if (!appPage) return result;
    const marks = await waitFor(
      "the composer",
      async () => {
        const m = await driver.execute(PAGE_MARKS);
        // A page without the composer's and the gate's own marks wired the composer after the
        // gate, as the last steps of its boot.
        if (m.boot !== null) {
          m.composer ??= m.boot;
          m.gate ??= m.boot;
        }
        return m.composer === null || m.gate === null ? undefined : m;
      },
      { timeoutMs: 60000, intervalMs: 20 },
    );
    if (!(await driver.execute(COMPOSER_TAKES_FOCUS))) {
      throw new Error("the composer's input is disabled or does not take the focus");
    }
    const at = (ms) => (ms === null ? null : marks.origin + ms - started);
    return {
      ...result,
      pageFcp: at(marks.fcp),
      composer: at(marks.composer),
      gate: at(marks.gate),
      boot: at(marks.boot),
      avatar: at(marks.avatar),
      card: marks.card,
    };
  } finally {
    // The processes the start began (web and network processes, the local proxy) are included
    // as they are now.
    if (tree.length) tree = descendants(tree[0]);
    await driver.quit();
    await waitFor("the window to close", async () =>
      (await clientWindows()).length === 0 ? true : undefined,
    );
    // The next start must not share the CPU with this one's shutdown.
    await waitFor(
      "the window's processes to end",
      async () => (tree.some((pid) => fs.existsSync(`/proc/${pid}`)) ? undefined : true),
      { timeoutMs: 20000, intervalMs: 50 },
    );
  }
}

/** One round inside a test session: prints its figures as one JSON line. */
async function round([binary, launcher, watchBin, framesDir]) {
  const out = {};
  // The host's timing lines (one set per start, each line with its pid).
  const log = path.join(process.env.PEBBLET_TEST_ROOT, "start.log");
  process.env.PEBBLET_START_LOG = log;
  const anchor = (name) =>
    startOnce({
      binary: launcher,
      args: ["--automation", "--name", "pebblet-launcher", BLANK_URL],
      browserName: "pebblet-launcher",
      appPage: false,
      watchBin,
      frames: path.join(framesDir, name),
    });
  const pebblet = (name) =>
    startOnce({
      binary,
      args: ["--automation"],
      browserName: "pebblet",
      appPage: true,
      watchBin,
      frames: path.join(framesDir, name),
    });
  out.anchor = [await anchor("blank-1")];
  out.fresh = await pebblet("fresh");
  out.returning = await pebblet("returning");
  // An account stored in the keyring (not known to the local proxy): the start's account check
  // now starts the local proxy and asks it, the slow path of the gate.
  const stored = spawnSync(binary, ["call", "proxy_set_credentials", "-"], {
    input: JSON.stringify({ accountId: "bench-account", password: "bench-password" }),
    encoding: "utf8",
  });
  if (stored.status !== 0) throw new Error(`storing an account failed: ${stored.stderr}`);
  out.stored = await pebblet("stored");
  out.anchor.push(await anchor("blank-2"));
  if (fs.existsSync(log)) out.log = fs.readFileSync(log, "utf8");
  console.log(JSON.stringify(out));
}

// --- the whole run -------------------------------------------------------------------------------

const sortedOf = (v) => [...v].filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
const medianOf = (v) => {
  const s = sortedOf(v);
  if (!s.length) return NaN;
  const mid = Math.floor(s.length / 2);
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
};
const ms = (v) => (Number.isFinite(v) ? `${Math.round(v)}` : "n/a");

async function main(argv) {
  if (argv[0] === "--round") return round(argv.slice(1));
  const [binary, launcher, watchBin] = argv;
  for (const [what, file] of [
    ["PEBBLET_BIN", binary],
    ["LAUNCHER_BIN", launcher],
    ["PAINT_WATCH_BIN", watchBin],
  ]) {
    if (!file || !fs.existsSync(file)) {
      console.error(
        "usage: node bench/first_start.mjs PEBBLET_BIN LAUNCHER_BIN PAINT_WATCH_BIN " +
          `(no ${what}: ${file ?? "nothing"})`,
      );
      process.exit(2);
    }
  }
  const runs = Number(process.env.BENCH_FIRST_START_RUNS ?? 5);
  const framesRoot =
    process.env.BENCH_FIRST_START_FRAMES ??
    fs.mkdtempSync(path.join(os.tmpdir(), "pebblet-first-frames-"));
  const rounds = [];
  for (let i = 0; i < runs; i++) {
    const frames = path.join(framesRoot, `round-${i + 1}`);
    const ran = spawnSync(
      path.join(repo, "scripts/test-session.sh"),
      ["node", fileURLToPath(import.meta.url), "--round", binary, launcher, watchBin, frames],
      { encoding: "utf8", maxBuffer: 16 << 20 },
    );
    const line = ran.stdout.trim().split("\n").pop();
    if (ran.status !== 0 || !line?.startsWith("{")) {
      console.error(`bench: first-start round ${i + 1} failed:\n${ran.stderr}${ran.stdout}`);
      process.exit(1);
    }
    rounds.push(JSON.parse(line));
  }

  const anchors = rounds.flatMap((r) => r.anchor.map((a) => a.firstPaint));
  const anchor = medianOf(anchors);
  const rows = [];
  const verdicts = [];
  const row = (account, figure, values, goal) => {
    const s = sortedOf(values);
    const ratio = medianOf(values) / anchor;
    rows.push([
      account,
      figure,
      ms(s[0]),
      ms(medianOf(values)),
      ms(s[s.length - 1]),
      Number.isFinite(ratio) ? `${ratio.toFixed(2)}×` : "n/a",
      goal ? `≤ ${goal}×` : "",
    ]);
    if (goal) verdicts.push(`${account} ${figure}: ${ratio <= goal ? "met" : "NOT met"}`);
  };
  row("blank page", "first paint (anchor)", anchors);
  for (const account of ["fresh", "returning", "stored"]) {
    const cases = rounds.map((r) => r[account]);
    row(
      account,
      "window shown",
      cases.map((c) => c.shown),
    );
    row(
      account,
      "first paint",
      cases.map((c) => c.firstPaint),
      GOALS.firstPaint,
    );
    row(
      account,
      "page's own first paint",
      cases.map((c) => c.pageFcp),
    );
    row(
      account,
      "composer usable",
      cases.map((c) => c.composer),
      GOALS.composer,
    );
    row(
      account,
      "account gate done",
      cases.map((c) => c.gate),
    );
    row(
      account,
      "avatar view made",
      cases.map((c) => c.avatar),
    );
    const cards = cases.filter((c) => c.card).length;
    rows.push([account, "account card shown", `${cards} of ${cases.length}`, "", "", "", ""]);
  }
  console.log("");
  console.log(
    `First start (${runs} rounds; ms from process start; ratio of medians to the anchor)`,
  );
  printTable(rows, ["account", "figure", "min", "median", "max", "ratio", "goal"]);
  for (const verdict of verdicts) console.log(`  ${verdict}`);
  console.log(`  first frames of each start: ${framesRoot}`);
  const log = rounds[rounds.length - 1].log;
  if (log) {
    console.log("  host timing log of the last round (PEBBLET_START_LOG):");
    for (const line of log.trim().split("\n")) console.log(`    ${line}`);
  }
}

await main(process.argv.slice(2));
