// The composer and the cards in the real window, as a person meets them: the keyboard starts in
// the composer with its focus ring drawn, a mouse click on the send button while the companion
// speaks stops it (the button reads 停止 then), and the settings card keeps the developer's
// controls in its collapsed 詳細 section. Screenshots of each go to PEBBLET_ARTIFACTS.
//
// Run inside scripts/test-session.sh (private X server, D-Bus session with a keyring, private
// HOME). Environment: PEBBLET_BIN, PEBBLET_GRAB_SCREEN, PEBBLET_ARTIFACTS.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { signIn, syllablesWav } from "./signed-in.mjs";
import { PebbletDriver, artifactsDir, requirePrivateHome, screenshotWindow, sessionEnv, waitFor } from "./webdriver.mjs";

const env = sessionEnv;
requirePrivateHome();
const artifacts = artifactsDir();

// Long enough that a stop shows as the end of the speech well before the sound would end.
const SPEECH_SECONDS = 12;

let services;
let driver;

before(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  services = await signIn(env("PEBBLET_BIN"), {
    reply: "いっぱい話すのだ。まだまだ話すのだ。",
    wav: syllablesWav({ seconds: SPEECH_SECONDS }),
  });
  driver = await PebbletDriver.start({ binary: env("PEBBLET_BIN") });
  await waitFor(
    "the page's boot and account check to end",
    async () =>
      (await driver.execute(
        "return (typeof window.__pebbletBootMs === 'number' && typeof window.__pebbletGateMs === 'number') || undefined;",
      )) ?? undefined,
  );
});

after(async () => {
  await driver?.quit();
  await services?.close();
});

async function screenshot(name) {
  // The compositor shows a change a few frames after the page made it.
  await sleep(1000);
  return screenshotWindow(name);
}

const uiState = () => driver.execute("return document.getElementById('app').dataset.state;");
const sendButton = () =>
  driver.execute(
    "const b = document.getElementById('send-btn'); return { label: b.textContent, disabled: b.disabled };",
  );

/** A click through WebDriver's element click: the pointer pressed and released over the element. */
async function mouseClick(selector) {
  const element = await driver.command("POST", "/element", { using: "css selector", value: selector });
  const [ref] = Object.values(element);
  await driver.command("POST", `/element/${ref}/click`, {});
}

describe("composer and cards in the real window", () => {
  test("the keyboard starts in the composer, with its ring drawn", async () => {
    assert.equal(await driver.execute("return document.activeElement?.id;"), "text-input");
    assert.equal(await uiState(), "idle");
    const outline = await driver.execute(
      "const s = getComputedStyle(document.getElementById('text-input')); return [s.outlineStyle, s.outlineWidth];",
    );
    assert.deepEqual(outline, ["solid", "2px"]);
    await screenshot("composer-window-start.png");
  });

  test("a mouse click on 停止 while the companion speaks stops it", async () => {
    assert.deepEqual(await sendButton(), { label: "送信", disabled: false });
    await driver.execute(
      `const el = document.getElementById('text-input');
       el.value = 'お話しして';
       el.dispatchEvent(new Event('input', { bubbles: true }));`,
    );
    await mouseClick("#send-btn");
    await waitFor("the reply to be voiced", async () => ((await uiState()) === "speaking" ? true : undefined), {
      timeoutMs: 30000,
      intervalMs: 50,
    });
    assert.deepEqual(await sendButton(), { label: "停止", disabled: false });
    await screenshot("composer-window-speaking.png");

    const clickedAt = Date.now();
    await mouseClick("#send-btn");
    await waitFor("the speech to stop", async () => ((await uiState()) === "idle" ? true : undefined), {
      timeoutMs: 5000,
      intervalMs: 50,
    });
    assert.ok(Date.now() - clickedAt < SPEECH_SECONDS * 1000 / 2, "stopped long before the sound's end");
    await waitFor("the button to offer sending again", async () =>
      (await sendButton()).label === "送信" ? true : undefined,
    );
    // One message sent: the stop sent nothing.
    const chats = services.proxy.requests.filter((r) => r.path === "/v1/chat/completions");
    assert.equal(chats.length, 1);
    await screenshot("composer-window-stopped.png");
  });

  test("the settings card: 常に前面 in its head, the developer's controls under 詳細", async () => {
    await mouseClick("#settings-btn");
    await waitFor("the card to open", async () =>
      (await driver.execute("return !document.getElementById('settings-overlay').classList.contains('hidden');"))
        ? true
        : undefined,
    );
    assert.equal(
      await driver.execute(
        "return document.getElementById('settings-overlay').contains(document.activeElement);",
      ),
      true,
    );
    await screenshot("composer-window-settings-top.png");
    await mouseClick("#advanced-settings summary");
    await driver.execute("document.getElementById('advanced-settings').scrollIntoView({ block: 'start' });");
    assert.equal(await driver.execute("return document.getElementById('advanced-settings').open;"), true);
    await screenshot("composer-window-settings-advanced.png");
    await driver.execute(
      "document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));",
    );
    await waitFor("the card to close and the keyboard to come back", async () =>
      (await driver.execute("return document.activeElement?.id;")) === "settings-btn" ? true : undefined,
    );
  });
});
