// The built page in Debian's Chromium, with a fake command bridge injected before the page's own
// scripts: account gate and registration, a spoken reply with real audio, a speech failure, and
// settings that survive a reload.
//
// Environment: PEBBLET_PAGE_DIST (the built page; default dist/ at the repository root),
// PEBBLET_ARTIFACTS (screenshots), PEBBLET_CHROMIUM (default /usr/bin/chromium).
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, beforeEach, afterEach, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { installFakeHost, sineWavBase64 } from "./fake-host.mjs";
import { launchChromium } from "./chromium.mjs";
import { serveDirectory } from "./static-server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = process.env.PEBBLET_PAGE_DIST ?? path.join(here, "..", "..", "dist");
const artifacts = process.env.PEBBLET_ARTIFACTS ?? path.join(os.tmpdir(), "pebblet-test-artifacts");
const WAV = sineWavBase64({ seconds: 1.2 });

let server;
let browser;
let browserHome;
let context;
let page;

before(async () => {
  assert.ok(
    fs.existsSync(path.join(dist, "index.html")),
    `no built page in ${dist} (build it first)`,
  );
  fs.mkdirSync(artifacts, { recursive: true });
  server = await serveDirectory(dist);
  // Chromium's own files (profile, caches, crash reports) go to a throw-away home, never the user's.
  browserHome = fs.mkdtempSync(path.join(os.tmpdir(), "pebblet-page-"));
  browser = await launchChromium(browserHome, {
    // Replies play without a click, as in the app's web view (its autoplay policy allows it).
    // Without WebGL the avatar stays off (its text box says why) and chat and voice work as
    // usual; the 3D view is tested in avatar.test.mjs, and software WebGL here would only slow
    // the timing-sensitive chat steps on a busy machine.
    args: ["--autoplay-policy=no-user-gesture-required", "--no-sandbox", "--disable-webgl"],
  });
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (browserHome) fs.rmSync(browserHome, { recursive: true, force: true });
});

beforeEach(async () => {
  context = await browser.newContext({ viewport: { width: 380, height: 520 }, locale: "ja-JP" });
});

afterEach(async () => {
  await context?.close();
});

/** Opens the page with the fake host for `scenario` and waits for the end of its boot. */
async function openPage(scenario) {
  page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  page.errors = errors;
  await context.addInitScript(installFakeHost, { wavBase64: WAV, ...scenario });
  await page.goto(server.url);
  await page.waitForFunction(() => typeof window.__pebbletBootMs === "number");
  return page;
}

const calls = () => page.evaluate(() => window.__fakeHost.calls);
const bubbles = () =>
  page.$$eval("#chat-log .msg", (els) =>
    els.map((el) => {
      const who = el.classList.contains("user")
        ? "user"
        : el.classList.contains("notice")
          ? "notice"
          : "assistant";
      return `${who}: ${el.textContent}`;
    }),
  );
const uiState = () => page.getAttribute("#app", "data-state");
const shot = (name) => page.screenshot({ path: path.join(artifacts, `page-${name}.png`) });

describe("page in Chromium", () => {
  test("first start without credentials opens the account overlay and blocks sending", async () => {
    await openPage({ credentials: false });
    assert.equal(await page.title(), "Pebblet");
    assert.equal(await page.getAttribute("html", "lang"), "ja");
    await page.locator("#auth-overlay").waitFor({ state: "visible" });
    assert.equal(await page.getAttribute("#auth-overlay", "aria-hidden"), "false");
    assert.equal(
      await page.textContent("#auth-status"),
      "まずはアカウント作成（メール認証）をお願いします。",
    );
    assert.equal(await page.isDisabled("#send-btn"), true);
    assert.equal(await page.isDisabled("#mic-btn"), true);
    assert.equal(await page.isDisabled("#text-input"), false);
    assert.equal(await page.textContent(".log-empty"), "アカウント画面からログインしてください。");
    await shot("first-start");
    assert.deepEqual(page.errors, []);
  });

  test("registers with an e-mail code and unblocks sending", async () => {
    await openPage({ credentials: false, code: "123456", accountId: "acc-new" });
    await page.fill("#auth-email", "user@example");
    await page.click("#auth-send-code");
    assert.equal(
      await page.textContent("#auth-status"),
      "メールアドレスの形式が正しくありません。",
    );

    await page.fill("#auth-email", "user@example.com");
    await page.click("#auth-send-code");
    await page.waitForFunction(
      () =>
        document.getElementById("auth-status")?.textContent ===
        "認証コードを送信しました。メールを確認してください。",
    );
    await page.fill("#auth-code", "123456");
    await page.fill("#auth-password", "password1");
    await page.click("#auth-verify");
    await page.locator("#auth-overlay").waitFor({ state: "hidden" });
    assert.equal(await page.textContent("#auth-status"), "登録完了: acc-new");
    assert.equal(await page.isDisabled("#send-btn"), false);
    assert.equal(await page.textContent(".log-empty"), "話しかけてね…");

    const sent = (await calls()).filter((c) => c.cmd.startsWith("proxy_auth"));
    assert.deepEqual(sent, [
      { cmd: "proxy_auth_request", args: { email: "user@example.com" } },
      {
        cmd: "proxy_auth_verify_and_store",
        args: { email: "user@example.com", code: "123456", password: "password1" },
      },
    ]);
    await shot("registered");
  });

  test("a typed message shows the user bubble, the typing indicator, then the spoken reply", async () => {
    await openPage({ replyDelayMs: 400, reply: "こんにちはなのだ！嬉しいのだ" });
    await page.fill("#text-input", "  こんにちは  ");
    await page.press("#text-input", "Enter");

    await page.waitForSelector(".msg.assistant.typing");
    assert.deepEqual(await bubbles(), ["user: こんにちは", "assistant: 考え中…"]);
    assert.equal(await page.inputValue("#text-input"), "");
    // Waiting, with nothing typed, the send button stops the reply; the microphone waits.
    assert.equal(await page.textContent("#send-btn"), "停止");
    assert.equal(await page.isDisabled("#mic-btn"), true);

    await page.waitForFunction(() => document.getElementById("app")?.dataset.state === "speaking");
    assert.deepEqual(await bubbles(), [
      "user: こんにちは",
      "assistant: こんにちはなのだ！嬉しいのだ",
    ]);
    const audio = await page.evaluate(async () => {
      const ctx = window.__audioContexts[0];
      const t0 = ctx.currentTime;
      await new Promise((r) => setTimeout(r, 200));
      return {
        count: window.__audioContexts.length,
        state: ctx.state,
        advanced: ctx.currentTime - t0,
      };
    });
    assert.equal(audio.count, 1);
    assert.equal(audio.state, "running");
    assert.ok(audio.advanced > 0.05, `the audio clock did not move (${audio.advanced} s)`);
    await shot("speaking");

    await page.waitForFunction(
      () => document.getElementById("app")?.dataset.state === "idle",
      null,
      {
        timeout: 10000,
      },
    );
    assert.equal(await page.isDisabled("#send-btn"), false);
    assert.equal(await page.textContent("#send-btn"), "送信");
    const tts = (await calls()).find((c) => c.cmd === "generate_tts_audio");
    assert.deepEqual(tts.args, { text: "こんにちはなのだ！嬉しいのだ", emotion: "happy" });
    assert.equal(await page.evaluate(() => localStorage.getItem("quillo.daily.count")), "1");
    assert.deepEqual(page.errors, []);
  });

  test("a speech synthesis failure shows the reply, then a notice in words", async () => {
    await openPage({ reply: "返事なのだ", ttsError: "http status 503: engine down" });
    await page.fill("#text-input", "やあ");
    await page.click("#send-btn");
    await page.waitForFunction(
      () =>
        document.querySelector("#chat-log .msg.notice") !== null &&
        !document.querySelector(".msg.typing"),
    );
    const shown = await bubbles();
    assert.deepEqual(shown.slice(0, 2), ["user: やあ", "assistant: 返事なのだ"]);
    assert.equal(shown.length, 3, shown.join(" | "));
    assert.match(shown[2], /^notice: /);
    // The server's words go to the log, not to the person.
    assert.doesNotMatch(shown[2], /http|503|engine/);
    assert.equal(await uiState(), "idle");
    await shot("tts-failure");
  });

  test("a double click and a held Enter during the account check send the message once", async () => {
    await openPage({ statusDelayMs: 800, reply: "一回だけなのだ" });
    await page.fill("#text-input", "こんにちは");
    await page.dblclick("#send-btn");
    // Enter held on the focused 送信 button (each repeat clicks it), then in the text input.
    await page.keyboard.down("Enter");
    await page.keyboard.down("Enter");
    await page.keyboard.up("Enter");
    await page.focus("#text-input");
    await page.keyboard.down("Enter");
    await page.keyboard.down("Enter");
    await page.keyboard.up("Enter");
    await page.waitForFunction(
      () => document.getElementById("app")?.dataset.state === "speaking",
      null,
      { timeout: 10000 },
    );
    await page.waitForFunction(
      () => document.getElementById("app")?.dataset.state === "idle",
      null,
      { timeout: 10000 },
    );
    const sent = (await calls()).filter((c) => c.cmd === "send_text_message");
    assert.deepEqual(
      sent.map((c) => c.args),
      [{ text: "こんにちは" }],
    );
    assert.deepEqual(await bubbles(), ["user: こんにちは", "assistant: 一回だけなのだ"]);
    assert.equal(await page.evaluate(() => localStorage.getItem("quillo.daily.count")), "1");
    assert.deepEqual(page.errors, []);
  });

  test("volume and mute survive a reload", async () => {
    await openPage({});
    await page.click("#settings-btn");
    await page.locator("#settings-overlay").waitFor({ state: "visible" });
    assert.equal(await page.inputValue("#volume-slider"), "80");
    assert.equal(await page.textContent("#mute-btn"), "ミュート: OFF");
    await page.fill("#volume-slider", "35");
    await page.click("#mute-btn");
    assert.equal(await page.textContent("#mute-btn"), "ミュート: ON");
    await shot("settings");

    await page.reload();
    await page.waitForFunction(() => typeof window.__pebbletBootMs === "number");
    assert.equal(await page.inputValue("#volume-slider"), "35");
    assert.equal(await page.textContent("#mute-btn"), "ミュート: ON");
    assert.equal(await page.getAttribute("#mute-btn", "aria-pressed"), "true");
    assert.deepEqual(
      await page.evaluate(() => [
        localStorage.getItem("quillo.audio.volume"),
        localStorage.getItem("quillo.audio.mute"),
      ]),
      ["0.35", "1"],
    );
    await page.keyboard.press("Escape");
    await page.locator("#settings-overlay").waitFor({ state: "hidden" });
  });

  test("presses on the avatar drag the window; presses on the composer do not", async () => {
    await openPage({});
    await page.mouse.click(190, 200); // the avatar layer over the log
    await page.click("#text-input");
    await page.mouse.click(190, 10); // the drag strip
    const drags = (await calls()).filter((c) => c.cmd === "window.startDragging");
    assert.equal(drags.length, 2);
  });
});

describe("streamed replies in Chromium", () => {
  const assistantText = () =>
    page.$$eval("#chat-log .msg.assistant:not(.typing)", (els) => els.at(-1)?.textContent ?? null);
  const ttsTexts = async () =>
    (await calls()).filter((c) => c.cmd === "generate_tts_audio").map((c) => c.args.text);
  const release = () => page.evaluate(() => window.__fakeHost.releasePiece());
  const waitForAssistant = (text) =>
    page.waitForFunction(
      (want) =>
        [...document.querySelectorAll("#chat-log .msg.assistant:not(.typing)")].at(-1)
          ?.textContent === want,
      text,
    );
  const waitForTts = (count) =>
    page.waitForFunction(
      (n) => window.__fakeHost.calls.filter((c) => c.cmd === "generate_tts_audio").length >= n,
      count,
    );
  const waitForState = (state) =>
    page.waitForFunction((s) => document.getElementById("app")?.dataset.state === s, state, {
      timeout: 15000,
    });

  test("the bubble grows with the stream and each sentence is voiced as it completes", async () => {
    await openPage({
      streaming: true,
      stepPieces: true,
      streamPieces: ["こんにちは！今日は", "いい天気なのだ。散歩", "に行く？"],
    });
    await page.fill("#text-input", "こんにちは");
    await page.press("#text-input", "Enter");
    await page.waitForSelector(".msg.assistant.typing");

    await release();
    await waitForAssistant("こんにちは！今日は");
    assert.equal(await page.$(".msg.typing"), null);
    // The first sentence is synthesised while the rest of the reply is still to come.
    await waitForTts(1);
    assert.deepEqual(await ttsTexts(), ["こんにちは！"]);
    await waitForState("speaking");
    await shot("streaming");

    await release();
    await waitForAssistant("こんにちは！今日はいい天気なのだ。散歩");
    await waitForTts(2);
    await release();
    await waitForAssistant("こんにちは！今日はいい天気なのだ。散歩に行く？");
    await waitForState("idle");

    const sent = await calls();
    const stream = sent.find((c) => c.cmd === "stream_text_message");
    assert.equal(stream.args.text, "こんにちは");
    assert.match(stream.args.stream_id, /^[A-Za-z0-9_-]{1,64}$/);
    assert.equal(sent.filter((c) => c.cmd === "send_text_message").length, 0);
    assert.deepEqual(
      sent.filter((c) => c.cmd === "generate_tts_audio").map((c) => c.args),
      [
        { text: "こんにちは！", emotion: "neutral" },
        { text: "今日はいい天気なのだ。", emotion: "neutral" },
        { text: "散歩に行く？", emotion: "neutral" },
      ],
    );
    assert.deepEqual(await bubbles(), [
      "user: こんにちは",
      "assistant: こんにちは！今日はいい天気なのだ。散歩に行く？",
    ]);
    assert.equal(await page.isDisabled("#send-btn"), false);
    assert.deepEqual(page.errors, []);
  });

  test("a message typed while the companion speaks cuts the reply off where it got to", async () => {
    await openPage({
      streaming: true,
      stepPieces: true,
      streamPieces: ["一つ目なのだ。二つ目", "なのだ。"],
    });
    await page.fill("#text-input", "話して");
    await page.press("#text-input", "Enter");
    await release();
    await waitForState("speaking");

    await page.fill("#text-input", "待って");
    await page.press("#text-input", "Enter");
    await page.waitForFunction(() =>
      window.__fakeHost.calls.some((c) => c.cmd === "cancel_text_stream"),
    );
    const cancel = (await calls()).find((c) => c.cmd === "cancel_text_stream");
    assert.equal(cancel.args.kept_text, "一つ目なのだ。");
    // The second message's own stream, once it has begun.
    await page.waitForFunction(
      () => window.__fakeHost.calls.filter((c) => c.cmd === "stream_text_message").length === 2,
    );
    await release();
    await release();
    await waitForAssistant("一つ目なのだ。二つ目なのだ。");
    await waitForState("idle");
    assert.deepEqual(await bubbles(), [
      "user: 話して",
      "assistant: 一つ目なのだ。",
      "user: 待って",
      "assistant: 一つ目なのだ。二つ目なのだ。",
    ]);
    assert.deepEqual(page.errors, []);
  });

  test("with 返答を文ごとに話す off the whole reply is awaited and spoken at once", async () => {
    await openPage({
      streaming: true,
      reply: "まとめて話すのだ。二文目なのだ。",
      replyDelayMs: 300,
      localSettings: { "quillo.chat.streamReplies": "0" },
    });
    await page.click("#settings-btn");
    assert.equal(await page.isChecked("#stream-replies"), false);
    await page.keyboard.press("Escape");
    await page.fill("#text-input", "やあ");
    await page.press("#text-input", "Enter");
    await page.waitForSelector(".msg.assistant.typing");
    await waitForState("speaking");
    await waitForState("idle");
    const sent = await calls();
    assert.deepEqual(
      sent.filter((c) => /text_message|tts|stream/.test(c.cmd)).map((c) => [c.cmd, c.args]),
      [
        ["send_text_message", { text: "やあ" }],
        ["generate_tts_audio", { text: "まとめて話すのだ。二文目なのだ。", emotion: "neutral" }],
      ],
    );
    assert.equal(await assistantText(), "まとめて話すのだ。二文目なのだ。");

    // Switched back on, the next turn streams.
    await page.click("#settings-btn");
    await page.check("#stream-replies");
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => localStorage.getItem("quillo.chat.streamReplies")), "1");
    await page.fill("#text-input", "もう一回");
    await page.press("#text-input", "Enter");
    await page.waitForFunction(() =>
      window.__fakeHost.calls.some((c) => c.cmd === "stream_text_message"),
    );
    await waitForState("idle");
    assert.deepEqual(page.errors, []);
  });
});
