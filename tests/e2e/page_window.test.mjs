// The page in the real window with the real host: register an account through the account
// overlay, send a message, see the reply bubble while its speech plays, and check that Japanese
// text and the microphone emoji render as glyphs. The chat proxy and the VOICEVOX engine are
// small HTTP servers on 127.0.0.1 started here.
//
// Run inside scripts/test-session.sh (private X server, D-Bus session with a keyring, private
// HOME). Environment: PEBBLET_BIN, PEBBLET_GRAB_SCREEN, PEBBLET_ARTIFACTS.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";
import { sineWavBase64 } from "../page/fake-host.mjs";
import { ACCOUNT, CODE, startServices } from "./signed-in.mjs";
import { PebbletDriver, artifactsDir, requirePrivateHome, screenshotWindow, sessionEnv, waitFor } from "./webdriver.mjs";

const execFileAsync = promisify(execFile);
const env = sessionEnv;
requirePrivateHome();
const artifacts = artifactsDir();

const REPLY = "こんにちは、なのだ！会えて嬉しいのだ。";
const WAV = Buffer.from(sineWavBase64({ seconds: 2 }), "base64");


let proxy;
let voicevox;
let driver;

before(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  ({ proxy, voicevox } = await startServices({ reply: REPLY, wav: WAV }));
  // The engine's address comes from the configuration (the page keeps a non-empty one); the
  // proxy's from the environment, which the app inherits through WebKitWebDriver.
  process.env.QUILLO_PROXY_URL = proxy.url;
  const configDir = path.join(env("XDG_CONFIG_HOME"), "dev.pebblet.Pebblet");
  fs.mkdirSync(configDir, { recursive: true });
  const configFile = path.join(configDir, "config.json");
  // Let the host write its defaults first, then point the engine at the fake.
  const { stdout } = await execFileAsync(env("PEBBLET_BIN"), ["call", "get_config"]);
  const cfg = JSON.parse(stdout);
  cfg.tts.base_url = voicevox.url;
  fs.writeFileSync(configFile, JSON.stringify(cfg, null, 2));
  driver = await PebbletDriver.start({ binary: env("PEBBLET_BIN") });
  await waitFor(
    "the page's boot to end",
    async () =>
      (await driver.execute("return typeof window.__pebbletBootMs === 'number' || undefined;")) ?? undefined,
  );
});

after(async () => {
  await driver?.quit();
  await proxy?.close();
  await voicevox?.close();
});

const text = (id) =>
  driver.execute("return document.getElementById(arguments[0])?.textContent ?? null;", [id]);
const fill = (id, value) =>
  driver.execute(
    `const el = document.getElementById(arguments[0]);
     el.value = arguments[1];
     el.dispatchEvent(new Event("input", { bubbles: true }));`,
    [id, value],
  );
const click = (id) => driver.execute("document.getElementById(arguments[0]).click();", [id]);
const waitText = (id, expected) =>
  waitFor(`#${id} to read ${expected}`, async () => ((await text(id)) === expected ? true : undefined), {
    timeoutMs: 20000,
  });

async function screenshot(name) {
  return screenshotWindow(name);
}

describe("page in the real window", () => {
  test("a fresh start asks for an account and registration unblocks sending", async () => {
    await waitText("auth-status", "まずはアカウント作成（メール認証）をお願いします。");
    assert.equal(await driver.execute("return document.getElementById('send-btn').disabled;"), true);

    await fill("auth-email", "user@example.com");
    await click("auth-send-code");
    await waitText("auth-status", "認証コードを送信しました。メールを確認してください。");
    await fill("auth-code", CODE);
    await fill("auth-password", "password1");
    await click("auth-verify");
    await waitText("auth-status", `登録完了: ${ACCOUNT}`);
    assert.equal(
      await driver.execute("return document.getElementById('auth-overlay').classList.contains('hidden');"),
      true,
    );
    assert.equal(await driver.execute("return document.getElementById('send-btn').disabled;"), false);
    assert.deepEqual(
      proxy.requests.map((r) => r.path),
      ["/auth/request", "/auth/verify"],
    );
  });

  test("a message gets a spoken reply with the audio running", async () => {
    // Keep the audio context the page makes at its first playback.
    await driver.execute(
      `const Original = window.AudioContext;
       window.__audioContexts = [];
       window.AudioContext = class extends Original {
         constructor(...args) { super(...args); window.__audioContexts.push(this); }
       };`,
    );
    await fill("text-input", "こんにちは");
    await click("send-btn");
    let last;
    const speaking = await waitFor(
      "the reply to be voiced",
      async () => {
        const s = (last = await driver.execute(
          `const msgs = [...document.querySelectorAll('#chat-log .msg')].map((m) => m.textContent);
           const ctx = window.__audioContexts[0];
           return { state: document.getElementById('app').dataset.state, msgs, audio: ctx ? ctx.state : null };`,
        ));
        return s.state === "speaking" ? s : undefined;
      },
      { timeoutMs: 30000, intervalMs: 50 },
    ).catch((error) => {
      throw new Error(`${error.message}; the page showed ${JSON.stringify(last)}`);
    });
    assert.deepEqual(speaking.msgs, ["こんにちは", REPLY]);
    assert.equal(speaking.audio, "running");
    await screenshot("page-window-speaking.png");

    const chat = proxy.requests.find((r) => r.path === "/v1/chat/completions");
    assert.ok(chat, "no chat completions request reached the proxy");
    assert.match(chat.auth, /^Basic /);
    const synthesis = voicevox.requests.find((r) => r.path === "/synthesis");
    assert.ok(synthesis, "no synthesis request reached the engine");
    await waitFor("the reply to end", async () =>
      (await driver.execute("return document.getElementById('app').dataset.state;")) === "idle"
        ? true
        : undefined,
    );
  });

  test("Japanese text and the microphone emoji render as glyphs", async () => {
    // Draws each text with the page's own font and compares it with a character no font has
    // (which renders as the empty-box glyph): a missing font would make them identical.
    const result = await driver.execute(
      `const font = getComputedStyle(document.body).fontFamily;
       const draw = (s) => {
         const c = document.createElement('canvas');
         c.width = 64; c.height = 64;
         const g = c.getContext('2d');
         g.font = '40px ' + font;
         g.textBaseline = 'top';
         g.fillStyle = '#000';
         g.fillText(s, 4, 4);
         return g.getImageData(0, 0, 64, 64).data;
       };
       const differs = (a, b) => a.some((v, i) => v !== b[i]);
       const tofu = draw('\\u{10FFFD}');
       const emoji = draw('🎙');
       let coloured = false;
       for (let i = 0; i < emoji.length; i += 4) {
         const [r, g, b, a] = [emoji[i], emoji[i + 1], emoji[i + 2], emoji[i + 3]];
         if (a > 0 && (Math.abs(r - g) > 16 || Math.abs(g - b) > 16)) coloured = true;
       }
       return {
         kana: differs(draw('あ'), tofu),
         kanji: differs(draw('嬉'), tofu),
         kanaDistinct: differs(draw('あ'), draw('い')),
         emoji: differs(emoji, tofu),
         coloured,
       };`,
    );
    assert.deepEqual(result, { kana: true, kanji: true, kanaDistinct: true, emoji: true, coloured: true });
    await screenshot("page-window-glyphs.png");
  });
});
