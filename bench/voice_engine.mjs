// What the built-in speech engine (pebblet-voice) costs on top of the Open JTalk program it runs,
// measured side by side in this run (the machine is shared: the anchors share its noise).
// Prints one table:
//
//   - engine time of a 20- and a 100-character sentence: the client's wall time of
//     POST /audio_query + POST /synthesis (style 3, speed 1) over one keep-alive connection,
//     p50/p99, the audio's duration (from the WAV header) and the real-time factor
//     (time / audio duration); anchor: `open_jtalk` run directly with the arguments the engine
//     gives it, on the same text in a file, interleaved run by run with the engine's; the
//     engine's overhead over it (p50 difference, ms) and the ratio;
//   - start-up: spawn of `pebblet-voice --port 0` to its ready line and to its first answered
//     GET /version; anchor: spawn of /bin/true to its exit, interleaved.
//
// The anchor's arguments are not copied from the source: an extra engine is started once with a
// small wrapper as its Open JTalk program, which records the argument vector it is given.
//
//   node bench/voice_engine.mjs PATH/TO/pebblet-voice      (bench/run.sh passes the build's)
//
// Environment: BENCH_ENGINE_RUNS (runs of each sentence on each side, default 30),
// BENCH_ENGINE_STARTS (start-ups of each program, default 20).
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { clearTimeout, setTimeout } from "node:timers";
import { percentile } from "./call-session.mjs";
import { printTable } from "./proc.mjs";

const [engineBin] = process.argv.slice(2);
if (!engineBin || !fs.existsSync(engineBin)) {
  console.error(
    `usage: node bench/voice_engine.mjs PATH/TO/pebblet-voice (no engine at ${engineBin ?? "nothing"}; build the target pebblet-voice)`,
  );
  process.exit(2);
}
const positive = (name, fallback) => {
  const v = Number(process.env[name] ?? fallback);
  if (!Number.isInteger(v) || v < 1) {
    console.error(`bench: ${name} wants a whole number of at least 1 (got ${process.env[name]})`);
    process.exit(2);
  }
  return v;
};
const engineRuns = positive("BENCH_ENGINE_RUNS", 30);
const engineStarts = positive("BENCH_ENGINE_STARTS", 20);

// The engine's default program (OpenJtalkPaths in src/voice-engine/synthesizer.hpp).
const OPEN_JTALK = "/usr/bin/open_jtalk";
const STYLE = 3;
// Replies as the character would give them; exactly 20 and 100 characters.
const SENTENCES = [
  "今日はいい天気なのだ。お散歩に行くのだ！",
  "ボクはずんだもんなのだ。今日は朝から枝豆を茹でて、ずんだ餅を作ってみたのだ。" +
    "でも、お砂糖を入れすぎて少し甘くなってしまったのだ。" +
    "次はもっと上手に作れるように、レシピをよーく読んでから挑戦してみるのだ！",
].map((text) => ({ label: `${[...text].length} characters`, text }));

// --- the private folder and the processes we start ------------------------------------------

// Everything spawned gets HOME, the XDG folders and TMPDIR in here (the engine's own temporary
// folders included); removed on exit, whatever the outcome.
const root = fs.mkdtempSync(path.join(os.tmpdir(), "pebblet-bench-voice-"));
const childEnv = { ...process.env };
for (const [name, dir] of [
  ["HOME", "home"],
  ["XDG_CONFIG_HOME", "config"],
  ["XDG_DATA_HOME", "data"],
  ["XDG_CACHE_HOME", "cache"],
  ["XDG_STATE_HOME", "state"],
  ["XDG_RUNTIME_DIR", "runtime"],
  ["TMPDIR", "tmp"],
]) {
  childEnv[name] = path.join(root, dir);
  fs.mkdirSync(childEnv[name], { mode: 0o700 });
}

const live = new Set();
function track(child) {
  live.add(child);
  child.once("exit", () => live.delete(child));
  child.once("error", () => live.delete(child));
  return child;
}
process.on("exit", () => {
  // Only reached with processes still running when something went wrong: no time for a
  // graceful stop.
  for (const child of live) child.kill("SIGKILL");
  fs.rmSync(root, { recursive: true, force: true });
});
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.on(signal, () => process.exit(128 + os.constants.signals[signal]));
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms / 1000} s`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

/** Resolves with { code, signal } once `child` has exited; rejects when it could not start. */
function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  }
  return new Promise((resolve, reject) => {
    child.once("exit", (code, signal) => resolve({ code, signal }));
    child.once("error", reject);
  });
}

/** The last 2000 characters the child wrote on standard error, read when asked. */
function tailOf(stream) {
  let text = "";
  stream.setEncoding("utf8");
  stream.on("data", (d) => {
    text = (text + d).slice(-2000);
  });
  return () => text.trim();
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const done = exited(child);
  child.kill("SIGTERM");
  try {
    await withTimeout(done, 5000, "pebblet-voice after SIGTERM");
  } catch {
    child.kill("SIGKILL");
    await done;
  }
}

/**
 * Starts `pebblet-voice --port 0 ...extra`; resolves once its ready line is out, with the time
 * from just before the spawn to that line.
 */
async function startEngine(extra = []) {
  const t0 = performance.now();
  const child = track(
    spawn(engineBin, ["--port", "0", ...extra], {
      env: childEnv,
      stdio: ["ignore", "pipe", "pipe"],
    }),
  );
  const stderr = tailOf(child.stderr);
  const ready = new Promise((resolve, reject) => {
    let out = "";
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/^pebblet-voice ready on (http:\/\/127\.0\.0\.1:\d+)$/m);
      if (m) resolve({ url: m[1], readyMs: performance.now() - t0 });
    });
    exited(child).then(
      ({ code, signal }) =>
        reject(new Error(`pebblet-voice ended (${code ?? signal}) before ready: ${stderr()}`)),
      reject,
    );
  });
  try {
    const { url, readyMs } = await withTimeout(ready, 15000, "pebblet-voice's ready line");
    return { child, url, readyMs, t0, stderr };
  } catch (error) {
    await stop(child);
    throw error;
  }
}

// --- HTTP and WAV --------------------------------------------------------------------------------

function request(url, { method = "GET", body, agent } = {}) {
  return new Promise((resolve, reject) => {
    const headers = method === "POST" ? { "Content-Length": body ? body.length : 0 } : {};
    if (body) headers["Content-Type"] = "application/json";
    const req = http.request(url, { method, agent, headers }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () =>
        resolve({
          status: res.statusCode,
          type: res.headers["content-type"] ?? "",
          body: Buffer.concat(chunks),
        }),
      );
      res.on("error", reject);
    });
    req.on("error", reject);
    req.setTimeout(60000, () => req.destroy(new Error(`${method} ${url}: no answer in 60 s`)));
    req.end(body);
  });
}

function expect(reply, what, type) {
  if (reply.status !== 200 || !reply.type.startsWith(type)) {
    throw new Error(
      `${what} answered ${reply.status} ${reply.type}: ${reply.body.toString("utf8", 0, 300)}`,
    );
  }
}

/** Seconds of audio in a PCM WAV file, from its fmt and data chunks. */
function wavSeconds(wav, what) {
  if (
    wav.length < 12 ||
    wav.toString("ascii", 0, 4) !== "RIFF" ||
    wav.toString("ascii", 8, 12) !== "WAVE"
  ) {
    throw new Error(`${what} is not a WAV file`);
  }
  let bytesPerSecond = 0;
  for (let at = 12; at + 8 <= wav.length;) {
    const id = wav.toString("ascii", at, at + 4);
    const size = wav.readUInt32LE(at + 4);
    if (id === "fmt " && size >= 16) bytesPerSecond = wav.readUInt32LE(at + 16);
    if (id === "data") {
      if (!bytesPerSecond) break;
      return Math.min(size, wav.length - at - 8) / bytesPerSecond;
    }
    at += 8 + size + (size & 1);
  }
  throw new Error(`${what} has no fmt chunk before its data`);
}

// --- (1) and (2): engine time against open_jtalk run directly ------------------------------------

/**
 * The argument vector the engine gives Open JTalk for style 3 at speed 1: an engine started with
 * a recording wrapper as its program synthesises the short sentence once.
 */
async function recordJtalkArguments() {
  const wrapper = path.join(root, "open_jtalk-recorder.sh");
  const argsFile = path.join(root, "recorded-args");
  const textFile = path.join(root, "recorded-text");
  fs.writeFileSync(
    wrapper,
    `#!/bin/sh\nprintf '%s\\0' "$@" > '${argsFile}'\nfor a; do last=$a; done\ncp "$last" '${textFile}'\nexec '${OPEN_JTALK}' "$@"\n`,
    { mode: 0o755 },
  );
  const engine = await startEngine(["--open-jtalk", wrapper]);
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  try {
    await synthesiseOnce(engine.url, agent, SENTENCES[0].text);
  } catch (error) {
    throw new Error(`${error.message} (engine said: ${engine.stderr() || "nothing"})`, {
      cause: error,
    });
  } finally {
    agent.destroy();
    await stop(engine.child);
  }
  const args = fs.readFileSync(argsFile, "utf8").split("\0").slice(0, -1);
  const out = args.indexOf("-ow");
  if (out < 0 || out + 1 >= args.length - 1) {
    throw new Error(`the engine ran open_jtalk with unexpected arguments: ${args.join(" ")}`);
  }
  const recordedText = fs.readFileSync(textFile, "utf8");
  return { args, out: out + 1, recordedText };
}

async function synthesiseOnce(url, agent, text) {
  const t0 = performance.now();
  const query = await request(
    `${url}/audio_query?text=${encodeURIComponent(text)}&speaker=${STYLE}`,
    { method: "POST", agent },
  );
  expect(query, "/audio_query", "application/json");
  const wav = await request(`${url}/synthesis?speaker=${STYLE}`, {
    method: "POST",
    agent,
    body: query.body,
  });
  const ms = performance.now() - t0;
  expect(wav, "/synthesis", "audio/wav");
  return { ms, seconds: wavSeconds(wav.body, "/synthesis's answer") };
}

async function openJtalkOnce(argv, outFile) {
  const t0 = performance.now();
  const child = track(
    spawn(argv[0], argv.slice(1), { env: childEnv, stdio: ["ignore", "ignore", "pipe"] }),
  );
  const stderr = tailOf(child.stderr);
  const { code, signal } = await exited(child);
  const ms = performance.now() - t0;
  if (code !== 0) throw new Error(`open_jtalk ended with ${code ?? signal}: ${stderr()}`);
  return { ms, seconds: wavSeconds(fs.readFileSync(outFile), "open_jtalk's WAV") };
}

async function engineTimes() {
  const recorded = await recordJtalkArguments();
  const cases = SENTENCES.map(({ label, text }, i) => {
    const textFile = path.join(root, `sentence-${i}.txt`);
    const outFile = path.join(root, `sentence-${i}.wav`);
    // As the engine writes it: the line and a line break.
    fs.writeFileSync(textFile, `${text}\n`);
    const argv = [OPEN_JTALK, ...recorded.args];
    argv[recorded.out + 1] = outFile; // +1: argv[0] is the program
    argv[argv.length - 1] = textFile;
    return { label, text, argv, outFile, engine: [], bare: [] };
  });

  const engine = await startEngine();
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  try {
    // One untimed run of each: the dictionary and the voice into the page cache, the connection
    // opened.
    for (const c of cases) {
      await synthesiseOnce(engine.url, agent, c.text);
      await openJtalkOnce(c.argv, c.outFile);
    }
    for (let run = 0; run < engineRuns; run++) {
      for (const c of cases) {
        // Alternating which goes first, so that neither always follows the other.
        if (run % 2 === 0) {
          c.engine.push(await synthesiseOnce(engine.url, agent, c.text));
          c.bare.push(await openJtalkOnce(c.argv, c.outFile));
        } else {
          c.bare.push(await openJtalkOnce(c.argv, c.outFile));
          c.engine.push(await synthesiseOnce(engine.url, agent, c.text));
        }
      }
    }
  } catch (error) {
    throw new Error(`${error.message} (engine said: ${engine.stderr() || "nothing"})`, {
      cause: error,
    });
  } finally {
    agent.destroy();
    await stop(engine.child);
  }

  const rows = [];
  const notes = [
    `open_jtalk arguments (as the engine gave them): ${recorded.args
      .map((a, i) => (i === recorded.out || i === recorded.args.length - 1 ? "…" : a))
      .join(" ")}`,
  ];
  if (recorded.recordedText !== `${SENTENCES[0].text}\n`) {
    notes.push(
      `NOTE: the engine's text file differs from the anchor's: ${JSON.stringify(recorded.recordedText)}`,
    );
  }
  for (const c of cases) {
    const ms = sorted(c.engine.map((r) => r.ms));
    const bareMs = sorted(c.bare.map((r) => r.ms));
    const audio = median(c.engine.map((r) => r.seconds));
    const bareAudio = median(c.bare.map((r) => r.seconds));
    const rtf = sorted(c.engine.map((r) => r.ms / 1000 / r.seconds));
    const bareRtf = sorted(c.bare.map((r) => r.ms / 1000 / r.seconds));
    const p50 = percentile(ms, 50);
    const bareP50 = percentile(bareMs, 50);
    rows.push(
      [
        `${c.label}, style ${STYLE}`,
        "time, ms: engine /audio_query + /synthesis",
        fixed(p50, 1),
        fixed(percentile(ms, 99), 1),
        "open_jtalk direct",
        fixed(bareP50, 1),
        fixed(percentile(bareMs, 99), 1),
        times(p50, bareP50),
      ],
      [
        "",
        "audio, s (engine's 24 kHz WAV; open_jtalk's own)",
        fixed(audio, 2),
        "",
        "open_jtalk direct",
        fixed(bareAudio, 2),
        "",
        "",
      ],
      [
        "",
        "real-time factor (time / audio)",
        fixed(percentile(rtf, 50), 3),
        fixed(percentile(rtf, 99), 3),
        "open_jtalk direct",
        fixed(percentile(bareRtf, 50), 3),
        fixed(percentile(bareRtf, 99), 3),
        times(percentile(rtf, 50), percentile(bareRtf, 50)),
      ],
      [
        "",
        "engine overhead, ms (p50 − anchor p50)",
        fixed(p50 - bareP50, 1),
        "",
        "",
        "",
        "",
        times(p50, bareP50),
      ],
    );
    notes.push(
      `${c.label}: median of the run-by-run differences ${fixed(median(c.engine.map((r, i) => r.ms - c.bare[i].ms)), 1)} ms; ` +
        `engine ${fixed(ms[0], 1)}–${fixed(ms.at(-1), 1)} ms, open_jtalk ${fixed(bareMs[0], 1)}–${fixed(bareMs.at(-1), 1)} ms`,
    );
  }
  return { rows, notes, n: `${engineRuns} run(s) of each sentence on each side` };
}

// --- (3) start-up --------------------------------------------------------------------------------

async function startOnce() {
  const engine = await startEngine();
  try {
    const version = await request(`${engine.url}/version`, { agent: false });
    const versionMs = performance.now() - engine.t0;
    expect(version, "/version", "application/json");
    return { readyMs: engine.readyMs, versionMs };
  } catch (error) {
    throw new Error(`${error.message} (engine said: ${engine.stderr() || "nothing"})`, {
      cause: error,
    });
  } finally {
    await stop(engine.child);
  }
}

async function trueOnce() {
  const t0 = performance.now();
  const { code, signal } = await exited(
    track(spawn("/bin/true", [], { env: childEnv, stdio: "ignore" })),
  );
  if (code !== 0) throw new Error(`/bin/true ended with ${code ?? signal}`);
  return performance.now() - t0;
}

async function startUps() {
  await startOnce(); // untimed: the program and its libraries into the page cache
  await trueOnce();
  const ready = [];
  const version = [];
  const bare = [];
  for (let run = 0; run < engineStarts; run++) {
    const pair = run % 2 === 0 ? [startOnce, trueOnce] : [trueOnce, startOnce];
    for (const step of pair) {
      const r = await step();
      if (typeof r === "number") {
        bare.push(r);
      } else {
        ready.push(r.readyMs);
        version.push(r.versionMs);
      }
    }
  }
  const [readyS, versionS, bareS] = [ready, version, bare].map(sorted);
  const row = (label, figure, v) => [
    label,
    figure,
    fixed(percentile(v, 50), 1),
    fixed(percentile(v, 99), 1),
    "/bin/true spawn → exit",
    fixed(percentile(bareS, 50), 1),
    fixed(percentile(bareS, 99), 1),
    times(percentile(v, 50), percentile(bareS, 50)),
  ];
  return {
    rows: [
      row("start-up: pebblet-voice --port 0", "ms, spawn → ready line", readyS),
      row("", "ms, spawn → first GET /version answered", versionS),
    ],
    notes: [],
    n: `${engineStarts} start-up(s) of each`,
  };
}

// --- the run ---------------------------------------------------------------------------------------

const sorted = (v) => [...v].sort((a, b) => a - b);
const median = (v) => percentile(sorted(v), 50);
const fixed = (v, digits) => (Number.isFinite(v) ? v.toFixed(digits) : "n/a");
const times = (v, anchor) => (anchor > 0 ? `${(v / anchor).toFixed(2)}×` : "n/a");

// Each section returns its table rows, notes printed under the table, and its sample size; the
// sections run one after the other and a failing one does not stop the others. Further sections
// are appended here with their function above.
const sections = [
  { name: "engine time", run: engineTimes },
  { name: "start-up", run: startUps },
];

const rows = [];
const notes = [];
const failures = [];
for (const section of sections) {
  try {
    const result = await section.run();
    rows.push(...result.rows);
    notes.push(...result.notes);
    if (result.n) notes.push(`${section.name}: ${result.n}`);
  } catch (error) {
    rows.push([section.name, "FAILED"]);
    failures.push(`${section.name}: ${error.message}`);
  }
}

console.log("");
console.log(`Built-in speech engine — ${engineBin}`);
printTable(rows, [
  "case",
  "figure",
  "p50",
  "p99",
  "anchor",
  "anchor p50",
  "anchor p99",
  "ratio p50",
]);
for (const note of notes) console.log(`  ${note}`);
console.log("  (p99 of fewer than 100 runs is the slowest run; ratios are value / anchor at p50)");
for (const failure of failures) console.error(`FAILED ${failure}`);
if (failures.length) process.exitCode = 1;
