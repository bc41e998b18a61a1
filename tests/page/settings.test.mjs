// The settings card, proactive small talk and voice capture in Debian's Chromium with a fake
// command bridge: every setting survives a reload, the keyboard opens and closes the card, a
// proactive turn waits for an idle page, and a recording from Chromium's fake microphone is
// transcribed and answered. The memory section shows, edits and wipes the host's profile of
// the user without ever keeping a copy in the page.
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
    // The model tuning lies in the collapsed 詳細 section.
    assert.equal(await page.isVisible("#model-flip-toggle"), false);
    await page.click("#advanced-settings summary");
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
      inputOnly: "会話ログを隠す: ON",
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

  test("常に前面 heads the card; the developer's controls wait in a collapsed 詳細 section", async () => {
    await openPage({});
    await page.click("#settings-btn");
    await page.locator("#settings-overlay").waitFor({ state: "visible" });
    const firstControl = await page.$eval(
      "#settings-overlay .overlay-card",
      (card) =>
        [...card.querySelectorAll("button, input, select")].find((el) => el.id !== "settings-close")
          ?.id,
    );
    assert.equal(firstControl, "always-on-top-btn");
    const developer = [
      "model-flip-toggle",
      "model-arm-relax",
      "model-arm-forward",
      "model-arm-outward",
      "latency-display",
    ];
    const shown = () => Promise.all(developer.map((id) => page.isVisible(`#${id}`)));
    assert.deepEqual(
      await shown(),
      developer.map(() => false),
    );
    // Opened by the keyboard like any control, and closed again.
    await page.focus("#advanced-settings summary");
    await page.keyboard.press("Enter");
    assert.deepEqual(
      await shown(),
      developer.map(() => true),
    );
    await page.$eval("#advanced-settings", (el) => el.scrollIntoView({ block: "start" }));
    await shot("advanced-open");
    await page.keyboard.press("Enter");
    assert.deepEqual(
      await shown(),
      developer.map(() => false),
    );
  });

  test("the model hidden with the eye button stays hidden after a restart, and shown after another", async () => {
    await openPage({});
    const look = () =>
      page.evaluate(() => {
        const eye = document.getElementById("model-toggle-btn");
        const layer = document.querySelector(".vrm-layer");
        return {
          hidden: document.getElementById("app").classList.contains("hide-vrm"),
          drawn:
            window.getComputedStyle(layer).visibility !== "hidden" &&
            window.getComputedStyle(layer).opacity !== "0",
          pressed: eye.getAttribute("aria-pressed"),
          tooltip: eye.title,
        };
      });
    const shown = { hidden: false, drawn: true, pressed: "true", tooltip: "モデルを隠す" };
    const hidden = { hidden: true, drawn: false, pressed: "false", tooltip: "モデルを表示" };
    assert.deepEqual(await look(), shown);
    await page.click("#model-toggle-btn");
    assert.deepEqual(await look(), hidden);
    await page.reload();
    await waitForBoot();
    assert.deepEqual(await look(), hidden);
    await page.click("#model-toggle-btn");
    await page.reload();
    await waitForBoot();
    assert.deepEqual(await look(), shown);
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

describe("memory section in Chromium", () => {
  const PROFILE = "- 猫が好き\n- 朝型";
  const status = () => page.textContent("#memory-status");
  const waitForStatus = (text) =>
    page.waitForFunction((t) => document.getElementById("memory-status")?.textContent === t, text);
  const waitForLoads = (count) =>
    page.waitForFunction(
      (n) => window.__fakeHost.calls.filter((c) => c.cmd === "get_memory_profile").length === n,
      count,
    );
  // The host rewriting the profile in the background.
  const rewrite = (profile) =>
    page.evaluate((p) => {
      const memory = { profile: p, updated_at: "2025-03-05T00:00:00Z" };
      window.sessionStorage.setItem("__fakeHostMemory", JSON.stringify(memory));
    }, profile);
  const openSettings = async (loads) => {
    await page.click("#settings-btn");
    await page.locator("#settings-overlay").waitFor({ state: "visible" });
    await waitForLoads(loads);
  };
  const closeSettings = async () => {
    await page.keyboard.press("Escape");
    await page.locator("#settings-overlay").waitFor({ state: "hidden" });
  };

  test("shows the profile on each opening, saves edits and never drops unsaved text", async () => {
    // Update times read in one known time zone.
    await context.close();
    context = await browser.newContext({
      viewport: { width: 380, height: 520 },
      locale: "ja-JP",
      timezoneId: "Asia/Tokyo",
    });
    await openPage({ memoryProfile: PROFILE, memoryUpdatedAt: "2025-03-04T05:06:07Z" });
    assert.deepEqual(await named("get_memory_profile"), []);
    await openSettings(1);

    // Labels name the controls.
    const text = page.getByLabel("覚えていること");
    const save = page.getByRole("button", { name: "保存", exact: true });
    assert.equal(await text.inputValue(), PROFILE);
    assert.equal(await text.getAttribute("placeholder"), "まだ何も覚えていません");
    assert.equal(await page.getByRole("switch", { name: "会話から覚える" }).isChecked(), true);
    assert.equal(await page.textContent("#memory-count"), "11 / 600");
    assert.equal(await page.textContent("#memory-updated"), "最終更新: 2025/03/04 14:06");
    await text.scrollIntoViewIfNeeded();
    await shot("memory");

    // Edit and save.
    await text.fill("- 猫が好き\n- 夜型になった  ");
    assert.equal(await page.isVisible("#memory-dirty"), true);
    await save.click();
    await waitForStatus("保存しました");
    assert.deepEqual((await named("set_memory_profile")).at(-1).args, {
      text: "- 猫が好き\n- 夜型になった",
    });
    assert.equal(await page.isVisible("#memory-dirty"), false);
    assert.match(
      await page.textContent("#memory-updated"),
      /^最終更新: \d{4}\/\d\d\/\d\d \d\d:\d\d$/,
    );

    // Over the limit the page refuses: nothing is sent.
    const saves = (await named("set_memory_profile")).length;
    await text.fill("あ".repeat(601));
    assert.equal(await save.isDisabled(), true);
    assert.equal(await page.textContent("#memory-count"), "601 / 600");
    assert.equal(await page.getAttribute("#memory-count", "class"), "memory-count over");
    assert.equal(await text.getAttribute("aria-invalid"), "true");
    await text.press("Backspace");
    assert.equal(await save.isDisabled(), false);
    assert.equal((await named("set_memory_profile")).length, saves);

    // A long profile scrolls inside the text area, which stays inside the window.
    await text.fill(Array.from({ length: 30 }, (_, i) => `- ${i}行目`).join("\n"));
    const box = await text.evaluate((el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, right: r.right, scrolls: el.scrollHeight > el.clientHeight };
    });
    assert.ok(box.left >= 0 && box.right <= 380, JSON.stringify(box));
    assert.equal(box.scrolls, true);

    // A failing save keeps what was typed.
    await text.fill("- 大事なメモ");
    await page.evaluate(() => (window.__fakeHost.memoryError = "database is locked"));
    await save.click();
    await waitForStatus("エラー: database is locked");
    assert.equal(await text.inputValue(), "- 大事なメモ");
    await page.evaluate(() => (window.__fakeHost.memoryError = null));

    // The host rewrites the profile meanwhile: reopening keeps the unsaved text...
    await rewrite("- ホストが書き直した");
    await closeSettings();
    await openSettings(2);
    assert.equal(await text.inputValue(), "- 大事なメモ");
    assert.equal(await page.isVisible("#memory-dirty"), true);
    // ...and once nothing is unsaved, shows the rewrite.
    await save.click();
    await waitForStatus("保存しました");
    await rewrite("- ホストがまた書き直した");
    await closeSettings();
    await openSettings(3);
    await page.waitForFunction(
      () => document.getElementById("memory-profile").value === "- ホストがまた書き直した",
    );

    // No copy of the profile anywhere in the page's own storage.
    const stored = await page.evaluate(() => [
      ...Object.values(localStorage),
      ...Object.entries(window.sessionStorage)
        .filter(([key]) => !key.startsWith("__fakeHost"))
        .map(([, value]) => value),
    ]);
    assert.deepEqual(
      stored.filter((v) => /猫|メモ|ホスト/.test(v)),
      [],
    );
    // Each opening starts without the last message.
    assert.equal(await status(), "");
    assert.deepEqual(page.errors, []);
  });

  test("forgetting asks first (by keyboard too) and clears the profile", async () => {
    await openPage({ memoryProfile: PROFILE, memoryUpdatedAt: "2025-03-04T05:06:07Z" });
    await openSettings(1);
    const forget = page.getByRole("button", { name: "すべて忘れる" });
    const yes = page.getByRole("button", { name: "本当に忘れる" });
    const no = page.getByRole("button", { name: "やめる" });
    await page.waitForFunction(
      (p) => document.getElementById("memory-profile").value === p,
      PROFILE,
    );

    // Keyboard: Enter asks, the focus lands on "やめる", Enter again goes back.
    await forget.focus();
    await page.keyboard.press("Enter");
    await yes.waitFor({ state: "visible" });
    assert.equal(await forget.isVisible(), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), "memory-forget-no");
    await shot("memory-forget");
    await page.keyboard.press("Enter");
    await forget.waitFor({ state: "visible" });
    assert.equal(await yes.isVisible(), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), "memory-forget");

    // Closing the card drops the question.
    await forget.click();
    await no.waitFor({ state: "visible" });
    await closeSettings();
    await openSettings(2);
    assert.equal(await forget.isVisible(), true);
    assert.equal(await yes.isVisible(), false);
    assert.deepEqual(await named("forget_memory"), []);

    await forget.click();
    await yes.click();
    await waitForStatus("忘れました");
    assert.equal((await named("forget_memory")).length, 1);
    assert.equal(await page.inputValue("#memory-profile"), "");
    assert.equal(await page.textContent("#memory-updated"), "");
    assert.equal(await forget.isVisible(), true);

    // Gone for good: a reload shows nothing remembered.
    await page.reload();
    await waitForBoot();
    await openSettings(1);
    assert.equal(await page.inputValue("#memory-profile"), "");
    assert.equal(await page.textContent("#memory-count"), "0 / 600");
    assert.deepEqual(page.errors, []);
  });

  test("switching learning off reaches the host and is still off after a reload", async () => {
    await openPage({ memoryProfile: PROFILE });
    await openSettings(1);
    const learn = page.getByRole("switch", { name: "会話から覚える" });
    assert.equal(await learn.isChecked(), true);
    await learn.uncheck();
    await page.waitForFunction(() =>
      window.__fakeHost.calls.some((c) => c.cmd === "set_memory_enabled"),
    );
    assert.deepEqual(
      (await named("set_memory_enabled")).map((c) => c.args),
      [{ on: false }],
    );
    assert.equal(await learn.isChecked(), false);

    await page.reload();
    await waitForBoot();
    await openSettings(1);
    assert.equal(await learn.isChecked(), false);
    // The profile itself is still shown and editable while learning is off.
    assert.equal(await page.inputValue("#memory-profile"), PROFILE);
    assert.deepEqual(page.errors, []);
  });

  test("a later save of the whole configuration keeps learning off", async () => {
    await openPage({});
    await openSettings(1);
    await page.getByRole("switch", { name: "会話から覚える" }).uncheck();
    await page.waitForFunction(() =>
      window.__fakeHost.calls.some((c) => c.cmd === "set_memory_enabled"),
    );
    await page.selectOption("#status-select", "gaming");
    await page.waitForFunction(
      () => JSON.parse(window.sessionStorage.getItem("__fakeHostConfig")).status === "gaming",
    );
    assert.equal((await savedConfig()).memory.enabled, false);
    // Before the card has asked the host, the switch shows the configuration's value.
    await page.reload();
    await waitForBoot();
    assert.equal(await page.isChecked("#memory-enabled"), false);
  });
});

describe("proactive small talk in Chromium", () => {
  test("fires on the first tick after enabling, not while the card is open or the user types", async () => {
    await openPage({ reply: "最近どうなのだ？" }, { clock: true });
    await page.click("#settings-btn");
    await page.check("#proactive-enabled");
    // Due at once, but the card is open: nothing is said until it closes.
    await page.clock.fastForward(31_000);
    await page.clock.fastForward(31_000);
    assert.deepEqual(await named("send_text_message"), []);
    await page.keyboard.press("Escape");
    // The keyboard goes back to the gear button; the user's own focus on the composer is typing.
    assert.equal(await page.evaluate(() => document.activeElement?.id), "settings-btn");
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
    await page.waitForFunction(
      () => document.getElementById("mic-btn")?.getAttribute("aria-pressed") === "true",
    );
    assert.equal(await page.getAttribute("#app", "data-state"), "listening");
    await page.waitForTimeout(800);
    await shot("recording");
    await page.click("#mic-btn");
    assert.equal(await page.getAttribute("#mic-btn", "aria-pressed"), "false");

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
    await page.waitForFunction(
      () => document.getElementById("mic-btn")?.getAttribute("aria-pressed") === "true",
    );
    await page.waitForTimeout(500);
    await page.evaluate(() => window.__micStreams[0].getTracks().forEach((t) => t.stop()));

    await page.waitForFunction(
      () => document.getElementById("mic-btn")?.getAttribute("aria-pressed") === "false",
    );
    await page.waitForFunction(() =>
      window.__fakeHost.calls.some((c) => c.cmd === "send_text_message"),
    );
    await waitForState("idle");
    assert.deepEqual(await bubbles(), ["user: 聞こえる？", "assistant: 聞こえるのだ"]);
    assert.equal((await named("transcribe_audio")).length, 1);

    // The next click opens the microphone anew.
    await page.click("#mic-btn");
    await page.waitForFunction(
      () => document.getElementById("mic-btn")?.getAttribute("aria-pressed") === "true",
    );
    assert.equal(await page.evaluate(() => window.__micStreams.length), 2);
    await page.click("#mic-btn");
    assert.deepEqual(page.errors, []);
  });
});

describe("conversation model section in Chromium", () => {
  const SECRET = "sk-page-test-0123456789";
  const UNREACHABLE =
    "サービスに接続できません。アドレスと、サーバーが起動しているかを確認してください。";
  const sectionShot = (name) =>
    page
      .locator("#model-service-section")
      .screenshot({ path: path.join(artifacts, `settings-model-${name}.png`) });
  const openSettings = async () => {
    await page.click("#settings-btn");
    await page.locator("#settings-overlay").waitFor({ state: "visible" });
    await page.waitForFunction(() =>
      window.__fakeHost.calls.some((c) => c.cmd === "get_model_service_status"),
    );
  };

  // The contrast ratio of each element's text (and placeholder) against what lies under it: the
  // backgrounds of the element and its ancestors laid over the white page.
  const contrasts = (ids) =>
    page.evaluate((list) => {
      const rgba = (text) => {
        const [r, g, b, a = 1] = (text.match(/[\d.]+/g) ?? ["0", "0", "0", "0"]).map(Number);
        return [r, g, b, a];
      };
      const over = (top, under) => under.map((v, i) => v * (1 - top[3]) + top[i] * top[3]);
      const luminance = (c) => {
        const [r, g, b] = c.map((v) => {
          const s = v / 255;
          return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
        });
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
      };
      const ratio = (a, b) => {
        const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
        return (hi + 0.05) / (lo + 0.05);
      };
      const result = {};
      for (const selector of list) {
        const el = document.querySelector(selector);
        const chain = [];
        for (let e = el; e; e = e.parentElement) chain.unshift(e);
        let under = [255, 255, 255];
        for (const e of chain)
          under = over(rgba(window.getComputedStyle(e).backgroundColor), under);
        const text = over(rgba(window.getComputedStyle(el).color), under);
        result[selector] = Math.round(ratio(text, under) * 10) / 10;
        if (el.placeholder) {
          const hint = over(rgba(window.getComputedStyle(el, "::placeholder").color), under);
          result[`${selector}::placeholder`] = Math.round(ratio(hint, under) * 10) / 10;
        }
      }
      return result;
    }, ids);

  test("comes first, is legible inside the window, reachable by keyboard, and keeps the key out of the page", async () => {
    await openPage({ modelCheck: "unreachable", modelCheckDelayMs: 400 });
    await openSettings();
    const firstSection = await page.evaluate(
      () => document.querySelector("#settings-overlay .overlay-card section")?.id,
    );
    assert.equal(firstSection, "model-service-section");
    await sectionShot("initial");

    // Labels name the fields.
    for (const [label, id] of [
      ["サービス", "model-preset"],
      ["アドレス（ベースURL）", "model-base-url"],
      ["APIキー", "model-api-key"],
      ["会話モデル名", "model-chat"],
      ["文字起こしモデル名", "model-transcription"],
    ]) {
      assert.equal(await page.getByLabel(label, { exact: true }).getAttribute("id"), id);
    }

    // Readable: every text at least 4.5:1 against its background, placeholders 3:1, and the
    // select's open list is not light on white.
    const ratios = await contrasts([
      "#model-service-title",
      'label[for="model-base-url"]',
      "#model-preset",
      "#model-preset option",
      "#model-base-url",
      "#model-api-key",
      "#model-chat",
      "#model-check",
    ]);
    for (const [what, value] of Object.entries(ratios)) {
      assert.ok(value >= (what.endsWith("::placeholder") ? 3 : 4.5), `${what}: ${value}`);
    }
    // The select is drawn by the page: WebKitGTK draws a native one with the GTK theme's light
    // button under the card's light text, which no colour measured here would show.
    assert.equal(
      await page.$eval("#model-preset", (el) => window.getComputedStyle(el).appearance),
      "none",
    );

    // Inside the 380 pixel window, without sideways scrolling in the section.
    const boxes = await page.$$eval("#model-service-section *", (els) =>
      els
        .filter((el) => el.getClientRects().length > 0)
        .map((el) => {
          const r = el.getBoundingClientRect();
          return { id: el.id || el.tagName, left: r.left, right: r.right };
        }),
    );
    for (const box of boxes) assert.ok(box.left >= 0 && box.right <= 380, JSON.stringify(box));
    assert.equal(
      await page.$eval("#model-service-section", (el) => el.scrollWidth <= el.clientWidth),
      true,
    );

    // The keyboard goes from the close button through the section's controls in order.
    await page.focus("#settings-close");
    const order = [];
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press("Tab");
      order.push(await page.evaluate(() => document.activeElement?.id));
    }
    assert.deepEqual(order, [
      "model-preset",
      "model-base-url",
      "model-api-key",
      "model-chat",
      "model-transcription",
      "model-check",
    ]);

    // A local server: its address, and a blank chat model asked for beside the field.
    await page.selectOption("#model-preset", "ollama");
    assert.equal(await page.inputValue("#model-base-url"), "http://127.0.0.1:11434/v1");
    assert.equal(await page.getAttribute("#model-chat", "placeholder"), "例: qwen2.5:7b");
    assert.equal(
      await page.textContent("#model-chat-error"),
      "会話に使うモデル名を入力してください。",
    );
    // A refused address is shown, and not saved.
    await page.fill("#model-base-url", "127.0.0.1:11434");
    await page.press("#model-base-url", "Enter");
    assert.equal(
      await page.textContent("#model-base-url-error"),
      "http:// か https:// で始まるアドレスを入力してください。",
    );
    assert.equal((await savedConfig()).model_service.base_url, "http://127.0.0.1:11434/v1");
    await sectionShot("errors");
    const errorRatios = await contrasts(["#model-base-url-error", "#model-chat-error"]);
    for (const [what, value] of Object.entries(errorRatios))
      assert.ok(value >= 4.5, `${what}: ${value}`);

    await page.fill("#model-base-url", "http://127.0.0.1:11434/v1");
    await page.press("#model-base-url", "Tab");
    await page.fill("#model-chat", "qwen2.5:7b");
    await page.press("#model-chat", "Enter");
    await page.fill("#model-api-key", SECRET);
    await page.press("#model-api-key", "Enter");
    await page.getByRole("button", { name: "キーを削除" }).waitFor({ state: "visible" });
    assert.equal(await page.inputValue("#model-api-key"), "");
    assert.equal(
      await page.getAttribute("#model-api-key", "placeholder"),
      "保存済み（変更するときだけ入力）",
    );
    assert.deepEqual((await savedConfig()).model_service, {
      preset: "ollama",
      base_url: "http://127.0.0.1:11434/v1",
      chat_model: "qwen2.5:7b",
      transcription_model: "",
    });

    // The check: disabled while it runs, then one sentence in the status line.
    await page.click("#model-check");
    assert.equal(await page.isDisabled("#model-check"), true);
    await page.waitForFunction(
      (t) => document.getElementById("model-check-status")?.textContent === t,
      UNREACHABLE,
    );
    assert.equal(await page.isDisabled("#model-check"), false);
    assert.equal(await page.getByRole("status").filter({ hasText: "サービスに" }).count(), 1);
    await sectionShot("checked");
    const statusRatio = await contrasts(["#model-check-status", "#model-key-message"]);
    for (const [what, value] of Object.entries(statusRatio))
      assert.ok(value >= 4.5, `${what}: ${value}`);

    // The key is nowhere in the page's storage or its saved configuration.
    const stored = await page.evaluate(() => [
      ...Object.values(localStorage),
      ...Object.entries(window.sessionStorage)
        .filter(([key]) => key !== "__fakeHostMemory")
        .map(([, value]) => value),
    ]);
    assert.deepEqual(
      stored.filter((v) => v.includes(SECRET)),
      [],
    );
    assert.equal(await page.evaluate(() => window.__fakeHost.modelKey), SECRET);
    assert.deepEqual(page.errors, []);
  });

  test("a notice's event opens the card at the section; the environment's settings lock the fields", async () => {
    await openPage({ modelStatus: { env_override: true, applies: true } });
    assert.equal(await page.isVisible("#settings-overlay"), false);
    await page.evaluate(() =>
      document.dispatchEvent(
        new window.CustomEvent("pebblet:open-settings", { detail: { section: "model-service" } }),
      ),
    );
    await page.locator("#settings-overlay").waitFor({ state: "visible" });
    await page.waitForFunction(() => document.activeElement?.id === "model-env-note");
    assert.equal(
      await page.textContent("#model-env-note").then((t) => t.trim()),
      "環境変数の設定が使われています（この欄の値は使われません）。",
    );
    for (const id of ["model-preset", "model-base-url", "model-api-key", "model-chat"]) {
      assert.equal(await page.isDisabled(`#${id}`), true, id);
    }
    const noteRatio = await contrasts(["#model-env-note"]);
    assert.ok(noteRatio["#model-env-note"] >= 4.5, JSON.stringify(noteRatio));
    // The section is in view at the top of the card.
    const top = await page.$eval("#model-service-section", (el) => el.getBoundingClientRect().top);
    assert.ok(top >= 0 && top < 200, String(top));
    await shot("model-environment-window");
    await sectionShot("environment");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "model-check");
    assert.deepEqual(page.errors, []);
  });
});
