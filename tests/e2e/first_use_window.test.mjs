// A new user's first use in the real window: a fresh account with no model service in the
// environment, no account card over the chat, the "no model service" notice leading to the
// settings' conversation model section, the service entered there (any other address) and tried
// with "接続を確認" (it works; a refused key, an unknown model and an address where nothing listens
// each say so), then the first message answered through the desktop's own proxy with no sign-up.
// The API key must be in the Secret Service and nowhere else (files of the session's folders, any
// process's argument list or environment, the app's output), and a new key entered later is used
// by the next message without restarting the app.
//
// The model service is a stand-in OpenAI-compatible server on 127.0.0.1 that knows one model and
// accepts only the keys it is told to; the voice is a stand-in VOICEVOX engine.
//
// Run inside scripts/test-session.sh. Environment: PEBBLET_BIN, PEBBLET_GRAB_SCREEN,
// PEBBLET_ARTIFACTS.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { sendTurn } from "./chat-log.mjs";
import { fakeService } from "./fake-services.mjs";
import { startStandInVoice, syllablesWav, useVoiceEngine } from "./signed-in.mjs";
import { PebbletDriver, freePort, screenshotWindow, waitFor } from "./webdriver.mjs";

const execFileAsync = promisify(execFile);
const env = (name) => {
  const value = process.env[name];
  if (!value)
    throw new Error(`${name} is not set (run this test through ctest or scripts/test-session.sh)`);
  return value;
};
assert.ok(env("HOME").startsWith(env("PEBBLET_TEST_ROOT")), "HOME must be the private test home");
const artifacts = process.env.PEBBLET_ARTIFACTS ?? path.join(os.tmpdir(), "pebblet-test-artifacts");
const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../ui");

/**
 * The string properties of the object literal `export const NAME ... = { ... };` in the page's
 * source file `file`: the sentences the page shows, read from where the page keeps them.
 */
function pageTexts(file, name) {
  const source = fs.readFileSync(path.join(ui, file), "utf8");
  const start = source.search(new RegExp(`const ${name}\\b[^=]*=\\s*\\{`));
  assert.ok(start >= 0, `${name} not found in ui/${file}`);
  const block = source.slice(start, source.indexOf("};", start));
  const texts = {};
  for (const [, key, text] of block.matchAll(/(\w+):\s*"([^"]*)"/g)) texts[key] = text;
  return texts;
}
const CHECK_TEXT = pageTexts("settings/model-service-section.ts", "CHECK_TEXT");
const NOTICE_TEXT = pageTexts("chat/errors.ts", "CHAT_TEXT");
for (const kind of ["ok", "unreachable", "key_refused", "model_unknown"]) {
  assert.ok(CHECK_TEXT[kind], `no sentence for the check's outcome ${kind}`);
}

// Random keys, so that finding one anywhere can only mean it was written there.
const KEY = `sk-first-${crypto.randomBytes(12).toString("hex")}`;
const NEW_KEY = `sk-second-${crypto.randomBytes(12).toString("hex")}`;
const CHAT_MODEL = "stand-in-chat-7b";
const TRANSCRIPTION_MODEL = "stand-in-whisper";
const REPLIES = ["はじめまして、なのだ！", "新しいキーでも聞こえるのだ。"];

// The stand-in model service's state: the keys it accepts and the reply it gives.
const accepted = new Set([KEY]);
let reply = REPLIES[0];

const openAiError = (status, message, code) => ({
  status,
  data: JSON.stringify({ error: { message, type: "invalid_request_error", code } }),
});

/** The answer as the client asked for it: one JSON body, or server-sent events. */
function answer(stream) {
  if (!stream) {
    return {
      data: JSON.stringify({
        choices: [
          { index: 0, message: { role: "assistant", content: reply }, finish_reason: "stop" },
        ],
      }),
    };
  }
  const event = (delta, finish = null) =>
    `data: ${JSON.stringify({ choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
  const pieces = [...reply];
  const half = Math.ceil(pieces.length / 2);
  return {
    respond(res) {
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      res.write(event({ role: "assistant" }));
      res.write(event({ content: pieces.slice(0, half).join("") }));
      res.write(event({ content: pieces.slice(half).join("") }));
      res.end(`${event({}, "stop")}data: [DONE]\n\n`);
    },
  };
}

let model;
let voicevox;
let driver;

before(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  // A new user's desktop: no model service and no proxy given by the environment.
  for (const name of Object.keys(process.env)) {
    if (/^PEBBLET_UPSTREAM_/.test(name)) delete process.env[name];
  }
  delete process.env.OPENAI_API_KEY;
  delete process.env.QUILLO_PROXY_URL;
  model = await fakeService({
    "/v1/chat/completions": ({ body, headers }) => {
      const key = /^Bearer (.+)$/.exec(headers.authorization ?? "")?.[1];
      if (!accepted.has(key)) {
        return openAiError(401, "Incorrect API key provided.", "invalid_api_key");
      }
      const request = JSON.parse(body);
      if (request.model !== CHAT_MODEL) {
        return openAiError(
          404,
          `The model \`${request.model}\` does not exist.`,
          "model_not_found",
        );
      }
      return answer(request.stream === true);
    },
  });
  voicevox = await startStandInVoice(syllablesWav({ seconds: 0.5 }));
  await useVoiceEngine(env("PEBBLET_BIN"), voicevox.url);
  driver = await PebbletDriver.start({ binary: env("PEBBLET_BIN") });
  await waitFor(
    "the page's boot to end",
    async () =>
      (await driver.execute("return typeof window.__pebbletBootMs === 'number' || undefined;")) ??
      undefined,
  );
});

after(async () => {
  await driver?.quit();
  await model?.close();
  await voicevox?.close();
});

async function screenshot(name) {
  // What the page last changed is on the screen once two frames have been drawn.
  await driver.executeAsync(
    "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 100)));",
  );
  return screenshotWindow(name);
}

/** Types `value` into field `id` as a person does: input events, then change when leaving it. */
const enter = (id, value) =>
  driver.execute(
    `const el = document.getElementById(arguments[0]);
     el.focus();
     el.value = arguments[1];
     el.dispatchEvent(new Event("input", { bubbles: true }));
     el.dispatchEvent(new Event("change", { bubbles: true }));
     el.blur();`,
    [id, value],
  );
const click = (id) => driver.execute("document.getElementById(arguments[0]).click();", [id]);
const hidden = (id) =>
  driver.execute("return document.getElementById(arguments[0]).classList.contains('hidden');", [
    id,
  ]);

/** Sends `text` from the composer and gives the entries the turn added once it has ended. */
const turn = (text) => sendTurn(driver, text);

/** Presses "接続を確認" and gives the sentence its status line ends with, and its tone. */
async function check() {
  await waitFor("the check button to be usable", async () =>
    (await driver.execute("return document.getElementById('model-check').disabled;")) === false
      ? true
      : undefined,
  );
  await driver.execute("document.getElementById('model-check-status').textContent = '';");
  await click("model-check");
  return waitFor(
    "the check's answer",
    async () => {
      const s = await driver.execute(
        `const el = document.getElementById('model-check-status');
         return { text: el.textContent, ok: el.classList.contains('ok'),
                  error: el.classList.contains('error'),
                  busy: document.getElementById('model-check').disabled };`,
      );
      return s.text !== "" && !s.busy ? s : undefined;
    },
    { timeoutMs: 30000 },
  );
}

/** Paths of the regular files under `dir` holding `needle` as UTF-8 or UTF-16 (WebKit storage). */
function filesHolding(dir, needle) {
  const forms = [Buffer.from(needle, "utf8"), Buffer.from(needle, "utf16le")];
  const found = [];
  for (const entry of fs.readdirSync(dir, { recursive: true })) {
    const file = path.join(dir, entry);
    let stat;
    try {
      stat = fs.lstatSync(file);
    } catch {
      continue; // gone meanwhile
    }
    if (!stat.isFile()) continue;
    const data = fs.readFileSync(file);
    if (forms.some((f) => data.includes(f))) found.push(file);
  }
  return found;
}

/** Processes whose argument list or environment (where this user may read it) hold `needle`. */
function processesHolding(needle) {
  const found = [];
  for (const pid of fs.readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    for (const part of ["cmdline", "environ"]) {
      let data;
      try {
        data = fs.readFileSync(`/proc/${pid}/${part}`);
      } catch {
        continue; // another user's process, or gone
      }
      if (data.includes(needle)) {
        let comm = "?";
        try {
          comm = fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim();
        } catch {
          // gone meanwhile
        }
        found.push(`${pid} (${comm}) ${part}`);
      }
    }
  }
  return found;
}

/**
 * The model service key as the Secret Service gives it, read without the app: secret-tool when
 * installed, else libsecret through the system Python's GObject bindings; null when neither is.
 */
async function keyInSecretService() {
  const attributes = ["service", "pebblet", "account", "model_service_api_key"];
  try {
    const { stdout } = await execFileAsync("secret-tool", ["lookup", ...attributes]);
    return stdout;
  } catch (error) {
    if (error.code !== "ENOENT") throw error;
  }
  const script = `
import sys, gi
gi.require_version("Secret", "1")
from gi.repository import Secret
schema = Secret.Schema.new("any", Secret.SchemaFlags.DONT_MATCH_NAME,
    {"service": Secret.SchemaAttributeType.STRING, "account": Secret.SchemaAttributeType.STRING})
value = Secret.password_lookup_sync(schema, {"service": sys.argv[1], "account": sys.argv[2]}, None)
sys.stdout.write(value or "")
`;
  for (const python of ["/usr/bin/python3", "python3"]) {
    try {
      const { stdout } = await execFileAsync(python, ["-c", script, attributes[1], attributes[3]]);
      return stdout;
    } catch {
      // no such Python, or no libsecret bindings in it
    }
  }
  return null;
}

/** Every place a key must not be: the session's folders, processes, and the app's output. */
function assertKeptSecret(key) {
  for (const dir of ["XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "HOME"]) {
    // XDG_DATA_HOME holds the keyring's own file too: the Secret Service keeps it encrypted.
    assert.deepEqual(filesHolding(env(dir), key), [], `the key is in files under ${dir}`);
  }
  assert.deepEqual(processesHolding(key), [], "the key is in a process's arguments or environment");
  assert.ok(!driver.output().includes(key), "the key is in the app's output");
}

describe("first use in the real window", () => {
  test("no account card; sending asks for a model service and its button opens the section", async () => {
    const account = await driver.invoke("proxy_get_account_status");
    assert.equal(account.ok, true, JSON.stringify(account));
    assert.equal(account.value.local_proxy, true, JSON.stringify(account.value));
    assert.equal(await hidden("auth-overlay"), true, "the account card is shown over the chat");
    const status = await driver.invoke("get_model_service_status");
    assert.deepEqual(status.value, { has_key: false, env_override: false, applies: true });

    const added = await turn("こんにちは");
    assert.deepEqual(
      added.map((e) => [e.role, e.code]),
      [
        ["user", null],
        ["notice", "no_model_service"],
      ],
    );
    assert.equal(added[1].text, `${NOTICE_TEXT.no_model_service}設定を開く`);
    assert.equal(await hidden("auth-overlay"), true, "sending brought the account card");

    // The button of the notice in the log (drawn over the avatar), as a person presses it.
    const label = await driver.execute(
      `const notices = document.querySelectorAll('#chat-log .msg.notice[data-code="no_model_service"]');
       const button = notices[notices.length - 1].querySelector('button');
       button.click();
       return button.textContent;`,
    );
    assert.equal(label, "設定を開く");
    const opened = await waitFor("the settings to open at the conversation model", async () => {
      const s = await driver.execute(
        `const overlay = document.getElementById('settings-overlay');
         const section = document.getElementById('model-service-section').getBoundingClientRect();
         const card = overlay.querySelector('.overlay-card').getBoundingClientRect();
         return { shown: !overlay.classList.contains('hidden'), focus: document.activeElement?.id,
                  inView: section.top >= card.top - 1 && section.top < card.bottom };`,
      );
      return s.shown && s.focus === "model-preset" ? s : undefined;
    });
    assert.equal(opened.inView, true, "the section is not in view");
    assert.equal(await hidden("model-env-note"), true, "the section says the environment wins");
  });

  test("接続を確認 says whether the entered service works, and why not", async () => {
    const base = `${model.url}/v1`;
    await driver.execute(
      `const el = document.getElementById('model-preset');
       el.value = 'custom';
       el.dispatchEvent(new Event('change', { bubbles: true }));`,
    );
    await enter("model-base-url", base);
    await enter("model-chat", CHAT_MODEL);
    await enter("model-transcription", TRANSCRIPTION_MODEL);
    await enter("model-api-key", KEY);
    await waitFor("the key to be stored", async () =>
      (await driver.execute("return document.getElementById('model-key-message').textContent;")) ===
      "APIキーを保存しました。"
        ? true
        : undefined,
    );
    assert.equal(
      await driver.execute("return document.getElementById('model-api-key').value;"),
      "",
      "the key stays in the field after it is stored",
    );

    const nowhere = `http://127.0.0.1:${await freePort()}/v1`;
    const cases = [
      ["the right key and model", [], "ok"],
      ["another key", [["model-api-key", "sk-not-this-one"]], "key_refused"],
      ["an unknown model", [["model-chat", "no-such-model"]], "model_unknown"],
      ["an address where nothing listens", [["model-base-url", nowhere]], "unreachable"],
    ];
    const restore = { "model-api-key": KEY, "model-chat": CHAT_MODEL, "model-base-url": base };
    const seen = [];
    for (const [name, edits] of cases) {
      for (const [id, value] of edits) await enter(id, value);
      const result = await check();
      seen.push([name, result.text, result.ok ? "ok" : result.error ? "error" : "?"]);
      for (const [id] of edits) await enter(id, restore[id]);
    }
    assert.deepEqual(
      seen,
      cases.map(([name, , kind]) => [name, CHECK_TEXT[kind], kind === "ok" ? "ok" : "error"]),
    );

    // The values restored work again; this is what a person sees after a good check.
    assert.deepEqual([(await check()).text], [CHECK_TEXT.ok]);
    await driver.execute(
      "document.getElementById('model-check-status').scrollIntoView({ block: 'center' });",
    );
    await waitFor("the check's answer to be in view", async () =>
      (await driver.execute(
        `const line = document.getElementById('model-check-status').getBoundingClientRect();
         const card = document.querySelector('#settings-overlay .overlay-card').getBoundingClientRect();
         return line.height > 0 && line.top >= card.top && line.bottom <= card.bottom;`,
      ))
        ? true
        : undefined,
    );
    await screenshot("first-use-window-check.png");

    const saved = JSON.parse(
      fs.readFileSync(
        path.join(env("XDG_CONFIG_HOME"), "dev.pebblet.Pebblet", "config.json"),
        "utf8",
      ),
    );
    assert.deepEqual(saved.model_service, {
      preset: "custom",
      base_url: base,
      chat_model: CHAT_MODEL,
      transcription_model: TRANSCRIPTION_MODEL,
    });
    const checks = model.requests.filter((r) => r.path === "/v1/chat/completions");
    assert.ok(checks.length >= 4, `the stand-in saw ${checks.length} checks`);
  });

  test("the first message is answered by the entered service, with no sign-up", async () => {
    await click("settings-close");
    await waitFor("the settings to close", async () =>
      (await hidden("settings-overlay")) ? true : undefined,
    );
    const from = model.requests.length;
    const added = await turn("はじめまして");
    assert.deepEqual(
      added.map((e) => [e.role, e.text]),
      [
        ["user", "はじめまして"],
        ["assistant", REPLIES[0]],
      ],
    );
    assert.equal(await hidden("auth-overlay"), true, "the account card came up");
    const chats = model.requests.slice(from).filter((r) => r.path === "/v1/chat/completions");
    assert.ok(chats.length > 0, "the message did not reach the stand-in");
    for (const r of chats) assert.equal(r.auth, `Bearer ${KEY}`);
    assert.equal(JSON.parse(chats.at(-1).body.toString("utf8")).model, CHAT_MODEL);
    assert.ok(
      voicevox.requests.some((r) => r.path === "/synthesis"),
      "the reply was not voiced",
    );
    await screenshot("first-use-window-reply.png");
  });

  test("the key is in the Secret Service and nowhere else", async () => {
    assert.equal((await driver.invoke("get_model_service_status")).value.has_key, true);
    const stored = await keyInSecretService();
    if (stored === null) {
      console.log(
        "# neither secret-tool nor libsecret for Python: the key's item is known by has_key only",
      );
    } else {
      assert.equal(stored, KEY, "the Secret Service holds another key");
    }
    assertKeptSecret(KEY);
  });

  test("a new key entered in the section is used by the next message without a restart", async () => {
    accepted.add(NEW_KEY);
    accepted.delete(KEY); // a message sent with the old key would now be refused
    reply = REPLIES[1];
    await click("settings-btn");
    await waitFor("the settings to open", async () =>
      (await hidden("settings-overlay")) ? undefined : true,
    );
    await driver.execute("document.getElementById('model-key-message').textContent = '';");
    await enter("model-api-key", NEW_KEY);
    await waitFor("the new key to be stored", async () =>
      (await driver.execute("return document.getElementById('model-key-message').textContent;")) ===
      "APIキーを保存しました。"
        ? true
        : undefined,
    );
    await click("settings-close");
    const from = model.requests.length;
    const added = await turn("キーを変えたよ");
    assert.deepEqual(
      added.map((e) => [e.role, e.text]),
      [
        ["user", "キーを変えたよ"],
        ["assistant", REPLIES[1]],
      ],
    );
    const auths = model.requests.slice(from).map((r) => r.auth);
    assert.ok(auths.length > 0);
    assert.deepEqual([...new Set(auths)], [`Bearer ${NEW_KEY}`]);
    const stored = await keyInSecretService();
    if (stored !== null) assert.equal(stored, NEW_KEY);
    assertKeptSecret(NEW_KEY);
    assertKeptSecret(KEY);
  });
});
