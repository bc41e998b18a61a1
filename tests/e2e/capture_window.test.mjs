// Voice capture and the window settings in the real window with the real host: a recording from
// WebKit's mock microphone is transcribed by the stand-in proxy and answered aloud, the settings
// card's always-on-top button reaches the window manager, and its opacity slider changes what
// the compositor shows.
//
// Run inside scripts/test-session.sh (private X server with compositor and openbox, D-Bus session
// with a keyring, private HOME). Environment: PEBBLET_BIN, PEBBLET_GRAB_SCREEN, PEBBLET_ARTIFACTS.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";
import { sineWavBase64 } from "../page/fake-host.mjs";
import { fakeService, json } from "./fake-services.mjs";
import { PebbletDriver, artifactsDir, clientWindows, requirePrivateHome, sessionEnv, waitFor, windowGeometry, windowProperty } from "./webdriver.mjs";

const execFileAsync = promisify(execFile);
const env = sessionEnv;
requirePrivateHome();
const artifacts = artifactsDir();

const ACCOUNT = "acc-mic";
const CODE = "135790";
const TRANSCRIPT = "今日はいい天気だね";
const REPLY = "そうなのだ、お散歩日和なのだ！";
const WAV = Buffer.from(sineWavBase64({ seconds: 1.5 }), "base64");
const EMPTY_RECORDING_TEXT = "録音に声が入っていませんでした。もう一度マイクボタンを押して話してください。";


let proxy;
let voicevox;
let driver;
let windowId;

before(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  proxy = await fakeService({
    "/auth/request": () => json({ ok: true }),
    "/auth/verify": () => json({ ok: true, accountId: ACCOUNT }),
    "/auth/validate": () => json({ ok: true, accountId: ACCOUNT }),
    "/v1/audio/transcriptions": () => ({ type: "text/plain", data: `${TRANSCRIPT}\n` }),
    "/v1/chat/completions": () =>
      json({ choices: [{ index: 0, message: { role: "assistant", content: REPLY } }] }),
  });
  voicevox = await fakeService({
    "/audio_query": () =>
      json({ speedScale: 1, pitchScale: 0, intonationScale: 1, volumeScale: 1, accent_phrases: [] }),
    "/synthesis": () => ({ type: "audio/wav", data: WAV }),
  });
  process.env.QUILLO_PROXY_URL = proxy.url;
  const configDir = path.join(env("XDG_CONFIG_HOME"), "dev.pebblet.Pebblet");
  fs.mkdirSync(configDir, { recursive: true });
  const { stdout } = await execFileAsync(env("PEBBLET_BIN"), ["call", "get_config"]);
  const cfg = JSON.parse(stdout);
  cfg.tts.base_url = voicevox.url;
  fs.writeFileSync(path.join(configDir, "config.json"), JSON.stringify(cfg, null, 2));
  // An account stored in the session's keyring before the window starts, so the page opens ready.
  await execFileAsync(env("PEBBLET_BIN"), [
    "call",
    "proxy_auth_verify_and_store",
    JSON.stringify({ email: "mic@example.com", code: CODE, password: "password1" }),
  ]);

  driver = await PebbletDriver.start({ binary: env("PEBBLET_BIN") });
  await waitFor(
    "the page's boot to end",
    async () =>
      (await driver.execute("return typeof window.__pebbletBootMs === 'number' || undefined;")) ?? undefined,
  );
  [windowId] = await waitFor("the window to be managed", async () => {
    const list = await clientWindows();
    return list.length > 0 ? list : undefined;
  });
});

after(async () => {
  await driver?.quit();
  await proxy?.close();
  await voicevox?.close();
});

const state = () => driver.execute("return document.getElementById('app').dataset.state;");
const bubbles = () =>
  driver.execute("return [...document.querySelectorAll('#chat-log .msg')].map((m) => m.textContent);");
const click = (id) => driver.execute("document.getElementById(arguments[0]).click();", [id]);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** One recording of `ms` milliseconds through the microphone button; the bubbles it added. */
async function record(ms) {
  const before = (await bubbles()).length;
  await click("mic-btn");
  await waitFor("recording to start", async () =>
    (await driver.execute("return document.getElementById('mic-btn').getAttribute('aria-pressed');")) === "true" ? true : undefined,
  );
  await sleep(ms);
  await click("mic-btn");
  return waitFor(
    "the recording to be handled",
    async () => {
      const all = await bubbles();
      const added = all.slice(before);
      const done = added.length > 0 && (await state()) !== "thinking" && !added.includes("考え中…");
      return done ? added : undefined;
    },
    { timeoutMs: 30000, intervalMs: 50 },
  );
}

describe("voice capture in the real window", () => {
  test("a recording from the mock microphone is transcribed, answered and spoken", async () => {
    assert.equal(await driver.execute("return document.getElementById('mic-btn').disabled;"), false);
    await driver.execute(
      `const Original = window.AudioContext;
       window.__audioContexts = [];
       window.AudioContext = class extends Original {
         constructor(...args) { super(...args); window.__audioContexts.push(this); }
       };`,
    );
    // The first recording after the microphone opens: WebKitGTK once gave a bare MP4 header here.
    const added = await record(1500);
    assert.deepEqual(added.slice(0, 2), [TRANSCRIPT, REPLY]);

    const uploads = proxy.requests.filter((r) => r.path === "/v1/audio/transcriptions");
    assert.equal(uploads.length, 1);
    const form = uploads[0].body.toString("latin1");
    assert.match(form, /filename="audio\.m4a"/);
    assert.match(form, /Content-Type: audio\/mp4/i);
    assert.ok(form.includes("mdat"), "the uploaded MP4 holds no media data box");
    assert.ok(uploads[0].body.length > 2000, `an upload of only ${uploads[0].body.length} bytes`);

    const spoken = await waitFor(
      "the reply to be voiced",
      async () => {
        const s = await driver.execute(
          "const c = window.__audioContexts[0]; return { state: document.getElementById('app').dataset.state, audio: c ? c.state : null };",
        );
        return s.state === "speaking" || voicevox.requests.some((r) => r.path === "/synthesis") ? s : undefined;
      },
      { timeoutMs: 30000, intervalMs: 50 },
    );
    assert.ok(voicevox.requests.some((r) => r.path === "/synthesis"), `not voiced: ${JSON.stringify(spoken)}`);
    await waitFor("the reply to end", async () => ((await state()) === "idle" ? true : undefined));
  });

  test("a recording stopped at once is never sent as a bare MP4 header", async () => {
    // With no time to capture anything, WebKitGTK's recorder writes the container header alone.
    // The page then asks the user to try again instead of sending it; if samples did arrive, the
    // upload carries them.
    const uploadsBefore = proxy.requests.filter((r) => r.path === "/v1/audio/transcriptions").length;
    const added = await record(0);
    const uploads = proxy.requests.filter((r) => r.path === "/v1/audio/transcriptions");
    if (added[0] === EMPTY_RECORDING_TEXT) {
      assert.equal(uploads.length, uploadsBefore);
    } else {
      assert.deepEqual(added.slice(0, 2), [TRANSCRIPT, REPLY]);
      assert.equal(uploads.length, uploadsBefore + 1);
      assert.ok(uploads.at(-1).body.toString("latin1").includes("mdat"), "no media data box uploaded");
    }
    await waitFor("the reply to end", async () => ((await state()) === "idle" ? true : undefined), {
      timeoutMs: 30000,
    });
  });
});

/** Screen colours at the given points, "#rrggbb" each; also saves the whole screen to `png`. */
async function grabScreen(png, points) {
  const { stdout } = await execFileAsync(env("PEBBLET_GRAB_SCREEN"), [png, ...points.flat().map(String)]);
  return stdout
    .trim()
    .split("\n")
    .filter(Boolean)
    .map((line) => line.split(" ")[2]);
}

const channels = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));

describe("window settings in the real window", () => {
  test("always on top from the settings card reaches the window manager", async () => {
    const above = async () =>
      ((await windowProperty(windowId, "_NET_WM_STATE")) ?? "").includes("_NET_WM_STATE_ABOVE");
    assert.equal(await above(), false);
    for (const on of [true, false]) {
      await click("always-on-top-btn");
      await waitFor(`above state ${on}`, async () => ((await above()) === on ? true : undefined), {
        timeoutMs: 5000,
      });
    }
  });

  test("the opacity slider changes the window's pixels", async () => {
    const g = await windowGeometry(windowId);
    // The send button: always painted, tinted blue over the dark composer.
    const point = [g.x + 340, g.y + 494];
    const setOpacity = (value) =>
      driver.execute(
        `const s = document.getElementById('opacity-slider');
         s.value = arguments[0];
         s.dispatchEvent(new Event('input', { bubbles: true }));`,
        [String(value)],
      );
    const colourAt = async (name) => {
      await sleep(500); // a few compositor frames
      return (await grabScreen(path.join(artifacts, name), [point]))[0];
    };
    await setOpacity(100);
    const opaque = await colourAt("capture-window-opacity-100.png");
    await setOpacity(40);
    const faded = await colourAt("capture-window-opacity-40.png");
    await setOpacity(100);
    const difference = channels(opaque).reduce((sum, v, i) => sum + Math.abs(v - channels(faded)[i]), 0);
    assert.ok(difference > 30, `opacity 100 gives ${opaque}, 40 gives ${faded}`);
    assert.equal(
      await driver.execute("return localStorage.getItem('quillo.window.opacity');"),
      "1",
    );
  });
});
