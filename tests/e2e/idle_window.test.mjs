// The avatar's drawing in the real window (WebKitGTK, software GL): nothing is drawn while the
// avatar is switched off or the window is minimised, drawing comes back when that ends, and a
// spoken reply still moves the mouth. Frames are counted through the page's opt-in frame hook
// (window.__pebbletFrameStats.frames counts frames actually drawn).
//
// Run inside scripts/test-session.sh (private X server, D-Bus session with a keyring, private
// HOME). Environment: PEBBLET_BIN, PEBBLET_WINDOW_STATE.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { sendAndAwaitVoice, signIn, syllablesWav } from "./signed-in.mjs";
import { PebbletDriver, clientWindows, iconState, setIconified, waitFor } from "./webdriver.mjs";

const env = (name) => {
  const value = process.env[name];
  if (!value)
    throw new Error(`${name} is not set (run this test through ctest or scripts/test-session.sh)`);
  return value;
};
assert.ok(env("HOME").startsWith(env("PEBBLET_TEST_ROOT")), "HOME must be the private test home");
env("PEBBLET_WINDOW_STATE");

// Long enough to tell "stopped" from "drawing slowly" at any idle rate the page may pick.
const QUIET_MS = 3000;
// A change of state may let one frame already asked for through.
const GRACE_MS = 500;

let services;
let driver;

before(async () => {
  services = await signIn(env("PEBBLET_BIN"), { wav: syllablesWav({ seconds: 4 }) });
  driver = await PebbletDriver.start({ binary: env("PEBBLET_BIN") });
  await waitFor(
    "the built-in model (boot ended, fallback box hidden)",
    async () =>
      (await driver.execute(
        "return (typeof window.__pebbletBootMs === 'number' && document.getElementById('vrm-fallback')?.classList.contains('hidden')) || undefined;",
      )) ?? undefined,
    { timeoutMs: 60000 },
  );
  assert.equal(
    await driver.execute(
      "return document.getElementById('auth-overlay').classList.contains('hidden');",
    ),
    true,
    "the signed-in start still shows the account overlay over the avatar",
  );
  await driver.execute("window.__pebbletMeasureFrames = true;");
  await waitFor("the first measured frame", async () => (await frames()) ?? undefined, {
    timeoutMs: 10000,
  });
});

after(async () => {
  await driver?.quit();
  await services?.close();
});

/** Frames drawn so far (null before the hook's record exists). */
const frames = () => driver.execute("return window.__pebbletFrameStats?.frames ?? null;");

/** Frames drawn over `ms`. */
async function framesOver(ms) {
  const start = await frames();
  await sleep(ms);
  return (await frames()) - start;
}

/** Waits until frames are drawn again (at least two, so not one left over). */
async function drawingResumes(what) {
  const start = await frames();
  await waitFor(what, async () => ((await frames()) >= start + 2 ? true : undefined), {
    timeoutMs: 5000,
  });
}

describe("avatar drawing in the real window", () => {
  test("without a GPU render node the shell tells the page to draw cheaply, and it does", async () => {
    let gpu = false;
    try {
      gpu = fs.readdirSync("/dev/dri").some((name) => name.startsWith("renderD"));
    } catch {
      // No /dev/dri at all: Mesa draws on the CPU.
    }
    const software = !gpu;
    const seen = await driver.execute(`
      const gl = document.getElementById("vrm-canvas").getContext("webgl2") ??
        document.getElementById("vrm-canvas").getContext("webgl");
      return [window.__PEBBLET__.render.software, gl?.getContextAttributes().antialias];`);
    assert.deepEqual(seen, [software, !software]);
  });

  test("while the avatar is switched off nothing is drawn; switched on, it is drawn again", async () => {
    assert.ok((await framesOver(1000)) > 0, "the shown avatar draws no frames at rest");
    await driver.execute("document.getElementById('model-toggle-btn').click();");
    assert.equal(
      await driver.execute("return document.getElementById('app').classList.contains('hide-vrm');"),
      true,
    );
    await sleep(GRACE_MS);
    try {
      assert.equal(
        await framesOver(QUIET_MS),
        0,
        "frames were drawn while the avatar was switched off",
      );
    } finally {
      await driver.execute("document.getElementById('model-toggle-btn').click();");
    }
    assert.equal(
      await driver.execute("return document.getElementById('app').classList.contains('hide-vrm');"),
      false,
    );
    await drawingResumes("frames after the avatar is switched on again");
  });

  test("while the window is minimised nothing is drawn; restored, it is drawn again", async () => {
    const [id] = await clientWindows();
    await setIconified(id, true);
    try {
      await waitFor(
        "the window to be iconified",
        async () => ((await iconState(id)).iconic ? true : undefined),
        {
          timeoutMs: 10000,
        },
      );
      assert.equal(await driver.execute("return document.visibilityState;"), "hidden");
      await sleep(GRACE_MS);
      assert.equal(
        await framesOver(QUIET_MS),
        0,
        "frames were drawn while the window was minimised",
      );
    } finally {
      await setIconified(id, false);
    }
    await waitFor(
      "the window to be restored",
      async () => ((await iconState(id)).iconic ? undefined : true),
      {
        timeoutMs: 10000,
      },
    );
    await drawingResumes("frames after the window is restored");
  });

  test("a spoken reply moves the mouth in the drawn frames", async () => {
    const input = "こんにちは";
    await sendAndAwaitVoice(driver, input);
    // The mouth's drawn opening (smoothed each drawn frame) sampled in the page while the reply
    // plays: the audio's syllables must open and close it.
    const sampled = await driver.executeAsync(
      `const done = arguments[0];
       const s = window.__pebbletFrameStats;
       const level = () => s.avatar.motion?.mouthLevel;
       if (typeof level() !== 'number') return done({ error: 'the avatar view exposes no motion.mouthLevel' });
       const levels = [];
       const startFrames = s.frames;
       const timer = setInterval(() => {
         levels.push(level());
         if (levels.length >= 60 || document.getElementById('app').dataset.state !== 'speaking') {
           clearInterval(timer);
           done({ levels, frames: s.frames - startFrames });
         }
       }, 40);`,
    );
    assert.equal(sampled.error, undefined, sampled.error);
    const max = Math.max(...sampled.levels);
    const min = Math.min(...sampled.levels);
    assert.ok(sampled.frames > 0, "no frames were drawn while the reply played");
    assert.ok(
      max > 0.2,
      `the mouth hardly opened during the reply (largest opening ${max.toFixed(3)})`,
    );
    assert.ok(
      max - min > 0.15,
      `the mouth did not move with the syllables (${min.toFixed(3)}..${max.toFixed(3)})`,
    );
    assert.ok(
      services.voicevox.requests.some((r) => r.path === "/synthesis"),
      "no synthesis request reached the engine",
    );
    await waitFor(
      "the reply to end",
      async () =>
        (await driver.execute("return document.getElementById('app').dataset.state;")) === "idle"
          ? true
          : undefined,
      { timeoutMs: 30000 },
    );
  });
});
