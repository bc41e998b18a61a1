// What a person reads in the real window: a reply is drawn above the built-in avatar (VRM 0 and
// VRM 1) the moment it appears, while a press on an empty part of the log still reaches the
// avatar (which drags the window); and every select, button and input of the settings and account
// cards shows text with a contrast of at least 4.5:1, measured on the drawn pixels.
//
// Run inside scripts/test-session.sh. Environment: PEBBLET_BIN, PEBBLET_GRAB_SCREEN,
// PEBBLET_PAINT_ROOT, PEBBLET_ARTIFACTS.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";
import { sendTurn } from "./chat-log.mjs";
import { decodePng, drawnTextContrast } from "./contrast.mjs";
import { signIn } from "./signed-in.mjs";
import { PebbletDriver, clientWindows, screenshotWindow, waitFor, windowGeometry } from "./webdriver.mjs";

const execFileAsync = promisify(execFile);
const env = (name) => {
  const value = process.env[name];
  if (!value)
    throw new Error(`${name} is not set (run this test through ctest or scripts/test-session.sh)`);
  return value;
};
assert.ok(env("HOME").startsWith(env("PEBBLET_TEST_ROOT")), "HOME must be the private test home");
const artifacts = process.env.PEBBLET_ARTIFACTS ?? path.join(os.tmpdir(), "pebblet-test-artifacts");

/** WCAG's minimum for normal text. */
const MIN_CONTRAST = 4.5;
const DESKTOP = "#f2f2f2";
/** Long enough to wrap over several lines across the avatar. */
const REPLY =
  "こんにちは、なのだ！今日はいい天気なのだ。ずんだ餅を食べながら、のんびりお話しするのだ。";

let driver;
let services;

before(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  // A light desktop: light text on a translucent dark box reads worst over it.
  await execFileAsync(env("PEBBLET_PAINT_ROOT"), [DESKTOP]);
  services = await signIn(env("PEBBLET_BIN"), { reply: REPLY });
  driver = await PebbletDriver.start({ binary: env("PEBBLET_BIN") });
  await waitFor(
    "the page's boot to end",
    async () =>
      (await driver.execute("return typeof window.__pebbletBootMs === 'number' || undefined;")) ??
      undefined,
    { timeoutMs: 60000 },
  );
});

after(async () => {
  await driver?.quit();
  await services?.close();
});

async function screenshot(name) {
  return screenshotWindow(name);
}

/** Waits for a loaded model (the fallback box hidden) and a few drawn frames. */
async function waitForModel() {
  await waitFor(
    "the model to load",
    async () =>
      (await driver.execute(
        "return document.getElementById('vrm-fallback').classList.contains('hidden') || undefined;",
      )) ?? undefined,
    { timeoutMs: 60000 },
  );
  await driver.executeAsync(
    `const done = arguments[0];
     let n = 0;
     const tick = () => (++n >= 10 ? done(true) : requestAnimationFrame(tick));
     requestAnimationFrame(tick);`,
  );
}

/**
 * Shows built-in model `file`: the start loads "/model.vrm" (VRM 0); another is loaded through the
 * avatar controller, which the frame statistics hook hands out.
 */
async function showBuiltInModel(file) {
  await waitForModel();
  if (file === "/model.vrm") return;
  await driver.execute("window.__pebbletMeasureFrames = true;");
  await waitFor(
    "the avatar controller",
    async () =>
      (await driver.execute("return !!window.__pebbletFrameStats?.avatar || undefined;")) ??
      undefined,
  );
  const failed = await driver.executeAsync(
    `const [file, done] = arguments;
     const avatar = window.__pebbletFrameStats.avatar;
     // A VRM 1 model looks along +Z, VRM 0 along -Z: unturned, this one faces the user.
     avatar.loadModel(file).then(() => { avatar.setModelFlip(false); done(null); }, (e) => done(String(e)));`,
    [file],
  );
  assert.equal(failed, null);
  await waitForModel();
}

/**
 * The contrast of the text drawn for what `css` selects, read from the screen as the compositor
 * shows it (WebKitWebDriver's element screenshots come out black under software GL here).
 */
async function contrastOf(css, name) {
  const r = await driver.execute(
    `const el = document.querySelector(arguments[0]);
     el.scrollIntoView({ block: 'center' });
     const r = el.getBoundingClientRect();
     return { x: r.left, y: r.top, width: r.width, height: r.height, scale: devicePixelRatio };`,
    [css],
  );
  // A couple of frames for the page and the compositor after scrolling.
  await driver.executeAsync(
    "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));",
  );
  await sleep(300);
  const [id] = await clientWindows();
  const g = await windowGeometry(id);
  const png = path.join(artifacts, name);
  await execFileAsync(env("PEBBLET_GRAB_SCREEN"), [png]);
  const rect = {
    x: g.x + r.x * r.scale,
    y: g.y + r.y * r.scale,
    width: r.width * r.scale,
    height: r.height * r.scale,
  };
  return drawnTextContrast(decodePng(fs.readFileSync(png)), rect);
}

describe("replies over the avatar", () => {
  for (const [label, file] of [
    ["VRM 0", "/model.vrm"],
    ["VRM 1", "/ai.vrm"],
  ]) {
    test(`with the built-in ${label} model shown, the newest reply is drawn above it`, async () => {
      await showBuiltInModel(file);
      const added = await sendTurn(driver, `${label} のテスト`);
      assert.deepEqual(
        added.map((e) => [e.role, e.text]),
        [
          ["user", `${label} のテスト`],
          ["assistant", REPLY],
        ],
      );
      const seen = await driver.execute(
        `const app = document.getElementById('app');
         const log = document.getElementById('chat-log');
         const bubbles = log.querySelectorAll('.msg');
         const newest = bubbles[bubbles.length - 1];
         const r = newest.getBoundingClientRect();
         const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
         // A point of the log above its entries: nothing of the log is there to press.
         const l = log.getBoundingClientRect();
         const first = bubbles[0].getBoundingClientRect();
         const emptyY = Math.max(l.top + 40, 40);
         const empty = first.top > emptyY + 10 ? document.elementFromPoint(l.left + l.width / 2, emptyY) : null;
         const controls = [...document.querySelectorAll('.status-line button')].map((b) => b.getBoundingClientRect());
         return {
           modelShown: !app.classList.contains('hide-vrm'),
           newestOnTop: !!hit && newest.contains(hit),
           hit: hit ? hit.id || hit.className : null,
           emptyHit: empty ? empty.id || empty.className : 'no empty part',
           clearOfButtons: controls.every((c) => r.bottom <= c.top || r.right <= c.left),
         };`,
      );
      await screenshot(`readable-window-${file.slice(1, -4)}.png`);
      assert.deepEqual(seen, {
        modelShown: true,
        newestOnTop: true,
        hit: seen.hit,
        emptyHit: "vrm-canvas",
        clearOfButtons: true,
      });
      const { ratio, box, text } = await contrastOf(
        "#chat-log .msg:last-child",
        `readable-window-bubble-${file.slice(1, -4)}.png`,
      );
      assert.ok(ratio >= MIN_CONTRAST, `the reply reads ${text} on ${box}: ${ratio.toFixed(2)}:1`);
    });
  }
});

describe("the cards' controls", () => {
  /** Opens the card of `overlay` with `button`, runs `check`, closes the card again. */
  async function withCard(overlay, button, close, check) {
    await driver.execute(`document.getElementById(arguments[0]).click();`, [button]);
    await waitFor(
      `${overlay} to open`,
      async () =>
        (await driver.execute(
          "return !document.getElementById(arguments[0]).classList.contains('hidden') || undefined;",
          [overlay],
        )) ?? undefined,
    );
    try {
      await check();
    } finally {
      await driver.execute(`document.getElementById(arguments[0]).click();`, [close]);
    }
  }

  /**
   * Marks every shown, enabled select, button and text field of the card and fills empty text
   * fields with a sample (without input events: nothing is saved), so that each shows text.
   */
  const markControls = (overlay) =>
    driver.execute(
      `const card = document.getElementById(arguments[0]);
       const controls = [...card.querySelectorAll('select, button, input, textarea')].filter(
         (el) => !['checkbox', 'radio', 'range'].includes(el.type) && !el.disabled &&
                 el.getClientRects().length > 0);
       return controls.map((el, i) => {
         el.dataset.probe = String(i);
         if ((el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) && el.value === '') {
           el.dataset.probeFilled = '1';
           el.value = el.type === 'number' ? '120' : 'あいう abc';
         }
         return el.id || el.textContent.trim().slice(0, 12) || el.tagName;
       });`,
      [overlay],
    );

  const unmarkControls = () =>
    driver.execute(
      `for (const el of document.querySelectorAll('[data-probe]')) {
         if (el.dataset.probeFilled) el.value = '';
         delete el.dataset.probe;
         delete el.dataset.probeFilled;
       }`,
    );

  for (const [card, overlay, open, close] of [
    ["settings", "settings-overlay", "settings-btn", "settings-close"],
    ["account", "auth-overlay", "account-btn", "auth-close"],
  ]) {
    test(`each select, button and input of the ${card} card shows readable text`, async () => {
      await withCard(overlay, open, close, async () => {
        const names = await markControls(overlay);
        assert.ok(names.length > 3, `only ${names.join(", ")} found`);
        const poor = [];
        try {
          for (const [i, name] of names.entries()) {
            const { ratio, box, text } = await contrastOf(
              `[data-probe="${i}"]`,
              `readable-window-${card}-${i}.png`,
            );
            if (ratio < MIN_CONTRAST) poor.push(`${name}: ${text} on ${box} ${ratio.toFixed(2)}:1`);
          }
        } finally {
          await unmarkControls();
        }
        assert.deepEqual(poor, []);
      });
    });
  }

  test("the measure finds light text on a light box unreadable", async () => {
    await withCard("settings-overlay", "settings-btn", "settings-close", async () => {
      await driver.execute(
        `const b = document.createElement('button');
         b.id = 'probe-unreadable';
         b.textContent = 'キャラクター性格';
         b.style.cssText = 'background:#ffffff;color:#eef0f4;border:1px solid #999;padding:10px 12px';
         document.querySelector('#settings-overlay .overlay-card').prepend(b);`,
      );
      try {
        const { ratio } = await contrastOf("#probe-unreadable", "readable-window-probe.png");
        assert.ok(ratio < 1.5, `measured ${ratio}`);
      } finally {
        await driver.execute("document.getElementById('probe-unreadable').remove();");
      }
    });
  });
});
