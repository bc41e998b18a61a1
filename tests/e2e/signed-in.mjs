// A signed-in Pebblet for the real-window tests and the benchmarks: stand-in chat proxy and
// VOICEVOX servers on 127.0.0.1, the configuration pointed at them, and an account stored through
// `pebblet call` the way the account overlay stores one. A test of the built-in speech engine
// asks for no stand-in VOICEVOX and keeps the configuration's default engine address. A window started afterwards opens with
// the chat ready and no account overlay over the avatar, as a user's everyday start does.
//
// Must run inside scripts/test-session.sh: it writes the private XDG_CONFIG_HOME and the session's
// keyring, and sets QUILLO_PROXY_URL in this process's environment (which the app inherits
// through WebKitWebDriver).
import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { fakeService, json } from "./fake-services.mjs";
import { waitFor } from "./webdriver.mjs";

const execFileAsync = promisify(execFile);

export const ACCOUNT = "acc-e2e";
export const CODE = "246810";

/**
 * A mono 16-bit WAV of `seconds` that sounds like speech to a level meter: a tone switched on
 * and off a few times a second (syllables), so the mouth driven by its level opens and closes.
 */
export function syllablesWav({ seconds = 3, rate = 22050, syllableHz = 4 } = {}) {
  const samples = Math.round(seconds * rate);
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) {
    const t = i / rate;
    const envelope = Math.max(0, Math.sin(Math.PI * syllableHz * t)) ** 2;
    data.writeInt16LE(Math.round(Math.sin(2 * Math.PI * 220 * t) * envelope * 0.8 * 32767), i * 2);
  }
  const header = Buffer.alloc(44);
  header.write("RIFF", 0, "ascii");
  header.writeUInt32LE(36 + data.length, 4);
  header.write("WAVE", 8, "ascii");
  header.write("fmt ", 12, "ascii");
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20); // PCM
  header.writeUInt16LE(1, 22); // mono
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36, "ascii");
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

/** A stand-in VOICEVOX engine whose every synthesis is `wav`. */
export function startStandInVoice(wav) {
  return fakeService({
    "/audio_query": () =>
      json({
        speedScale: 1,
        pitchScale: 0,
        intonationScale: 1,
        volumeScale: 1,
        accent_phrases: [],
      }),
    "/synthesis": () => ({ type: "audio/wav", data: wav }),
  });
}

/**
 * Points the app `binary`'s speech engine at `url` in the session's config.json, after letting
 * the host write its defaults there (its first read does).
 */
export async function useVoiceEngine(binary, url) {
  const { stdout } = await execFileAsync(binary, ["call", "get_config"]);
  const cfg = JSON.parse(stdout);
  cfg.tts.base_url = url;
  const configFile = path.join(process.env.XDG_CONFIG_HOME, "dev.pebblet.Pebblet", "config.json");
  fs.mkdirSync(path.dirname(configFile), { recursive: true });
  fs.writeFileSync(configFile, JSON.stringify(cfg, null, 2));
}

/**
 * The stand-in chat proxy (registration with CODE, validation, a chat answer of `reply`) and
 * VOICEVOX engine (every synthesis returns `wav`) on 127.0.0.1. With `standInVoice` false only
 * the proxy starts and `voicevox` is null.
 */
export async function startServices({ reply, wav, standInVoice = true }) {
  const proxy = await fakeService({
    "/auth/request": () => json({ ok: true }),
    "/auth/verify": ({ body }) =>
      JSON.parse(body).code === CODE
        ? json({ ok: true, accountId: ACCOUNT })
        : { status: 400, data: '{"error":"invalid code"}' },
    "/auth/validate": () => json({ ok: true, accountId: ACCOUNT }),
    "/v1/chat/completions": () =>
      json({ choices: [{ index: 0, message: { role: "assistant", content: reply } }] }),
  });
  const voicevox = standInVoice ? await startStandInVoice(wav) : null;
  return { proxy, voicevox };
}

/** Sends `text` from the composer and waits until the reply is being voiced. */
export async function sendAndAwaitVoice(driver, text) {
  await driver.execute(
    `const el = document.getElementById('text-input');
     el.value = arguments[0];
     el.dispatchEvent(new Event('input', { bubbles: true }));
     document.getElementById('send-btn').click();`,
    [text],
  );
  await waitFor(
    "the reply to be voiced",
    async () =>
      (await driver.execute("return document.getElementById('app').dataset.state;")) === "speaking"
        ? true
        : undefined,
    { timeoutMs: 30000, intervalMs: 50 },
  );
}

/**
 * Starts the stand-in services, configures the app `binary` for them and stores an account.
 * `reply` is the chat answer's text and `wav` the audio every synthesis returns. With
 * `builtInVoice` no stand-in VOICEVOX starts and the configuration keeps the engine address the
 * host gives by default, so that the host's own engine speaks. Returns `{ proxy, voicevox, close }`
 * (`voicevox` null with `builtInVoice`).
 */
export async function signIn(
  binary,
  { reply = "こんにちは、なのだ！", wav = syllablesWav(), builtInVoice = false } = {},
) {
  const root = process.env.PEBBLET_TEST_ROOT;
  const configHome = process.env.XDG_CONFIG_HOME;
  if (!root || !configHome?.startsWith(root)) {
    throw new Error("signIn needs the private test session (run through scripts/test-session.sh)");
  }
  const { proxy, voicevox } = await startServices({ reply, wav, standInVoice: !builtInVoice });
  const close = async () => {
    await proxy.close();
    await voicevox?.close();
  };
  try {
    process.env.QUILLO_PROXY_URL = proxy.url;
    // The host writes its defaults on the first read; then the engine is pointed at the fake.
    if (voicevox) {
      await useVoiceEngine(binary, voicevox.url);
    } else {
      await execFileAsync(binary, ["call", "get_config"]);
    }
    await execFileAsync(binary, [
      "call",
      "proxy_auth_verify_and_store",
      JSON.stringify({ email: "user@example.com", code: CODE, password: "password1" }),
    ]);
  } catch (error) {
    await close();
    throw new Error(`could not sign in through ${binary}: ${error.stderr || error.message}`, {
      cause: error,
    });
  }
  return { proxy, voicevox, close };
}
