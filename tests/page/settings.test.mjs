// The settings card, proactive small talk and voice capture in Debian's Chromium with a fake
// command bridge: every setting survives a reload, the keyboard opens and closes the card, a
// proactive turn waits for an idle page, and a recording from Chromium's fake microphone is
// transcribed and answered.
//
// Environment: PEBBLET_PAGE_DIST (the built page; default dist/ at the repository root),
// PEBBLET_ARTIFACTS (screenshots), PEBBLET_CHROMIUM (default /usr/bin/chromium).
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, afterEach, before, beforeEach, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { installFakeHost, sineWavBase64 } from "./fake-host.mjs";
import { launchChromium } from "./chromium.mjs";
import { serveDirectory } from "./static-server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = process.env.PEBBLET_PAGE_DIST ?? path.join(here, "..", "..", "dist");
const artifacts = process.env.PEBBLET_ARTIFACTS ?? path.join(os.tmpdir(), "pebblet-test-artifacts");
const WAV = sineWavBase64({ seconds: 0.4 });

let server;
let browser;
let browserHome;
let context;
let page;

before(async () => {
  assert.ok(fs.existsSync(path.join(dist, "index.html")), `no built page in ${dist}`);
  fs.mkdirSync(artifacts, { recursive: true });
  server = await serveDirectory(dist);
  browserHome = fs.mkdtempSync(path.join(os.tmpdir(), "pebblet-settings-"));
  browser = await launchChromium(browserHome, {
    args: [
      "--autoplay-policy=no-user-gesture-required",
      "--no-sandbox",
      // A synthetic microphone (a periodic beep) that needs no permission prompt.
      "--use-fake-device-for-media-stream",
      "--use-fake-ui-for-media-stream",
    ],
  });
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (browserHome) fs.rmSync(browserHome, { recursive: true, force: true });
});

beforeEach(async () => {
  context = await browser.newContext({ viewport: { width: 380, height: 520 }, locale: "ja-JP" });
  await context.grantPermissions(["microphone"], { origin: server.url });
});

afterEach(async () => {
  await context?.close();
});

async function openPage(scenario, { clock = false } = {}) {
  page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  page.errors = errors;
  if (clock) await page.clock.install();
  await context.addInitScript(installFakeHost, { wavBase64: WAV, ...scenario });
  await page.goto(server.url);
  await waitForBoot();
  return page;
}

// The avatar view arrives after the boot (its 3D code loads lazily) and the built-in model then
// sets the facing and arm relax, so a reading of those waits for it too.
const waitForBoot = () =>
  page.waitForFunction(
    () =>
      typeof window.__pebbletBootMs === "number" && typeof window.__pebbletAvatarMs === "number",
  );
const calls = () => page.evaluate(() => window.__fakeHost.calls);
const named = async (cmd) => (await calls()).filter((c) => c.cmd === cmd);
const savedConfig = () =>
  page.evaluate(() => JSON.parse(window.sessionStorage.getItem("__fakeHostConfig")));
const bubbles = () =>
  page.$$eval("#chat-log .msg", (els) =>
    els.map((el) => `${el.classList.contains("user") ? "user" : "assistant"}: ${el.textContent}`),
  );
const waitForState = (state, timeout = 10000) =>
  page.waitForFunction((s) => document.getElementById("app")?.dataset.state === s, state, {
    timeout,
  });
const shot = (name) => page.screenshot({ path: path.join(artifacts, `settings-${name}.png`) });

describe("settings card in Chromium", () => {
  test("Ctrl+, opens the card (even over the account overlay); Escape closes only it", async () => {
    await openPage({ credentials: false });
    await page.locator("#auth-overlay").waitFor({ state: "visible" });
    await page.keyboard.press("Control+Comma");
    await page.locator("#settings-overlay").waitFor({ state: "visible" });
    assert.equal(await page.getAttribute("#settings-overlay", "aria-hidden"), "false");
    await page.keyboard.press("Escape");
    await page.locator("#settings-overlay").waitFor({ state: "hidden" });
    assert.equal(await page.getAttribute("#settings-overlay", "aria-hidden"), "true");
    assert.equal(await page.isVisible("#auth-overlay"), true);
  });

  test("every setting survives a reload", async () => {
    await openPage({});
    await page.click("#settings-btn");
    await page.locator("#settings-overlay").waitFor({ state: "visible" });
    await shot("card-top");

    // Saved in the configuration through the host.
    await page.selectOption("#personality-select", "custom");
    await page.locator("#personality-custom").pressSequentially("丁寧に話して ");
    assert.equal(await page.inputValue("#personality-custom"), "丁寧に話して");
    await page.selectOption("#status-select", "gaming");
    await page.fill("#proactive-interval", "3");
    await page.press("#proactive-interval", "Tab");
    assert.equal(await page.inputValue("#proactive-interval"), "5");
    await page.check("#gaze-follow");
    await page.selectOption("#voice-select", "46");
    assert.equal(await page.textContent("#voice-sample"), "例: さよです");

    // Kept in the page's local storage.
    await page.fill("#volume-slider", "35");
    await page.click("#mute-btn");
    await page.fill("#opacity-slider", "55");
    await page.click("#input-only-toggle-btn");
    await page.click("#model-flip-toggle");
    await page.fill("#model-arm-relax", "40");
    await page.fill("#model-arm-forward", "70");
    await page.fill("#model-arm-outward", "-150");
    await page.click("#always-on-top-btn");
    await shot("card-changed");

    const before = await savedConfig();
    assert.deepEqual(
      {
        persona: before.persona,
        status: before.status,
        proactive: before.proactive,
        gaze: before.gaze_follow_cursor,
        voice: before.tts.voice,
      },
      {
        persona: { preset: "custom", custom_text: "丁寧に話して" },
        status: "gaming",
        proactive: { enabled: false, interval_minutes: 5, daily_max: 100 },
        gaze: true,
        voice: "46",
      },
    );

    await page.reload();
    await waitForBoot();
    const values = await page.evaluate(() => {
      const v = (id) => document.getElementById(id).value;
      const t = (id) => document.getElementById(id).textContent.trim();
      return {
        personality: v("personality-select"),
        customShown:
          !document.getElementById("personality-custom-wrap").hidden &&
          !document.getElementById("personality-custom-wrap").classList.contains("hidden"),
        custom: v("personality-custom"),
        status: v("status-select"),
        interval: v("proactive-interval"),
        gaze: document.getElementById("gaze-follow").checked,
        voice: v("voice-select"),
        sample: t("voice-sample"),
        volume: v("volume-slider"),
        mute: t("mute-btn"),
        opacity: v("opacity-slider"),
        windowOpacity: document.getElementById("app").style.getPropertyValue("--window-opacity"),
        inputOnly: t("input-only-toggle-btn"),
        inputOnlyClass: document.getElementById("app").classList.contains("input-only"),
        flip: t("model-flip-toggle"),
        relax: v("model-arm-relax"),
        forward: v("model-arm-forward"),
        outward: v("model-arm-outward"),
        onTop: t("always-on-top-btn"),
        onTopPressed: document.getElementById("always-on-top-btn").getAttribute("aria-pressed"),
      };
    });
    assert.deepEqual(values, {
      personality: "custom",
      customShown: true,
      custom: "丁寧に話して",
      status: "gaming",
      interval: "5",
      gaze: true,
      voice: "46",
      sample: "例: さよです",
      volume: "35",
      mute: "ミュート: ON",
      opacity: "55",
      windowOpacity: "0.55",
      inputOnly: "入力UIのみ: ON",
      inputOnlyClass: true,
      // The built-in model turns the facing on and arm relax to 100 whenever it loads, so only
      // without WebGL do these two keep the values chosen above.
      flip: values.flip,
      relax: values.relax,
      forward: "70",
      outward: "-150",
      onTop: "常に前面: ON",
      onTopPressed: "true",
    });
    assert.ok(["モデル向き反転: ON", "モデル向き反転: OFF"].includes(values.flip));
    assert.deepEqual(
      await page.evaluate(() => ({
        flip: localStorage.getItem("quillo.model.flip"),
        forward: localStorage.getItem("quillo.model.armAutoForward"),
        outward: localStorage.getItem("quillo.model.armAutoOutward"),
        opacity: localStorage.getItem("quillo.window.opacity"),
        onTop: localStorage.getItem("quillo.window.alwaysOnTop"),
      })),
      {
        flip: values.flip.endsWith("ON") ? "1" : "0",
        forward: "0.7",
        outward: "-1.5",
        opacity: "0.55",
        onTop: "1",
      },
    );
    // Always on top restored at start reaches the window shell again.
    assert.deepEqual((await named("window.setAlwaysOnTop")).at(-1)?.args, { on: true });
    assert.deepEqual(page.errors, []);
  });

  test("the model file button opens the shell's dialog and quit closes the window", async () => {
    await openPage({ dialogPath: null });
    await page.click("#settings-btn");
    await page.click("#model-file-choose");
    await page.waitForFunction(() => window.__fakeHost.calls.some((c) => c.cmd === "dialog.open"));
    assert.deepEqual((await named("dialog.open"))[0].args, {
      title: "VRM/FBXモデルを選択",
      multiple: false,
      filters: [
        { name: "VRM/FBX", extensions: ["vrm", "fbx"] },
        { name: "All files", extensions: ["*"] },
      ],
    });
    assert.equal(await page.textContent("#model-file-current"), "現在: デフォルト");
    await page.click("#close-btn");
    await page.waitForFunction(() => window.__fakeHost.calls.some((c) => c.cmd === "window.close"));
  });
});

describe("proactive small talk in Chromium", () => {
  test("fires on the first tick after enabling, not while the input has the focus", async () => {
    await openPage({ reply: "最近どうなのだ？" }, { clock: true });
    await page.click("#settings-btn");
    await page.check("#proactive-enabled");
    await page.keyboard.press("Escape");
    await page.focus("#text-input");
    assert.equal(await page.getAttribute("#app", "data-state"), "typing");

    await page.clock.fastForward(31_000);
    await page.clock.fastForward(31_000);
    assert.deepEqual(await named("send_text_message"), []);

    await page.evaluate(() => document.activeElement.blur());
    await page.clock.fastForward(31_000);
    await page.waitForFunction(() =>
      window.__fakeHost.calls.some((c) => c.cmd === "generate_tts_audio"),
    );
    const sent = await named("send_text_message");
    assert.deepEqual(sent[0].args, {
      text: "今のユーザー状態は「作業中」。短い雑談か質問を1つ、優しく話しかけて。",
    });
    assert.deepEqual(await bubbles(), ["assistant: 最近どうなのだ？"]);
    // The reply is shown before its speech is requested; the send controls stay enabled.
    assert.equal(await page.isDisabled("#send-btn"), false);
    await page.clock.runFor(5000);
    await waitForState("idle");
    await page.waitForFunction(() => localStorage.getItem("quillo.proactive.count") === "1");
    assert.ok(
      Number(await page.evaluate(() => localStorage.getItem("quillo.proactive.lastAt"))) > 0,
    );
  });
});

describe("voice capture in Chromium", () => {
  test("a recording from the fake microphone is transcribed and answered", async () => {
    await openPage({ transcript: "今日の天気は？", reply: "晴れなのだ" });
    await page.click("#mic-btn");
    await page.waitForFunction(() => document.getElementById("mic-btn")?.textContent === "■");
    assert.equal(await page.getAttribute("#app", "data-state"), "listening");
    await page.waitForTimeout(800);
    await shot("recording");
    await page.click("#mic-btn");
    assert.equal(await page.textContent("#mic-btn"), "🎙");

    await page.waitForFunction(() =>
      window.__fakeHost.calls.some((c) => c.cmd === "send_text_message"),
    );
    const [transcribe] = await named("transcribe_audio");
    assert.equal(transcribe.args.req.mime_type, "audio/webm");
    const bytes = Buffer.from(transcribe.args.req.audio_base64, "base64");
    assert.ok(bytes.length > 1000, `a recording of ${bytes.length} bytes`);
    // WebM starts with the EBML magic number.
    assert.deepEqual([...bytes.subarray(0, 4)], [0x1a, 0x45, 0xdf, 0xa3]);
    assert.deepEqual((await named("stop_speaking")).length, 1);

    await waitForState("idle");
    assert.deepEqual(await bubbles(), ["user: 今日の天気は？", "assistant: 晴れなのだ"]);
    assert.deepEqual(page.errors, []);
  });

  test("a microphone that goes away mid-recording resets the button and is answered", async () => {
    // Keeps the streams the page opens, so the test can end the microphone's track; Chromium's
    // recorder then stops by itself, without the button being pressed.
    await context.addInitScript(() => {
      window.__micStreams = [];
      const open = window.navigator.mediaDevices.getUserMedia.bind(window.navigator.mediaDevices);
      window.navigator.mediaDevices.getUserMedia = async (constraints) => {
        const stream = await open(constraints);
        window.__micStreams.push(stream);
        return stream;
      };
    });
    await openPage({ transcript: "聞こえる？", reply: "聞こえるのだ" });
    await page.click("#mic-btn");
    await page.waitForFunction(() => document.getElementById("mic-btn")?.textContent === "■");
    await page.waitForTimeout(500);
    await page.evaluate(() => window.__micStreams[0].getTracks().forEach((t) => t.stop()));

    await page.waitForFunction(() => document.getElementById("mic-btn")?.textContent === "🎙");
    await page.waitForFunction(() =>
      window.__fakeHost.calls.some((c) => c.cmd === "send_text_message"),
    );
    await waitForState("idle");
    assert.deepEqual(await bubbles(), ["user: 聞こえる？", "assistant: 聞こえるのだ"]);
    assert.equal((await named("transcribe_audio")).length, 1);

    // The next click opens the microphone anew.
    await page.click("#mic-btn");
    await page.waitForFunction(() => document.getElementById("mic-btn")?.textContent === "■");
    assert.equal(await page.evaluate(() => window.__micStreams.length), 2);
    await page.click("#mic-btn");
    assert.deepEqual(page.errors, []);
  });
});
