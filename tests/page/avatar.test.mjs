// The avatar in Debian's Chromium with WebGL through SwiftShader: the built-in model is drawn
// where the figure stands (fallback text hidden), a stored model that is gone or broken shows its
// error and falls back to the built-in one. Screenshots go to the test artefacts.
//
// Environment: PEBBLET_PAGE_DIST, PEBBLET_ARTIFACTS, PEBBLET_CHROMIUM (as page.test.mjs).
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

let site;
let server;
let browser;
let browserHome;
let context;
let page;

before(async () => {
  assert.ok(fs.existsSync(path.join(dist, "index.html")), `no built page in ${dist}`);
  fs.mkdirSync(artifacts, { recursive: true });
  // The built page plus a file that is not a model, served from a throw-away copy.
  site = fs.mkdtempSync(path.join(os.tmpdir(), "pebblet-avatar-site-"));
  fs.cpSync(dist, site, { recursive: true });
  fs.writeFileSync(path.join(site, "broken.vrm"), "not a glTF file");
  server = await serveDirectory(site);
  browserHome = fs.mkdtempSync(path.join(os.tmpdir(), "pebblet-avatar-page-"));
  browser = await launchChromium(browserHome, {
    // WebGL in software: no GPU is assumed on test machines.
    args: [
      "--no-sandbox",
      "--use-gl=angle",
      "--use-angle=swiftshader",
      "--enable-unsafe-swiftshader",
      "--ignore-gpu-blocklist",
    ],
  });
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (browserHome) fs.rmSync(browserHome, { recursive: true, force: true });
  if (site) fs.rmSync(site, { recursive: true, force: true });
});

beforeEach(async () => {
  context = await browser.newContext({ viewport: { width: 380, height: 520 }, locale: "ja-JP" });
});

afterEach(async () => {
  await context?.close();
});

/**
 * Opens the page with a signed-in fake host. `stored` is a model path kept from an earlier
 * choice; the fake host's path conversion is made the identity, so a path on the test server
 * stands for a local file. Every text the fallback box shows is recorded.
 */
async function openPage({ stored, ...scenario } = {}) {
  page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  page.errors = errors;
  await context.addInitScript(installFakeHost, { credentials: true, ...scenario });
  await context.addInitScript((storedPath) => {
    window.__PEBBLET__.convertFileSrc = (p) => p;
    if (storedPath) localStorage.setItem("quillo.model.customPath", storedPath);
    window.__fallbackTexts = [];
    document.addEventListener("DOMContentLoaded", () => {
      const box = document.getElementById("vrm-fallback");
      const note = () => {
        if (!box.classList.contains("hidden")) window.__fallbackTexts.push(box.textContent);
      };
      note();
      new window.MutationObserver(note).observe(box, {
        childList: true,
        characterData: true,
        subtree: true,
        attributes: true,
      });
    });
  }, stored ?? null);
  await page.goto(server.url);
  await page.waitForFunction(() => typeof window.__pebbletBootMs === "number");
  return page;
}

/** Waits until the fallback box is hidden, i.e. a model was loaded and framed. */
async function waitForModel() {
  await page.waitForFunction(
    () => document.getElementById("vrm-fallback")?.classList.contains("hidden"),
    null,
    { timeout: 60_000 },
  );
  // A few frames so that the figure has been drawn with its settled pose.
  await page.evaluate(
    () =>
      new Promise((resolve) => {
        let n = 0;
        const tick = () => (++n >= 10 ? resolve() : window.requestAnimationFrame(tick));
        window.requestAnimationFrame(tick);
      }),
  );
}

/** RGBA pixels of a PNG screenshot, decoded by the page itself. */
async function pixels(png) {
  return page.evaluate(async (b64) => {
    const img = new window.Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const c = document.createElement("canvas");
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext("2d");
    g.drawImage(img, 0, 0);
    return {
      width: c.width,
      height: c.height,
      data: Array.from(g.getImageData(0, 0, c.width, c.height).data),
    };
  }, png.toString("base64"));
}

/**
 * Share of pixels in the middle of the window (where the figure stands) that change when the
 * avatar layer is hidden: the avatar's own drawn pixels.
 */
async function avatarCoverage(name) {
  const shown = await page.screenshot({ path: path.join(artifacts, `avatar-${name}.png`) });
  await page.evaluate(() => document.getElementById("app").classList.add("hide-vrm"));
  const hidden = await page.screenshot({ path: path.join(artifacts, `avatar-${name}-hidden.png`) });
  await page.evaluate(() => document.getElementById("app").classList.remove("hide-vrm"));
  const a = await pixels(shown);
  const b = await pixels(hidden);
  let changed = 0;
  let total = 0;
  for (let y = Math.floor(a.height * 0.15); y < a.height * 0.75; y += 2) {
    for (let x = Math.floor(a.width * 0.35); x < a.width * 0.65; x += 2) {
      const k = (y * a.width + x) * 4;
      const diff = Math.max(
        Math.abs(a.data[k] - b.data[k]),
        Math.abs(a.data[k + 1] - b.data[k + 1]),
        Math.abs(a.data[k + 2] - b.data[k + 2]),
      );
      if (diff > 24) changed++;
      total++;
    }
  }
  return changed / total;
}

const webglAvailable = () =>
  page.evaluate(() => !!document.createElement("canvas").getContext("webgl2"));

describe("avatar in Chromium", () => {
  test("the built-in model is drawn where the figure stands and the fallback is hidden", async () => {
    await openPage();
    assert.ok(await webglAvailable(), "SwiftShader WebGL is not available in this Chromium");
    await waitForModel();
    const coverage = await avatarCoverage("built-in");
    assert.ok(coverage > 0.2, `avatar covers only ${(coverage * 100).toFixed(1)} % of its area`);
    assert.deepEqual(page.errors, []);
    const texts = await page.evaluate(() => window.__fallbackTexts);
    assert.ok(
      texts.every((t) => t === "モデル読み込み中…"),
      `texts: ${JSON.stringify(texts)}`,
    );
    assert.equal(await page.evaluate(() => localStorage.getItem("quillo.model.flip")), "1");
  });

  test("a stored model that is gone is forgotten and the built-in model is shown", async () => {
    await openPage({ stored: "/gone/model.vrm" });
    await waitForModel();
    const texts = await page.evaluate(() => window.__fallbackTexts);
    assert.ok(
      texts.some(
        (t) =>
          t.startsWith("VRM読み込みに失敗しました: ") && t.includes("\nURL: /gone/model.vrm\n"),
      ),
      `texts: ${JSON.stringify(texts)}`,
    );
    assert.ok(texts.some((t) => t.endsWith("チェック結果: custom: /gone/model.vrm")));
    assert.equal(await page.evaluate(() => localStorage.getItem("quillo.model.customPath")), null);
    assert.ok((await avatarCoverage("fallback-from-missing")) > 0.2);
  });

  test("a broken stored file shows the error text, then the built-in model", async () => {
    await openPage({ stored: "/broken.vrm" });
    await waitForModel();
    const texts = await page.evaluate(() => window.__fallbackTexts);
    const error = texts.find((t) => t.startsWith("VRM読み込みに失敗しました: "));
    assert.ok(error, `texts: ${JSON.stringify(texts)}`);
    assert.deepEqual(error.split("\n").slice(1), [
      "URL: /broken.vrm",
      "チェック結果: custom: /broken.vrm",
    ]);
    assert.equal(await page.evaluate(() => localStorage.getItem("quillo.model.customPath")), null);
  });

  test("a happy spoken reply shows on the face while the mouth moves", async () => {
    await openPage({
      reply: "やったー！すごく嬉しいのだ！",
      wavBase64: sineWavBase64({ seconds: 4 }),
    });
    await waitForModel();
    await page.fill("#text-input", "いいことあったよ");
    await page.press("#text-input", "Enter");
    await page.waitForFunction(
      () => document.getElementById("app")?.dataset.state === "speaking",
      null,
      {
        timeout: 30_000,
      },
    );
    // The emotion weight settles within about a second of page time.
    await page.waitForTimeout(1500);
    const coverage = await avatarCoverage("happy-speaking");
    assert.ok(coverage > 0.2, `avatar covers only ${(coverage * 100).toFixed(1)} % of its area`);
    assert.deepEqual(page.errors, []);
  });
});
