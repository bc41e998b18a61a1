// The avatar in the real window (WebKitGTK, software GL): the built-in model is drawn and the
// fallback box hidden; a stored model that is gone falls back to the built-in one; a broken file
// shows its error text first. Screenshots of each case are kept as test artefacts.
//
// Run inside scripts/test-session.sh (private X server, D-Bus session with a keyring, private
// HOME). Environment: PEBBLET_BIN, PEBBLET_GRAB_SCREEN, PEBBLET_ARTIFACTS.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";
import { PebbletDriver, artifactsDir, clientWindows, requirePrivateHome, sessionEnv, waitFor, windowGeometry } from "./webdriver.mjs";

const execFileAsync = promisify(execFile);
const env = sessionEnv;
requirePrivateHome();
const artifacts = artifactsDir();

const STORED_KEY = "quillo.model.customPath";
const VRM_FAILED = "VRM読み込みに失敗しました: ";

let driver;

before(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  driver = await PebbletDriver.start({ binary: env("PEBBLET_BIN") });
  await waitForBoot();
});

after(async () => {
  await driver?.quit();
});

function waitForBoot() {
  return waitFor(
    "the page's boot to end",
    async () =>
      (await driver.execute("return typeof window.__pebbletBootMs === 'number' || undefined;")) ?? undefined,
    { timeoutMs: 60000 },
  );
}

/** Waits until the fallback box is hidden (a model is loaded and framed) and a few frames drawn. */
async function waitForModel() {
  await waitFor(
    "the model to load (the fallback box hidden)",
    async () =>
      (await driver.execute(
        "return document.getElementById('vrm-fallback')?.classList.contains('hidden') || undefined;",
      )) ?? undefined,
    { timeoutMs: 60000, intervalMs: 100 },
  );
  await driver.executeAsync(
    `const done = arguments[0];
     let n = 0;
     const tick = () => (++n >= 10 ? done(true) : requestAnimationFrame(tick));
     requestAnimationFrame(tick);`,
  );
}

const fallbackText = () =>
  driver.execute(
    `const box = document.getElementById('vrm-fallback');
     return box ? { hidden: box.classList.contains('hidden'), text: box.textContent } : null;`,
  );

/**
 * Stores `storedPath` as the user's model and reloads the page. The error text of a failed load
 * shows only until the built-in model replaces it, so the box is polled as often as the driver
 * allows from the reload on; returns every distinct text it showed.
 */
async function reloadWithStoredModel(storedPath) {
  await driver.execute("localStorage.setItem(arguments[0], arguments[1]);", [STORED_KEY, storedPath]);
  await driver.execute("setTimeout(() => location.reload(), 0);");
  const texts = [];
  const deadline = Date.now() + 60000;
  let booted = false;
  while (Date.now() < deadline) {
    try {
      const state = await driver.execute(
        `const box = document.getElementById('vrm-fallback');
         return { booted: typeof window.__pebbletBootMs === 'number', href: location.href,
                  hidden: box ? box.classList.contains('hidden') : true, text: box ? box.textContent : '',
                  stored: localStorage.getItem(arguments[0]) };`,
        [STORED_KEY],
      );
      if (!state.hidden && !texts.includes(state.text)) texts.push(state.text);
      // The old page stays for a moment after the reload was asked for; its values still
      // name the stored path, so wait for the new page to have acted on it.
      if (state.stored === null) booted = true;
      if (booted && state.booted && state.hidden) break;
    } catch {
      // Between documents the driver may refuse a script; keep polling.
    }
  }
  await waitForBoot();
  await waitForModel();
  return texts;
}

/** Colours at `points` (window-relative) on the screen, with a screenshot into `png`. */
async function grab(png, points) {
  const [id] = await clientWindows();
  const g = await windowGeometry(id);
  const args = [path.join(artifacts, png)];
  for (const [x, y] of points) args.push(String(g.x + x), String(g.y + y));
  const { stdout } = await execFileAsync(env("PEBBLET_GRAB_SCREEN"), args, { maxBuffer: 1 << 24 });
  return stdout.trim().split("\n").map((line) => line.split(" ")[2]);
}

/**
 * Share of sampled screen pixels in the middle of the window (where the figure stands) that
 * change when the avatar layer is hidden: the avatar's own drawn pixels.
 */
async function avatarCoverage(name) {
  const [id] = await clientWindows();
  const g = await windowGeometry(id);
  const points = [];
  for (let y = Math.floor(g.height * 0.15); y < g.height * 0.75; y += 6) {
    for (let x = Math.floor(g.width * 0.35); x < g.width * 0.65; x += 6) points.push([x, y]);
  }
  // A fresh start shows the account overlay over everything; set it aside for the picture.
  await driver.execute("document.getElementById('auth-overlay')?.classList.add('hidden');");
  await driver.executeAsync("requestAnimationFrame(() => requestAnimationFrame(() => arguments[0]()));");
  const shown = await grab(`avatar-window-${name}.png`, points);
  await driver.execute("document.getElementById('app').classList.add('hide-vrm');");
  await driver.executeAsync("requestAnimationFrame(() => requestAnimationFrame(() => arguments[0]()));");
  const hidden = await grab(`avatar-window-${name}-hidden.png`, points);
  await driver.execute("document.getElementById('app').classList.remove('hide-vrm');");
  const changed = shown.filter((colour, i) => colour !== hidden[i]).length;
  return changed / points.length;
}

describe("avatar in the real window", () => {
  test("the built-in model is drawn and the fallback box hidden", async () => {
    await waitForModel();
    assert.deepEqual(await fallbackText().then((s) => s.hidden), true);
    const coverage = await avatarCoverage("built-in");
    assert.ok(coverage > 0.2, `only ${(coverage * 100).toFixed(1)}% of the middle shows the avatar`);
  });

  test("a stored model that is gone falls back to the built-in one", async () => {
    const gone = path.join(env("HOME"), "models", "gone.vrm");
    const address = await driver.execute("return window.__PEBBLET__.convertFileSrc(arguments[0]);", [gone]);
    const texts = await reloadWithStoredModel(gone);
    assert.equal(await driver.execute("return localStorage.getItem(arguments[0]);", [STORED_KEY]), null);
    const error = texts.find((t) => t.startsWith(VRM_FAILED));
    assert.ok(error, `the box never showed the load error; it showed ${JSON.stringify(texts)}`);
    assert.ok(error.includes(`\nURL: ${address}\n`), error);
    assert.ok(error.endsWith(`チェック結果: custom: ${gone}`), error);
    const coverage = await avatarCoverage("from-missing");
    assert.ok(coverage > 0.2, `only ${(coverage * 100).toFixed(1)}% of the middle shows the avatar`);
  });

  test("a broken file shows the error text, then the built-in model", async () => {
    const broken = path.join(env("HOME"), "broken.vrm");
    fs.writeFileSync(broken, "this is not a glTF file\n");
    const address = await driver.execute("return window.__PEBBLET__.convertFileSrc(arguments[0]);", [broken]);
    const texts = await reloadWithStoredModel(broken);
    const error = texts.find((t) => t.startsWith(VRM_FAILED));
    assert.ok(error, `the box never showed the load error; it showed ${JSON.stringify(texts)}`);
    assert.deepEqual(error.split("\n").slice(1), [`URL: ${address}`, `チェック結果: custom: ${broken}`]);
    assert.equal(await driver.execute("return localStorage.getItem(arguments[0]);", [STORED_KEY]), null);
    assert.equal((await fallbackText()).hidden, true);
  });
});
