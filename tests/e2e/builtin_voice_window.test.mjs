// The built-in speech engine in the real window: with the configuration's engine address left at
// its default, a reply makes the host start pebblet-voice (installed beside pebblet) on its Unix
// socket in the session's private runtime folder, the page plays the engine's speech through its
// audio graph, and closing the window stops the engine with the host, which removes its socket.
//
// Run inside scripts/test-session.sh (private X server, D-Bus session with a keyring, private
// HOME and XDG folders). Environment: PEBBLET_BIN (pebblet-voice sits beside it).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { sendAndAwaitVoice, signIn } from "./signed-in.mjs";
import { socketAnswers, unixRequest } from "./unix-socket.mjs";
import { PebbletDriver, clientWindows, waitFor, windowProperty } from "./webdriver.mjs";

const env = (name) => {
  const value = process.env[name];
  if (!value)
    throw new Error(`${name} is not set (run this test through ctest or scripts/test-session.sh)`);
  return value;
};
const testRoot = env("PEBBLET_TEST_ROOT");
for (const name of [
  "HOME",
  "XDG_CONFIG_HOME",
  "XDG_DATA_HOME",
  "XDG_CACHE_HOME",
  "XDG_RUNTIME_DIR",
]) {
  assert.ok(env(name).startsWith(testRoot), `${name} must lie in the private test folder`);
}

const BINARY = env("PEBBLET_BIN");
const ENGINE = fs.realpathSync(path.join(path.dirname(BINARY), "pebblet-voice"));
const ENGINE_URL = "http://voice.pebblet.localhost";
const RUNTIME = path.join(env("XDG_RUNTIME_DIR"), "dev.pebblet.Pebblet");
const SOCKET = path.join(RUNTIME, "voice.sock");
const LOG = path.join(env("XDG_CACHE_HOME"), "dev.pebblet.Pebblet", "voice-engine.log");
const REPLY = "こんにちは、ずんだもんなのだ。";

/**
 * Live processes of this test session running the build's pebblet-voice: `{ pid, ppid }` each.
 * The session is told by the private test folder in the process's environment, which the engine
 * inherits from the host; a process that has exited (a zombie) has no executable and is left out.
 */
function sessionEngines() {
  const found = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      // A program rebuilt while it runs reads as "PATH (deleted)".
      const exe = fs.readlinkSync(`/proc/${entry}/exe`).replace(/ \(deleted\)$/, "");
      if (exe !== ENGINE) continue;
      const environ = fs.readFileSync(`/proc/${entry}/environ`, "utf8").split("\0");
      if (!environ.includes(`PEBBLET_TEST_ROOT=${testRoot}`)) continue;
      // The command name may hold spaces or parentheses; the fields after its last ")" do not.
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const [state, ppid] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (state !== "Z" && state !== "X") found.push({ pid: Number(entry), ppid: Number(ppid) });
    } catch {
      // Gone meanwhile, or another user's process.
    }
  }
  return found;
}

let services;
let driver;
let hostPid;

/** Every pebblet-voice process visible, with its parent and arguments, for failure messages. */
function allEngines() {
  const lines = [];
  for (const entry of fs.readdirSync("/proc")) {
    try {
      const cmdline = fs.readFileSync(`/proc/${entry}/cmdline`, "utf8");
      if (!cmdline.includes("pebblet-voice")) continue;
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1];
      lines.push(`${entry} (parent ${ppid}): ${cmdline.split("\0").join(" ").trim()}`);
    } catch {
      // Not a process, or gone meanwhile.
    }
  }
  return lines.length > 0 ? lines.join("; ") : "none";
}

const pageState = () =>
  driver.execute(
    `return { state: document.getElementById('app').dataset.state,
              msgs: [...document.querySelectorAll('#chat-log .msg')].map((m) => m.textContent) };`,
  );
const readLog = () => (fs.existsSync(LOG) ? fs.readFileSync(LOG, "utf8") : null);

before(async () => {
  assert.ok(
    fs.statSync(ENGINE).mode & 0o111,
    `${ENGINE} is not executable; build the pebblet-voice target`,
  );
  services = await signIn(BINARY, { reply: REPLY, builtInVoice: true });
  driver = await PebbletDriver.start({ binary: BINARY });
  await waitFor(
    "the page's boot to end",
    async () =>
      (await driver.execute("return typeof window.__pebbletBootMs === 'number' || undefined;")) ??
      undefined,
  );
  const [id] = await clientWindows();
  hostPid = Number(await windowProperty(id, "_NET_WM_PID"));
  assert.ok(hostPid > 0, "the window does not name its process (_NET_WM_PID)");
});

after(async () => {
  await driver?.quit();
  await services?.close();
});

describe("built-in speech engine in the real window", () => {
  test("the host gives the built-in engine's address and nothing has started it yet", async () => {
    const config = await driver.invoke("get_config", {});
    assert.equal(config.ok, true, `get_config failed: ${config.value}`);
    assert.equal(config.value.tts.engine, "voicevox");
    assert.equal(config.value.tts.base_url, ENGINE_URL);
    assert.equal(await socketAnswers(SOCKET), false, "the engine runs before any reply was spoken");
    assert.deepEqual(sessionEngines(), []);
  });

  test("a reply starts the engine and its speech plays through the page's audio", async () => {
    // Records every sound the page starts playing: its length and loudest sample.
    await driver.execute(
      `const Original = window.AudioContext;
       window.__playedSpeech = [];
       window.AudioContext = class extends Original {
         createBufferSource() {
           const source = super.createBufferSource();
           const start = source.start.bind(source);
           source.start = (...args) => {
             const buffer = source.buffer;
             let peak = 0;
             for (let c = 0; c < buffer.numberOfChannels; c++) {
               for (const v of buffer.getChannelData(c)) peak = Math.max(peak, Math.abs(v));
             }
             window.__playedSpeech.push({ duration: buffer.duration, peak });
             return start(...args);
           };
           return source;
         }
       };`,
    );
    await sendAndAwaitVoice(driver, "こんにちは").catch(async (error) => {
      throw new Error(
        `${error.message}; the page showed ${JSON.stringify(await pageState())}; ` +
          `engine log: ${JSON.stringify(readLog())}`,
        { cause: error },
      );
    });
    const { msgs } = await pageState();
    assert.deepEqual(msgs, ["こんにちは", REPLY]);

    const played = await driver.execute("return window.__playedSpeech;");
    assert.equal(played.length, 1, `the page played ${JSON.stringify(played)}`);
    const [{ duration, peak }] = played;
    // Fourteen morae of Japanese: a second or a few, never a click nor a minute.
    assert.ok(duration > 0.5 && duration < 20, `the spoken reply lasts ${duration} s`);
    assert.ok(peak > 0.05, `the spoken reply is silent (loudest sample ${peak})`);

    const log = readLog();
    assert.ok(log !== null, `the engine wrote no log at ${LOG}`);
    assert.ok(
      log.split("\n").includes(`pebblet-voice ready on unix:${SOCKET}`),
      `the engine's log does not name its socket: ${log}`,
    );
    // The folder and the socket are the user's alone.
    assert.equal(fs.statSync(RUNTIME).mode & 0o777, 0o700);
    assert.ok(fs.lstatSync(SOCKET).isSocket());
    assert.equal(fs.lstatSync(SOCKET).mode & 0o777, 0o600);
    const version = await unixRequest(SOCKET, { method: "GET", path: "/version" });
    assert.equal(version.status, 200);
    assert.equal(typeof JSON.parse(version.body), "string");
    assert.deepEqual(
      sessionEngines().map((p) => p.ppid),
      [hostPid],
      `expected exactly one pebblet-voice, started by the window's host (process ${hostPid}); ` +
        `running: ${allEngines()}`,
    );

    await waitFor(
      "the reply to end",
      async () =>
        (await driver.execute("return document.getElementById('app').dataset.state;")) === "idle"
          ? true
          : undefined,
      { timeoutMs: 30000 },
    );
  });

  test("closing the window stops the engine", async () => {
    const engines = sessionEngines();
    assert.equal(engines.length, 1, "the engine no longer runs before the window closes");
    // Closed from a timer so that the script's own answer can reach the driver first.
    await driver
      .execute("setTimeout(() => window.__PEBBLET__.window.close(), 100); return null;")
      .catch(() => null);
    const gone = (pid) => {
      try {
        process.kill(pid, 0);
      } catch {
        return true;
      }
      try {
        return /\) [ZX] /.test(fs.readFileSync(`/proc/${pid}/stat`, "utf8"));
      } catch {
        return true;
      }
    };
    await waitFor(`the host (process ${hostPid}) to exit`, async () =>
      gone(hostPid) ? true : undefined,
    );
    await waitFor(
      `the engine's socket ${SOCKET} to go away`,
      async () => (fs.existsSync(SOCKET) || (await socketAnswers(SOCKET)) ? undefined : true),
      { timeoutMs: 10000, intervalMs: 200 },
    );
    await waitFor(
      `the engine (process ${engines[0].pid}) to exit`,
      async () => (gone(engines[0].pid) ? true : undefined),
      { timeoutMs: 10000 },
    );
    assert.deepEqual(sessionEngines(), [], "a pebblet-voice of this session still runs");
  });
});
