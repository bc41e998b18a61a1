// Hands-free talk in the real window: the voice detector (Silero VAD on onnxruntime-web, every
// file served by the app itself) listens to the microphone, an utterance goes to the stand-in
// proxy's transcription as a 16 kHz WAV and is answered with a streamed, spoken reply; speech
// during a reply cuts it off (the reply's stream is cancelled and its sound stops); with the
// switch off the microphone is released and the button records a classic turn again.
//
// The microphone: WebKit's mock capture device plays tones (a bip-bop), which Silero rightly does
// not take for speech. So the page's getUserMedia is given a stand-in stream that carries real
// Japanese speech, synthesised by this build's pebblet-voice and played into a Web Audio
// MediaStream destination when the test "speaks". Everything behind the microphone (audio
// worklet, resampling, the model, the utterance's WAV) is the product's own.
//
// Run inside scripts/test-session.sh (private X server with compositor and openbox, D-Bus session
// with a keyring, private HOME). Environment: PEBBLET_BIN (pebblet-voice sits beside it).
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";
import { startStandInVoice, syllablesWav, useVoiceEngine } from "./signed-in.mjs";
import { fakeService, json, uploadedFile, wavFormat } from "./fake-services.mjs";
import { PebbletDriver, waitFor } from "./webdriver.mjs";

const execFileAsync = promisify(execFile);
const env = (name) => {
  const value = process.env[name];
  if (!value)
    throw new Error(`${name} is not set (run this test through ctest or scripts/test-session.sh)`);
  return value;
};
assert.ok(env("HOME").startsWith(env("PEBBLET_TEST_ROOT")), "HOME must be the private test home");
const VOICE_ENGINE = path.join(path.dirname(env("PEBBLET_BIN")), "pebblet-voice");

const CODE = "975310";
const ACCOUNT = "acc-hands-free";
// What the user "says" (synthesised) and what the stand-in transcription hears, in order.
// Each one sentence without a long pause, so that it is one utterance.
const SAID = ["今日はとってもいい天気だね", "ねえねえ、ちょっと聞いてくれる"];
const TRANSCRIPTS = ["今日はいい天気だね", "ねえねえ、聞いて", "ちょっと待って", "録音したよ"];
const REPLY_PIECES = ["そうなのだ、", "お散歩日和なのだ！"];
// A held reply: its first sentence, then the start of the next (which tells the page where the
// first one ends); the rest never comes.
const HELD_FIRST = "うんうん、聞いてるのだ。";
const HELD_NEXT = "それでね、";
const MP4_TRANSCRIPT = TRANSCRIPTS[3];

const sse = (content) =>
  `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content } }] })}\n\n`;

let proxy;
let voicevox;
let driver;
/** How the next chat requests answer: "full" streams the whole reply, "hold" keeps the rest back. */
const chatPlan = [];
/** Each held chat stream: { closedEarly, ended }. */
const heldStreams = [];
/** The synthesis answers: short syllables, or a minute of them while a reply must be cut off. */
const shortVoice = syllablesWav({ seconds: 1 });
const longVoice = syllablesWav({ seconds: 60 });
let voice = shortVoice;

async function synthesise(text, index) {
  const file = path.join(env("PEBBLET_TEST_ROOT"), `said-${index}.wav`);
  try {
    await execFileAsync(VOICE_ENGINE, ["--write", file, "--", text]);
  } catch (error) {
    throw new Error(`pebblet-voice --write failed: ${error.stderr || error.message}`, {
      cause: error,
    });
  }
  return fs.readFileSync(file);
}

before(async () => {
  assert.ok(fs.existsSync(VOICE_ENGINE), `${VOICE_ENGINE} is missing; build pebblet-voice`);
  const said = await Promise.all(SAID.map(synthesise));
  proxy = await fakeService({
    "/auth/request": () => json({ ok: true }),
    "/auth/verify": () => json({ ok: true, accountId: ACCOUNT }),
    "/auth/validate": () => json({ ok: true, accountId: ACCOUNT }),
    "/v1/audio/transcriptions": () => {
      const n = proxy.requests.filter((r) => r.path === "/v1/audio/transcriptions").length;
      return { type: "text/plain", data: `${TRANSCRIPTS[n - 1] ?? "もう一回"}\n` };
    },
    "/v1/chat/completions": ({ body }) => {
      const streamed = JSON.parse(body).stream === true;
      const plan = chatPlan.shift() ?? "full";
      if (!streamed) {
        return json({
          choices: [{ index: 0, message: { role: "assistant", content: REPLY_PIECES.join("") } }],
        });
      }
      return {
        respond: (res) => {
          res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
          if (plan === "full") {
            for (const piece of REPLY_PIECES) res.write(sse(piece));
            res.end("data: [DONE]\n\n");
            return;
          }
          // The first sentence and the next one's start, then nothing more until the client
          // gives up the connection.
          const held = { closedEarly: false, ended: false };
          heldStreams.push(held);
          res.write(sse(HELD_FIRST));
          res.write(sse(HELD_NEXT));
          res.on("close", () => {
            if (!held.ended) held.closedEarly = true;
          });
        },
      };
    },
  });
  voicevox = await startStandInVoice(voice);
  process.env.QUILLO_PROXY_URL = proxy.url;
  await useVoiceEngine(env("PEBBLET_BIN"), voicevox.url);
  await execFileAsync(env("PEBBLET_BIN"), [
    "call",
    "proxy_auth_verify_and_store",
    JSON.stringify({ email: "hands-free@example.com", code: CODE, password: "password1" }),
  ]);

  driver = await PebbletDriver.start({ binary: env("PEBBLET_BIN") });
  await waitFor(
    "the page's boot to end",
    async () =>
      (await driver.execute("return typeof window.__pebbletBootMs === 'number' || undefined;")) ??
      undefined,
  );
  await installStandInMicrophone(said);
});

after(async () => {
  await driver?.quit();
  await proxy?.close();
  await voicevox?.close();
});

/**
 * Replaces the page's getUserMedia with a stand-in microphone: every call gets a new Web Audio
 * MediaStream destination fed from one bus, silent until `window.__mic.say(i)` plays clip i into
 * it. Also counts the reply sounds the page starts and how many of them have ended, and records
 * the address of every fetch.
 */
async function installStandInMicrophone(clips) {
  const result = await driver.executeAsync(
    `const [clips, done] = arguments;
     (async () => {
       const ctx = new AudioContext();
       await ctx.resume();
       const bus = ctx.createGain();
       const buffers = [];
       for (const b64 of clips) {
         const bin = atob(b64);
         const bytes = new Uint8Array(bin.length);
         for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
         buffers.push(await ctx.decodeAudioData(bytes.buffer));
       }
       const replies = { started: 0, ended: 0 };
       const start = AudioBufferSourceNode.prototype.start;
       AudioBufferSourceNode.prototype.start = function (...args) {
         if (!this.standIn) {
           replies.started++;
           this.addEventListener("ended", () => replies.ended++);
         }
         return start.apply(this, args);
       };
       const mic = { calls: [], streams: [], said: 0, replies, durations: buffers.map((b) => b.duration) };
       mic.say = (i) => {
         const src = ctx.createBufferSource();
         src.standIn = true;
         src.buffer = buffers[i];
         src.connect(bus);
         src.addEventListener("ended", () => mic.said++);
         src.start();
       };
       mic.released = () => mic.streams.every((s) => s.getTracks().every((t) => t.readyState === "ended"));
       mic.original = navigator.mediaDevices.getUserMedia;
       navigator.mediaDevices.getUserMedia = async (constraints) => {
         mic.calls.push(constraints);
         const dest = ctx.createMediaStreamDestination();
         bus.connect(dest);
         mic.streams.push(dest.stream);
         return dest.stream;
       };
       // Every address the page fetches from now on.
       mic.fetched = [];
       const fetch = window.fetch;
       window.fetch = function (input, init) {
         mic.fetched.push(input instanceof Request ? input.url : new URL(input, location.href).href);
         return fetch.call(this, input, init);
       };
       window.__mic = mic;
       done(true);
     })().catch((e) => done(String(e)));`,
    [clips.map((c) => c.toString("base64"))],
  );
  assert.equal(result, true, `the stand-in microphone could not be set up: ${result}`);
}

const state = () => driver.execute("return document.getElementById('app').dataset.state;");
const micShows = () =>
  driver.execute("return document.getElementById('mic-btn').dataset.handsFree ?? null;");
const bubbles = () =>
  driver.execute(
    "return [...document.querySelectorAll('#chat-log .msg')].map((m) => m.textContent);",
  );
const mic = (expr) => driver.execute(`return window.__mic.${expr};`);
const uploads = () => proxy.requests.filter((r) => r.path === "/v1/audio/transcriptions");
const chats = () => proxy.requests.filter((r) => r.path === "/v1/chat/completions");
const setHandsFree = (on) =>
  driver.execute(
    `const box = document.getElementById('hands-free');
     box.checked = arguments[0];
     box.dispatchEvent(new Event('change'));`,
    [on],
  );
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** What the page and the stand-ins show now, for a failure message. */
async function snapshot() {
  const page = await driver
    .execute(
      `const b = document.getElementById('mic-btn');
       return { state: document.getElementById('app').dataset.state, mic: b.textContent,
                micDisabled: b.disabled, handsFree: b.dataset.handsFree ?? null,
                bubbles: [...document.querySelectorAll('#chat-log .msg')].map((m) => m.textContent),
                replies: window.__mic?.replies, said: window.__mic?.said };`,
    )
    .catch((error) => ({ error: String(error) }));
  const paths = (service) => service.requests.map((r) => r.path);
  return JSON.stringify({ page, proxy: paths(proxy), voicevox: paths(voicevox), heldStreams });
}

/** waitFor, with what the page showed when it timed out. */
async function until(what, probe, options) {
  try {
    return await waitFor(what, probe, options);
  } catch (error) {
    error.message += `\n${await snapshot()}`;
    throw error;
  }
}

/** Waits until the bubbles `texts` have been added after the first `from` bubbles. */
function awaitBubbles(from, texts, what) {
  return until(
    what,
    async () => {
      const added = (await bubbles()).slice(from);
      return texts.every((t) => added.includes(t)) ? added : undefined;
    },
    { timeoutMs: 60000, intervalMs: 100 },
  );
}

describe("hands-free talk in the real window", () => {
  test("switched on: the detector loads from the app and an utterance is transcribed and answered", async () => {
    await setHandsFree(true);
    // The first load compiles the WebAssembly runtime and the model: seconds on a busy machine.
    await until(
      "the microphone button to show hands-free listening",
      async () => ((await micShows()) === "listening" ? true : undefined),
      { timeoutMs: 90000, intervalMs: 200 },
    );
    const [constraints] = await mic("calls");
    assert.deepEqual(
      {
        echoCancellation: constraints.audio.echoCancellation,
        noiseSuppression: constraints.audio.noiseSuppression,
        autoGainControl: constraints.audio.autoGainControl,
      },
      { echoCancellation: true, noiseSuppression: true, autoGainControl: true },
    );
    // The files the detector fetched (the model and the WebAssembly runtime) came from the app's
    // own origin, and nothing was fetched from anywhere else.
    const fetched = await mic("fetched");
    const foreign = fetched.filter((url) => !/^(pebblet|asset):\/\/localhost\//.test(url));
    assert.deepEqual(foreign, [], "fetched from outside the app");
    for (const file of ["silero_vad_v5.onnx", "ort-wasm-simd-threaded.wasm"]) {
      assert.ok(
        fetched.includes(`pebblet://localhost/vad/${file}`),
        `${file} was not fetched from the app: ${fetched.join(", ")}`,
      );
    }

    const from = (await bubbles()).length;
    await driver.execute("window.__mic.say(0);");
    const added = await awaitBubbles(from, [TRANSCRIPTS[0], REPLY_PIECES.join("")], "the answer");
    assert.deepEqual(added.slice(0, 2), [TRANSCRIPTS[0], REPLY_PIECES.join("")]);

    assert.equal(uploads().length, 1);
    const file = uploadedFile(uploads()[0].body, uploads()[0].type);
    assert.match(file.type, /^audio\/wav/);
    const format = wavFormat(file.data);
    const [spoken] = await mic("durations");
    assert.deepEqual(
      {
        encoding: format.encoding,
        rate: format.sampleRate,
        channels: format.channels,
        bits: format.bits,
      },
      { encoding: 1, rate: 16000, channels: 1, bits: 16 },
    );
    // The whole utterance, with a little lead-in and the pause that ended it; one utterance.
    assert.ok(
      format.seconds > spoken * 0.8 && format.seconds < spoken + 3,
      `an utterance of ${format.seconds} s for ${spoken} s of speech`,
    );
    assert.equal(JSON.parse(chats().at(-1).body).stream, true, "the reply was not streamed");
    assert.ok(
      voicevox.requests.some((r) => r.path === "/synthesis"),
      "the reply was not voiced",
    );
    await until("the reply to end", async () => ((await state()) === "idle" ? true : undefined));
    assert.equal(await micShows(), "listening");
  });

  test("speech during a reply cuts it off: its sound stops and its stream is cancelled", async () => {
    chatPlan.push("hold", "full");
    voice = longVoice;
    const from = (await bubbles()).length;
    await driver.execute("window.__mic.say(1);");
    await awaitBubbles(from, [TRANSCRIPTS[1]], "the second utterance's transcript");
    // The first sentence is voiced (a minute of sound) while the rest of the reply is held back.
    await until(
      "the reply to be voiced",
      async () => ((await state()) === "speaking" ? true : undefined),
      { timeoutMs: 60000, intervalMs: 50 },
    );
    assert.equal(heldStreams.length, 1);
    const playing = await mic("replies");
    assert.ok(playing.started > playing.ended, "no reply sound is playing");
    voice = shortVoice;

    await driver.execute("window.__mic.say(0);");
    // Only the barge-in ends the minute-long sound and the held stream before the test's limit.
    await until(
      "the reply's sound to stop",
      async () => {
        const r = await mic("replies");
        return r.ended === r.started ? true : undefined;
      },
      { timeoutMs: 30000, intervalMs: 50 },
    );
    await until("the held stream to be closed", async () =>
      heldStreams[0].closedEarly ? true : undefined,
    );
    // The cut-off reply keeps what was spoken of it, and the new utterance is answered.
    const added = await awaitBubbles(
      from,
      [TRANSCRIPTS[1], HELD_FIRST, TRANSCRIPTS[2], REPLY_PIECES.join("")],
      "the barge-in to be answered",
    );
    assert.ok(!added.some((t) => t.includes(HELD_NEXT)), "text that was never spoken was kept");
    assert.equal(uploads().length, 3);
    await until("the reply to end", async () => ((await state()) === "idle" ? true : undefined));
  });

  test("switched off: the microphone is released and the button records a classic turn", async () => {
    await setHandsFree(false);
    await until("the button to leave hands-free", async () =>
      (await micShows()) === null ? true : undefined,
    );
    assert.equal(await mic("released()"), true, "the hands-free microphone stream is still open");
    const calls = (await mic("calls")).length;
    const uploadsBefore = uploads().length;

    // Speech now reaches no listener.
    const said = await mic("said");
    await driver.execute("window.__mic.say(0);");
    await until("the speech to be played", async () =>
      (await mic("said")) > said ? true : undefined,
    );

    // The classic turn, on WebKit's own (mock) microphone: record, stop, transcribe, answer.
    await driver.execute("navigator.mediaDevices.getUserMedia = window.__mic.original;");
    const from = (await bubbles()).length;
    await driver.execute("document.getElementById('mic-btn').click();");
    await until("recording to start", async () =>
      (await driver.execute("return document.getElementById('mic-btn').getAttribute('aria-pressed');")) === "true"
        ? true
        : undefined,
    );
    await sleep(1500);
    await driver.execute("document.getElementById('mic-btn').click();");
    const added = await awaitBubbles(
      from,
      [MP4_TRANSCRIPT, REPLY_PIECES.join("")],
      "the classic turn",
    );
    assert.deepEqual(added.slice(0, 2), [MP4_TRANSCRIPT, REPLY_PIECES.join("")]);

    const since = uploads().slice(uploadsBefore);
    assert.equal(since.length, 1, "speech was transcribed while hands-free talk was off");
    assert.match(uploadedFile(since[0].body, since[0].type).type, /^audio\/mp4/);
    assert.equal((await mic("calls")).length, calls, "the stand-in microphone was opened again");
    assert.equal(await micShows(), null);
    await until("the reply to end", async () => ((await state()) === "idle" ? true : undefined));
  });
});
