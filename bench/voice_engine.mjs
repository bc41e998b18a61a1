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
//     GET /version; anchor: spawn of /bin/true to its exit, interleaved;
//   - the first spoken reply with the engine not yet running, as the user meets it: in a new
//     `pebblet call -` session on a fresh default configuration (tts.base_url the engine's default
//     address, where the host starts pebblet-voice on demand), the wall time of the first
//     generate_tts_audio of the 20-character sentence with emotion "happy" (cold: the host starts
//     the engine and waits for it) and of the calls after it (warm: the engine runs), p50/p99;
//     anchor: the warm calls of the same cycles; the start-up cost felt (cold − warm) and the
//     ratio. Each cycle ends its session, which stops the engine, and waits until the port
//     refuses connections again; the port taken by something else fails the section.
//
// The anchor's arguments are not copied from the source: an extra engine is started once with a
// small wrapper as its Open JTalk program, which records the argument vector it is given.
//
//   node bench/voice_engine.mjs PATH/TO/pebblet-voice [PATH/TO/pebblet]
//     (bench/run.sh passes the build's engine; pebblet defaults to the one beside pebblet-voice,
//     and the host starts the pebblet-voice beside itself)
//
// Environment: BENCH_ENGINE_RUNS (runs of each sentence on each side, default 30),
// BENCH_ENGINE_STARTS (start-ups of each program, default 20), BENCH_FIRST_REPLY_RUNS (cold/warm
// cycles of the first reply, default 10).
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { performance } from "node:perf_hooks";
import readline from "node:readline";
import { setTimeout } from "node:timers";
import {
  exited,
  positiveFromEnv,
  privateEnv,
  privateRun,
  stop,
  tailOf,
  withTimeout,
} from "./lib/processes.mjs";
import {
  anchoredRow,
  differenceRow,
  fixed,
  median,
  percentile,
  printReport,
  sorted,
  times,
} from "./lib/table.mjs";

const [engineBin, pebbletArg] = process.argv.slice(2);
if (!engineBin || !fs.existsSync(engineBin)) {
  console.error(
    `usage: node bench/voice_engine.mjs PATH/TO/pebblet-voice [PATH/TO/pebblet] (no engine at ${engineBin ?? "nothing"}; build the target pebblet-voice)`,
  );
  process.exit(2);
}
if (pebbletArg !== undefined && !fs.existsSync(pebbletArg)) {
  console.error(
    `usage: node bench/voice_engine.mjs PATH/TO/pebblet-voice [PATH/TO/pebblet] (no pebblet at ${pebbletArg})`,
  );
  process.exit(2);
}
// Missing only fails the first-reply section: the engine's own figures need no host.
const pebbletBin = pebbletArg ?? path.join(path.dirname(engineBin), "pebblet");
const engineRuns = positiveFromEnv("BENCH_ENGINE_RUNS", 30);
const engineStarts = positiveFromEnv("BENCH_ENGINE_STARTS", 20);
const firstReplyRuns = positiveFromEnv("BENCH_FIRST_REPLY_RUNS", 10);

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
const sandbox = privateRun("pebblet-bench-voice-");
const { root, env: childEnv } = sandbox;

/**
 * Starts `pebblet-voice --port 0 ...extra`; resolves once its ready line is out, with the time
 * from just before the spawn to that line.
 */
async function startEngine(extra = []) {
  const { child, match, ms, t0, stderr } = await sandbox.startReady(
    [engineBin, "--port", "0", ...extra],
    { env: childEnv, stdio: ["ignore", "pipe", "pipe"] },
    /^pebblet-voice ready on (http:\/\/127\.0\.0\.1:\d+)$/,
    "pebblet-voice",
  );
  return { child, url: match[1], readyMs: ms, t0, stderr };
}

/**
 * Runs `use(engine, agent)` against an engine started with `extra` (`agent`: one keep-alive
 * connection to it); a failure says what the engine wrote, and the engine is stopped after.
 */
async function withEngine(extra, use) {
  const engine = await startEngine(extra);
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  try {
    return await use(engine, agent);
  } catch (error) {
    throw new Error(`${error.message} (engine said: ${engine.stderr() || "nothing"})`, {
      cause: error,
    });
  } finally {
    agent.destroy();
    await stop(engine.child, "pebblet-voice");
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
  await withEngine(["--open-jtalk", wrapper], (engine, agent) =>
    synthesiseOnce(engine.url, agent, SENTENCES[0].text),
  );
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
  const child = sandbox.spawn(argv[0], argv.slice(1), {
    env: childEnv,
    stdio: ["ignore", "ignore", "pipe"],
  });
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

  await withEngine([], async (engine, agent) => {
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
  });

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
      anchoredRow(
        `${c.label}, style ${STYLE}`,
        "time, ms: engine /audio_query + /synthesis",
        ms,
        "open_jtalk direct",
        bareMs,
        1,
      ),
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
      anchoredRow("", "real-time factor (time / audio)", rtf, "open_jtalk direct", bareRtf, 3),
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

function startOnce() {
  // A connection of its own: the time to the first answer includes opening it.
  return withEngine([], async (engine) => {
    const version = await request(`${engine.url}/version`, { agent: false });
    const versionMs = performance.now() - engine.t0;
    expect(version, "/version", "application/json");
    return { readyMs: engine.readyMs, versionMs };
  });
}

async function trueOnce() {
  const t0 = performance.now();
  const { code, signal } = await exited(
    sandbox.spawn("/bin/true", [], { env: childEnv, stdio: "ignore" }),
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
  const row = (label, figure, v) =>
    anchoredRow(label, figure, v, "/bin/true spawn → exit", bareS, 1);
  return {
    rows: [
      row("start-up: pebblet-voice --port 0", "ms, spawn → ready line", readyS),
      row("", "ms, spawn → first GET /version answered", versionS),
    ],
    notes: [],
    n: `${engineStarts} start-up(s) of each`,
  };
}

// --- (4) the first spoken reply, engine not yet running -----------------------------------------

// Warm calls after each cold one, in the same session.
const WARM_CALLS = 5;
// Bounds, generous: a call that has not answered by then is stuck, not slow.
const CALL_LIMIT_MS = 60000;
const SESSION_END_LIMIT_MS = 15000;
const PORT_FREE_LIMIT_MS = 30000;

/** HOME, the XDG folders and TMPDIR of one session, new under `dir`. */
function sessionEnv(dir) {
  const env = privateEnv(dir);
  // Speaking needs no Secret Service. bench/run.sh's test session has a private bus with one;
  // any other bus is the user's own, and its keyring is not ours to reach.
  if (!process.env.PEBBLET_TEST_ROOT) delete env.DBUS_SESSION_BUS_ADDRESS;
  return env;
}

/** A process's parent, state and start time (clock ticks since boot), or null once it is gone. */
function procStat(pid) {
  let stat;
  try {
    stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  } catch {
    return null;
  }
  // The name, in parentheses, may hold spaces and parentheses itself.
  const close = stat.lastIndexOf(")");
  const rest = stat.slice(close + 2).split(" ");
  return {
    name: stat.slice(stat.indexOf("(") + 1, close),
    state: rest[0],
    ppid: Number(rest[1]),
    start: rest[19],
  };
}

// Engines the host started for us, by pid and start time: if this script ends before their
// host has stopped them, they are stopped here (the start time makes sure the pid is still theirs).
const engines = new Map();
const engineAlive = (pid) => {
  const s = procStat(pid);
  return s !== null && s.start === engines.get(pid) && s.state !== "Z";
};
process.on("exit", () => {
  for (const pid of engines.keys()) {
    if (engineAlive(pid)) process.kill(pid, "SIGKILL");
  }
});

/** The pebblet-voice processes `parent` has started. */
function engineChildren(parent) {
  const found = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const s = procStat(entry);
    if (s && s.ppid === parent && s.name === "pebblet-voice" && s.state !== "Z") {
      found.push({ pid: Number(entry), start: s.start });
    }
  }
  return found;
}

/** True when something accepts connections on 127.0.0.1:`port`, false when it is refused. */
function portAnswers(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.setTimeout(5000, () =>
      socket.destroy(new Error(`127.0.0.1:${port} neither accepted nor refused within 5 s`)),
    );
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", (error) =>
      error.code === "ECONNREFUSED" ? resolve(false) : reject(error),
    );
  });
}

/**
 * One `pebblet call -` session. `call` resolves with the answer's `ok` and the wall time from
 * writing the request to reading its answer; an `error` answer, an answer not in time or the
 * program's end reject it.
 */
function callSession(env) {
  const child = sandbox.spawn(pebbletBin, ["call", "-"], { env, stdio: ["pipe", "pipe", "pipe"] });
  const stderr = tailOf(child.stderr);
  const said = () => (stderr() ? ` (pebblet said: ${stderr()})` : "");
  const waiting = [];
  let ended = null;
  const gone = exited(child);
  gone.then(
    ({ code, signal }) => {
      ended = `pebblet call - ended (${code ?? signal})`;
      for (const w of waiting.splice(0)) w.reject(new Error(`${ended}${said()}`));
    },
    (error) => {
      ended = `pebblet call - did not start: ${error.message}`;
      for (const w of waiting.splice(0)) w.reject(new Error(ended));
    },
  );
  // Writing after its end fails with EPIPE; the end itself says what happened.
  child.stdin.on("error", () => {});
  readline.createInterface({ input: child.stdout, crlfDelay: Infinity }).on("line", (line) => {
    const w = waiting.shift();
    if (!w) return;
    try {
      w.resolve(JSON.parse(line));
    } catch {
      w.reject(new Error(`pebblet call - answered with no JSON: ${line.slice(0, 200)}`));
    }
  });
  return {
    pid: child.pid,
    stderr,
    async call(cmd, args) {
      if (ended) throw new Error(`${ended}${said()}`);
      const answer = new Promise((resolve, reject) => waiting.push({ resolve, reject }));
      const t0 = performance.now();
      child.stdin.write(`${JSON.stringify({ cmd, args })}\n`);
      const reply = await withTimeout(answer, CALL_LIMIT_MS, `${cmd} through pebblet call -`);
      const ms = performance.now() - t0;
      if (reply === null || typeof reply !== "object" || !("ok" in reply)) {
        throw new Error(`${cmd} failed: ${reply?.error ?? JSON.stringify(reply).slice(0, 300)}`);
      }
      return { ms, ok: reply.ok };
    },
    /** Closes its input, which ends it; killed when it does not end in time. */
    async close() {
      child.stdin.end();
      try {
        const { code, signal } = await withTimeout(
          gone,
          SESSION_END_LIMIT_MS,
          "pebblet call - after its input closed",
        );
        if (code !== 0) throw new Error(`pebblet call - ended with ${code ?? signal}${said()}`);
      } catch (error) {
        child.kill("SIGKILL");
        await gone.catch(() => {});
        throw error;
      }
    },
    kill() {
      child.kill("SIGKILL");
      return gone.catch(() => {});
    },
  };
}

/** Waits until nothing accepts connections on `port` any more (the engine `pid` gone with it). */
async function waitPortFree(port, pid) {
  const deadline = performance.now() + PORT_FREE_LIMIT_MS;
  for (;;) {
    const ours = pid !== undefined && engineAlive(pid);
    if (!ours && !(await portAnswers(port))) return;
    if (performance.now() > deadline) {
      throw new Error(
        ours
          ? `the engine (pid ${pid}) still runs ${PORT_FREE_LIMIT_MS / 1000} s after its host ended`
          : `127.0.0.1:${port} still accepts connections ${PORT_FREE_LIMIT_MS / 1000} s after the ` +
              "engine ended: something else has taken the port",
      );
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

/** One cycle: a new session, its first reply (the engine starts), then WARM_CALLS more. */
async function firstReplyCycle(cycle) {
  const env = sessionEnv(path.join(root, `first-reply-${cycle}`));
  const s = callSession(env);
  let engine;
  try {
    // The host is up, its store open and its configuration read before the clock starts, as in
    // the window when a reply is to be spoken.
    const { ok: cfg } = await s.call("get_config", {});
    const url = String(cfg?.tts?.base_url ?? "");
    const port = Number(url.match(/^http:\/\/127\.0\.0\.1:(\d+)\/*$/)?.[1]);
    if (cfg?.tts?.engine !== "voicevox" || !port) {
      throw new Error(
        `the default configuration does not speak through the built-in engine: tts ${JSON.stringify(cfg?.tts)}`,
      );
    }
    if (await portAnswers(port)) {
      throw new Error(
        `${url} (the default tts.base_url) is taken by something else already: the first reply ` +
          `would use it and start no engine. Stop it and run again (ss -ltnp 'sport = :${port}' names it)`,
      );
    }
    const args = { text: SENTENCES[0].text, emotion: "happy" };
    const cold = await s.call("generate_tts_audio", args);
    const started = engineChildren(s.pid);
    for (const e of started) engines.set(e.pid, e.start);
    if (started.length !== 1) {
      throw new Error(
        started.length
          ? `the first reply started ${started.length} engines`
          : `the first reply started no engine: something else answered at ${url}`,
      );
    }
    engine = started[0].pid;
    const seconds = wavSeconds(
      Buffer.from(String(cold.ok?.audio_base64 ?? ""), "base64"),
      "generate_tts_audio's audio",
    );
    const warm = [];
    for (let i = 0; i < WARM_CALLS; i++) warm.push((await s.call("generate_tts_audio", args)).ms);
    if (!engineAlive(engine)) throw new Error(`the engine (pid ${engine}) ended during the calls`);
    let program = "";
    try {
      program = fs.readlinkSync(`/proc/${engine}/exe`);
    } catch {
      // Gone or not readable: the note on which program ran is left out.
    }
    await s.close();
    await waitPortFree(port, engine);
    engines.delete(engine);
    return { cold: cold.ms, warm, seconds, program, stderr: s.stderr(), url };
  } catch (error) {
    await s.kill();
    // Its engine stops when the control socket closes with its host; make sure before the next
    // section.
    if (engine !== undefined && engineAlive(engine)) process.kill(engine, "SIGTERM");
    const log = path.join(env.XDG_CACHE_HOME, "dev.pebblet.Pebblet", "voice-engine.log");
    const engineSaid = fs.existsSync(log) ? fs.readFileSync(log, "utf8").trim().slice(-500) : "";
    throw new Error(
      `cycle ${cycle + 1}: ${error.message}${engineSaid ? ` (engine log: ${engineSaid})` : ""}`,
      { cause: error },
    );
  }
}

async function firstReply() {
  if (!fs.existsSync(pebbletBin)) {
    throw new Error(
      `no pebblet at ${pebbletBin} (pass it as the second argument, or build the target pebblet)`,
    );
  }
  const cycles = [];
  for (let cycle = 0; cycle < firstReplyRuns; cycle++) {
    cycles.push(await firstReplyCycle(cycle));
  }
  const cold = sorted(cycles.map((c) => c.cold));
  const warm = sorted(cycles.flatMap((c) => c.warm));
  const notes = [
    `first reply: ${cycles[0].url}, "${SENTENCES[0].text}" (${SENTENCES[0].label}, emotion happy, ` +
      `${fixed(median(cycles.map((c) => c.seconds)), 2)} s of audio); each cycle a new ` +
      `\`pebblet call -\` session on a fresh default configuration, timed from get_config ` +
      `answered; cold ${fixed(cold[0], 1)}–${fixed(cold.at(-1), 1)} ms, warm ` +
      `${fixed(warm[0], 1)}–${fixed(warm.at(-1), 1)} ms; median of the cycle-by-cycle ` +
      `differences (cold − that cycle's median warm) ${fixed(median(cycles.map((c) => c.cold - median(c.warm))), 1)} ms`,
  ];
  const programs = [...new Set(cycles.map((c) => c.program).filter(Boolean))];
  const measured = fs.realpathSync(engineBin);
  if (programs.some((p) => p !== measured)) {
    notes.push(`NOTE: the host ran ${programs.join(", ")}, not ${measured} measured above`);
  }
  const said = [...new Set(cycles.map((c) => c.stderr).filter(Boolean))];
  for (const text of said) notes.push(`NOTE: pebblet call - wrote on standard error: ${text}`);
  return {
    rows: [
      anchoredRow(
        "first spoken reply, engine not yet running",
        "ms, generate_tts_audio: cold (starts the engine)",
        cold,
        "warm: next calls, same session",
        warm,
        1,
      ),
      differenceRow("start-up cost felt, ms (cold − warm)", cold, warm, 1, true),
    ],
    notes,
    n: `${firstReplyRuns} cycle(s): 1 cold and ${WARM_CALLS} warm call(s) each`,
  };
}

// --- the run ---------------------------------------------------------------------------------------

// Each section returns its table rows, notes printed under the table, and its sample size; the
// sections run one after the other and a failing one does not stop the others. Further sections
// are appended here with their function above.
const sections = [
  { name: "engine time", run: engineTimes },
  { name: "start-up", run: startUps },
  { name: "first spoken reply, engine not yet running", run: firstReply },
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

printReport({
  title: `Built-in speech engine — ${engineBin}`,
  rows,
  notes,
  footnote: "(p99 of fewer than 100 runs is the slowest run; ratios are value / anchor at p50)",
  failures,
});
