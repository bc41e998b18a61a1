// The window under a real mouse (XTest) in X11 with a compositor: press-and-drag on the avatar
// moves the window; a press on a transparent pixel falls through to the window below Pebblet;
// a press on a control stays with Pebblet. Screenshots of each step are kept as artefacts.
//
// Run inside scripts/test-session.sh (private X server with compositor and window manager,
// private HOME). Environment: PEBBLET_BIN, PEBBLET_GRAB_SCREEN, PEBBLET_POINTER, PEBBLET_ARTIFACTS.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";
import { PebbletDriver, artifactsDir, clientWindows, requirePrivateHome, sessionEnv, waitFor, windowGeometry } from "./webdriver.mjs";

const execFileAsync = promisify(execFile);
const env = sessionEnv;
requirePrivateHome();
const artifacts = artifactsDir();
// The window below Pebblet paints this (pointer.c): neither black nor white, so it shows through.
const BELOW_COLOUR = "#2060a0";

let driver;
let windowId;
let below; // the window below: its process and the presses it has reported
const pressesBelow = [];
let belowReady = false;

const pointer = (...args) => execFileAsync(env("PEBBLET_POINTER"), args.map(String));

function sameColour(a, b, tolerance = 3) {
  const channels = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  return channels(a).every((value, i) => Math.abs(value - channels(b)[i]) <= tolerance);
}

/** Screen colours at window-relative points, with a screenshot into `png`. */
async function grab(png, points) {
  const g = await windowGeometry(windowId);
  const args = [path.join(artifacts, png)];
  for (const [x, y] of points) args.push(String(g.x + x), String(g.y + y));
  const { stdout } = await execFileAsync(env("PEBBLET_GRAB_SCREEN"), args, { maxBuffer: 1 << 24 });
  return stdout.trim().split("\n").map((line) => line.split(" ")[2]);
}

const frames = (n = 3) =>
  driver.executeAsync(
    `const done = arguments[0]; let k = 0;
     const tick = () => (++k >= ${n} ? done(true) : requestAnimationFrame(tick));
     requestAnimationFrame(tick);`,
  );

before(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  // The window below covers the whole screen, under every other window.
  below = spawn(env("PEBBLET_POINTER"), ["catch", "0", "0", "1280", "800"], { stdio: ["ignore", "pipe", "inherit"] });
  let output = "";
  below.stdout.on("data", (chunk) => {
    output += chunk.toString();
    const lines = output.split("\n");
    output = lines.pop();
    for (const line of lines) {
      const m = /^press (-?\d+) (-?\d+)$/.exec(line);
      if (m) pressesBelow.push([Number(m[1]), Number(m[2])]);
      if (line.startsWith("ready")) belowReady = true;
    }
  });
  await waitFor("the window below", async () => belowReady || undefined, { timeoutMs: 10000 });
  driver = await PebbletDriver.start({ binary: env("PEBBLET_BIN") });
  await waitFor("the page's boot", async () =>
    (await driver.execute("return typeof window.__pebbletBootMs === 'number';")) || undefined,
  );
  [windowId] = await waitFor("the window to be managed", async () => {
    const ids = await clientWindows();
    return ids.length > 0 ? ids : undefined;
  });
  // A fresh start opens the account card over the whole window; these tests need it closed.
  await driver.execute("document.getElementById('auth-close')?.click();");
  await waitFor(
    "the model to load",
    async () =>
      (await driver.execute("return document.getElementById('vrm-fallback')?.classList.contains('hidden') || undefined;")) ??
      undefined,
    { timeoutMs: 60000 },
  );
  // The page sends its input region on the next frame after a change: wait until the host has
  // taken one with the avatar in it (the card closed), and give the X server a moment.
  await waitFor("the input region", async () =>
    (await driver.execute("return Array.isArray(window.__pebbletInputRegion) || undefined;")) ?? undefined,
  { timeoutMs: 10000 });
  await frames(5);
  await sleep(300);
});

after(async () => {
  await driver?.quit();
  below?.kill("SIGTERM");
});

/**
 * A window point (x, y) on the avatar's drawn pixels: down the middle of the window, the first
 * point whose page element is the avatar's canvas and whose screen colour is not the window's
 * below (the avatar covers it there).
 */
async function pointOnAvatar() {
  const candidates = [];
  for (let y = 120; y <= 360; y += 20) for (const x of [190, 170, 210]) candidates.push([x, y]);
  const onCanvas = await driver.execute(
    `return arguments[0].filter(([x, y]) => document.elementFromPoint(x, y)?.id === "vrm-canvas");`,
    [candidates],
  );
  const colours = await grab("shape-window-avatar.png", onCanvas);
  const found = onCanvas.find((_, i) => !sameColour(colours[i], BELOW_COLOUR));
  assert.ok(found, `no point of the avatar found among ${JSON.stringify(onCanvas)}; see shape-window-avatar.png`);
  return found;
}

describe("the window under the mouse", () => {
  test("press-and-drag on the avatar moves the window", async () => {
    const [x, y] = await pointOnAvatar();
    const start = await windowGeometry(windowId);
    const from = [start.x + x, start.y + y];
    const by = [160, 90];
    await pointer("drag", from[0], from[1], from[0] + by[0], from[1] + by[1]);
    const end = await waitFor(
      "the window to move",
      async () => {
        const g = await windowGeometry(windowId);
        return g.x !== start.x || g.y !== start.y ? g : undefined;
      },
      { timeoutMs: 5000 },
    ).catch(() => undefined);
    await grab("shape-window-dragged.png", []);
    assert.ok(end, `the window stayed at ${start.x},${start.y} after a drag from the avatar at (${x}, ${y})`);
    assert.ok(Math.abs(end.x - start.x - by[0]) <= 4 && Math.abs(end.y - start.y - by[1]) <= 4,
      `moved by ${end.x - start.x},${end.y - start.y}; the pointer moved by ${by}`);
    assert.equal(pressesBelow.length, 0, "the press on the avatar reached the window below");
  });

  test("a press on a transparent pixel reaches the window below; one on a control stays", async () => {
    await driver.execute(
      `window.__presses = [];
       document.addEventListener("pointerdown", (e) => window.__presses.push(e.target.id || e.target.className), true);`,
    );
    // The built-in model at its close framing reaches past the window's edges, so its box on the
    // screen covers the whole window: the presses go to the window's transparent pixels with the
    // model hidden (its button), as a person hides it to reach what lies below.
    await driver.execute("document.getElementById('model-toggle-btn').click();");
    await waitFor("the region without the avatar", async () =>
      (await driver.execute(
        "const r = window.__pebbletInputRegion; return Array.isArray(r) && !r.some((b) => b.width >= 380 && b.height >= 520) || undefined;",
      )) ?? undefined,
    { timeoutMs: 10000 });
    await frames(5);
    await sleep(300);
    const g = await windowGeometry(windowId);
    // Transparent corners: no bubble, button or avatar there (checked on the screen too).
    const clear = [[12, 40], [368, 40], [12, 300]];
    const colours = await grab("shape-window-before-presses.png", clear);
    clear.forEach(([x, y], i) =>
      assert.ok(sameColour(colours[i], BELOW_COLOUR), `(${x}, ${y}) is drawn (${colours[i]}), not transparent`),
    );
    for (const [x, y] of clear) {
      const before = pressesBelow.length;
      await pointer("click", g.x + x, g.y + y);
      await waitFor("the press to reach the window below", async () =>
        pressesBelow.length > before ? true : undefined,
      { timeoutMs: 3000 }).catch(() => undefined);
      const region = await driver.execute("return window.__pebbletInputRegion;");
      assert.deepEqual(
        pressesBelow.at(-1),
        [g.x + x, g.y + y],
        `the press at (${x}, ${y}) did not reach the window below; input region ${JSON.stringify(region)}`,
      );
    }
    // No press reached the page either.
    assert.deepEqual(await driver.execute("return window.__presses;"), []);

    // The composer's text field: Pebblet takes the press (the first one in the window since the
    // drag above), and the field gets the focus it had lost.
    const rect = await driver.execute(
      `const r = document.getElementById("text-input").getBoundingClientRect();
       return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];`,
    );
    const belowBefore = pressesBelow.length;
    await driver.execute("document.activeElement?.blur();");
    await pointer("click", g.x + rect[0], g.y + rect[1]);
    await waitFor("the press to reach the composer", async () =>
      (await driver.execute("return document.activeElement?.id;")) === "text-input" || undefined,
    { timeoutMs: 3000 });
    await sleep(200);
    assert.equal(pressesBelow.length, belowBefore, "the press on the composer went to the window below");
    assert.deepEqual(await driver.execute("return window.__presses;"), ["text-input"]);
    await driver.execute("document.getElementById('model-toggle-btn').click();");
  });

  test("an open card takes presses everywhere in the window", async () => {
    await driver.execute("document.getElementById('settings-btn').click();");
    await frames(5);
    await sleep(300);
    const g = await windowGeometry(windowId);
    const before = pressesBelow.length;
    await pointer("click", g.x + 12, g.y + 12);
    await sleep(500);
    await grab("shape-window-card.png", []);
    assert.equal(pressesBelow.length, before, "a press on the open card's backdrop went to the window below");
    await driver.execute("document.getElementById('settings-close')?.click();");
  });
});
