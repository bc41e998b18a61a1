// The failures a user can meet, each produced for real through the real host and shown by the
// page in the real window: a stand-in chat proxy on 127.0.0.1 answers as the proxy (or the model
// service behind it) does when something is wrong, a stand-in VOICEVOX engine fails to speak, and
// at the end the proxy goes away. Each must show as a notice (not as the companion's bubble), in
// one Japanese sentence, with no status code, JSON or English server text; the account card's
// status line likewise.
//
// Run inside scripts/test-session.sh. Environment: PEBBLET_BIN, PEBBLET_GRAB_SCREEN,
// PEBBLET_ARTIFACTS.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";
import { sendTurn } from "./chat-log.mjs";
import { fakeService, json } from "./fake-services.mjs";
import { syllablesWav, useVoiceEngine } from "./signed-in.mjs";
import { PebbletDriver, screenshotWindow, waitFor } from "./webdriver.mjs";

const execFileAsync = promisify(execFile);
const env = (name) => {
  const value = process.env[name];
  if (!value)
    throw new Error(`${name} is not set (run this test through ctest or scripts/test-session.sh)`);
  return value;
};
assert.ok(env("HOME").startsWith(env("PEBBLET_TEST_ROOT")), "HOME must be the private test home");
const artifacts = process.env.PEBBLET_ARTIFACTS ?? path.join(os.tmpdir(), "pebblet-test-artifacts");

const ACCOUNT = "acc-errors";
const PASSWORD = "password1";
const CODE = "135790";
const REPLY = "わかったのだ。";

// What the stand-ins answer now; each case sets them.
let chatAnswer = () =>
  json({ choices: [{ index: 0, message: { role: "assistant", content: REPLY } }] });
let synthesisFails = false;

const upstreamError = (status, message, code) => ({
  status,
  data: JSON.stringify({ error: { message, type: "invalid_request_error", code } }),
});

let proxy;
let voicevox;
let driver;

before(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  proxy = await fakeService({
    "/auth/request": ({ body }) =>
      JSON.parse(body).email.startsWith("taken")
        ? { status: 409, data: '{"error":"Account already exists"}' }
        : { status: 204, type: "text/plain", data: "" },
    // As the proxy: a short password is refused before the code is looked at; a wrong code is
    // an answer with ok false.
    "/auth/verify": ({ body }) => {
      const { code, password } = JSON.parse(body);
      if ([...password].length < 8) {
        return {
          status: 400,
          data: '{"error":"validation_error","message":"the password must be at least 8 characters long"}',
        };
      }
      return json(code === CODE ? { ok: true, accountId: ACCOUNT } : { ok: false, accountId: "" });
    },
    "/auth/validate": () => json({ ok: true, accountId: ACCOUNT }),
    "/v1/chat/completions": () => chatAnswer(),
  });
  voicevox = await fakeService({
    "/audio_query": () =>
      json({
        speedScale: 1,
        pitchScale: 0,
        intonationScale: 1,
        volumeScale: 1,
        accent_phrases: [],
      }),
    "/synthesis": () =>
      synthesisFails
        ? { status: 500, data: '{"detail":"engine exploded"}' }
        : { type: "audio/wav", data: syllablesWav({ seconds: 0.5 }) },
  });
  process.env.QUILLO_PROXY_URL = proxy.url;
  await useVoiceEngine(env("PEBBLET_BIN"), voicevox.url);
  await execFileAsync(env("PEBBLET_BIN"), [
    "call",
    "proxy_set_credentials",
    JSON.stringify({ accountId: ACCOUNT, password: PASSWORD }),
  ]);
  driver = await PebbletDriver.start({ binary: env("PEBBLET_BIN") });
  await waitFor(
    "the page's boot to end",
    async () =>
      (await driver.execute("return typeof window.__pebbletBootMs === 'number' || undefined;")) ??
      undefined,
  );
  await waitFor("sending to be allowed", async () =>
    (await driver.execute("return document.getElementById('send-btn').disabled;")) === false
      ? true
      : undefined,
  );
});

after(async () => {
  await driver?.quit();
  await proxy?.close();
  await voicevox?.close();
});

async function screenshot(name) {
  // What the page last changed is on the screen once two frames have been drawn.
  await driver.executeAsync(
    "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 100)));",
  );
  return screenshotWindow(name);
}

const fill = (id, value) =>
  driver.execute(
    `const el = document.getElementById(arguments[0]);
     el.value = arguments[1];
     el.dispatchEvent(new Event("input", { bubbles: true }));`,
    [id, value],
  );
const click = (id) => driver.execute("document.getElementById(arguments[0]).click();", [id]);

/** Sends `text` from the composer and gives the entries the turn added once it has ended. */
const turn = (text) => sendTurn(driver, text);

/** Neither a status code, JSON nor English words: the notice is for a person. */
function assertForAPerson(text) {
  const rest = text.replace(/API|Pebblet|\d{1,2}:\d{2}|8文字/g, "");
  assert.doesNotMatch(rest, /[A-Za-z0-9{}"]/, `"${text}" shows the host's words`);
  assert.match(text, /。/);
}

describe("errors in the real window", () => {
  const chatCases = [
    [
      "no model service",
      () => ({
        status: 503,
        data: JSON.stringify({
          error: "service_unavailable",
          message:
            "上流のチャットサービスが設定されていません。… No upstream chat service is configured: set …",
        }),
      }),
      "no_model_service",
    ],
    [
      "the model service not answering",
      () => ({ status: 502, data: '{"error":"bad_gateway","message":"x"}' }),
      "model_unreachable",
    ],
    [
      "a refused key",
      () => upstreamError(401, "Incorrect API key provided: sk-…", "invalid_api_key"),
      "model_key_refused",
    ],
    [
      "an unknown model",
      () => upstreamError(404, "The model `gpt-9` does not exist", "model_not_found"),
      "model_unknown",
    ],
    [
      "the daily limit",
      () => ({ status: 429, data: '{"error":"Daily limit exceeded"}' }),
      "daily_limit",
    ],
    [
      "an account the proxy refuses",
      () => ({ status: 401, data: '{"error":"Unauthorized"}' }),
      "auth_required",
    ],
  ];
  for (const [name, answer, code] of chatCases) {
    test(`${name} shows its notice`, async () => {
      chatAnswer = answer;
      const added = await turn(`${code}のテスト`);
      assert.equal(added[0].role, "user");
      const notice = added.at(-1);
      assert.equal(notice.role, "notice", JSON.stringify(added));
      assert.equal(notice.code, code);
      assert.equal(notice.alert, "alert");
      assert.equal(
        added.filter((e) => e.role === "assistant").length,
        0,
        "no companion bubble for a failure",
      );
      assertForAPerson(notice.text.replace(/設定を開く$/, ""));
      if (code === "daily_limit") assert.match(notice.text, /\d{1,2}:\d{2} からまた話せます。/);
    });
  }

  test("the no-model-service notice's button asks for the model service settings", async () => {
    chatAnswer = chatCases[0][1];
    await turn("設定ボタンのテスト");
    // The log is drawn over the avatar: what is drawn at the latest notice's centre is the notice.
    const seen = await driver.execute(
      `const notices = document.querySelectorAll('#chat-log .msg.notice');
       const last = notices[notices.length - 1];
       const r = last.getBoundingClientRect();
       const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
       return { rect: [r.left, r.top, r.width, r.height], onTop: !!hit && last.contains(hit),
                display: getComputedStyle(document.getElementById('chat-log')).display,
                count: notices.length, inner: [innerWidth, innerHeight] };`,
    );
    assert.ok(seen.onTop, `the notice is hidden: ${JSON.stringify(seen)}`);
    const png = await screenshot("error-window-notice.png");
    assert.ok(fs.statSync(png).size > 0);
    // The button opens the settings at the model service (which then cover the notice).
    const detail = await driver.execute(
      `let got = null;
       document.addEventListener('pebblet:open-settings', (e) => { got = e.detail; }, { once: true });
       const notices = document.querySelectorAll('#chat-log .msg.notice[data-code="no_model_service"]');
       const button = notices[notices.length - 1].querySelector('button');
       button.click();
       return { got, label: button.textContent };`,
    );
    assert.deepEqual(detail, { got: { section: "model-service" }, label: "設定を開く" });
    const opened = await driver.execute(
      `const overlay = document.getElementById('settings-overlay');
       const shown = !overlay.classList.contains('hidden');
       document.getElementById('settings-close').click();
       return shown;`,
    );
    assert.equal(opened, true, "the settings opened");
  });

  test("a voice engine that fails shows the reply, then its notice", async () => {
    chatAnswer = () =>
      json({ choices: [{ index: 0, message: { role: "assistant", content: REPLY } }] });
    synthesisFails = true;
    try {
      const added = await turn("声のテスト");
      assert.deepEqual(
        added.map((e) => [e.role, e.role === "notice" ? e.code : e.text]),
        [
          ["user", "声のテスト"],
          ["assistant", REPLY],
          ["notice", "voice_failed"],
        ],
      );
      assertForAPerson(added.at(-1).text);
    } finally {
      synthesisFails = false;
    }
  });

  test("the account card says in a sentence what went wrong", async () => {
    await click("account-btn");
    await waitFor("the card to show the account", async () =>
      /^ログイン済み/.test(
        await driver.execute("return document.getElementById('auth-status').textContent;"),
      )
        ? true
        : undefined,
    );
    const status = () =>
      driver.execute(
        "const el = document.getElementById('auth-status'); return { text: el.textContent, failed: el.classList.contains('error') };",
      );
    const waitStatus = (pattern) =>
      waitFor(
        `the account status to match ${pattern}`,
        async () => {
          const s = await status();
          return pattern.test(s.text) ? s : undefined;
        },
        { timeoutMs: 20000 },
      );
    const cases = [
      [
        async () => {
          await fill("auth-email", "taken@example.com");
          await click("auth-send-code");
        },
        /すでにアカウントがあります/,
      ],
      [
        async () => {
          await fill("auth-email", "new@example.com");
          await fill("auth-code", CODE);
          await fill("auth-password", "short");
          await click("auth-verify");
        },
        /8文字以上/,
      ],
      [
        async () => {
          await fill("auth-code", "000000");
          await fill("auth-password", "longenough1");
          await click("auth-verify");
        },
        /認証コードが違うか期限切れ/,
      ],
    ];
    for (const [act, pattern] of cases) {
      await driver.execute("document.getElementById('auth-status').textContent = '';");
      await act();
      const s = await waitStatus(pattern);
      assert.equal(s.failed, true);
      assertForAPerson(s.text);
    }
    const png = await screenshot("error-window-account.png");
    assert.ok(fs.statSync(png).size > 0);
  });

  test("a proxy that is gone is told as such in the card and in the chat", async () => {
    await proxy.close();
    await driver.execute("document.getElementById('auth-status').textContent = '';");
    await fill("auth-account-id", ACCOUNT);
    await fill("auth-login-password", PASSWORD);
    await click("auth-login");
    const text = await waitFor(
      "the login to fail",
      async () => {
        const t = await driver.execute(
          "return document.getElementById('auth-status').textContent;",
        );
        return /プロキシにつながりませんでした/.test(t) ? t : undefined;
      },
      { timeoutMs: 20000 },
    );
    assertForAPerson(text);
    await click("auth-close");
    const added = await turn("だれかいる？");
    assert.equal(added.at(-1).code, "proxy_unreachable");
    assertForAPerson(added.at(-1).text);
  });
});
