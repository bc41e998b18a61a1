// The conversation shown again after a restart: a turn in one run of the real app (stand-in proxy
// and voice engine), then a new run on the same account and files, whose chat log opens with
// that turn, set apart from the new conversation. The second start's window is kept as a
// screenshot.
//
// Run inside scripts/test-session.sh (private X server, D-Bus session with a keyring, private
// HOME). Environment: PEBBLET_BIN, PEBBLET_GRAB_SCREEN, PEBBLET_ARTIFACTS.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";
import { sendTurn } from "./chat-log.mjs";
import { signIn, syllablesWav } from "./signed-in.mjs";
import { PebbletDriver, artifactsDir, clientWindows, requirePrivateHome, sessionEnv, waitFor, windowGeometry } from "./webdriver.mjs";

const execFileAsync = promisify(execFile);
const env = sessionEnv;
requirePrivateHome();
const artifacts = artifactsDir();

const REPLY = "昨日の話、覚えてるのだ！";
let services;
let driver;

async function startApp() {
  driver = await PebbletDriver.start({ binary: env("PEBBLET_BIN") });
  await waitFor("the page's boot", async () =>
    (await driver.execute("return typeof window.__pebbletBootMs === 'number';")) || undefined,
  );
}

/** The log's entries as a person reads them: kind (a bubble's speaker, or "divider") and text. */
const logEntries = () =>
  driver.execute(
    `return [...document.getElementById('chat-log').children].map((el) => ({
       kind: el.classList.contains('history-divider') ? 'divider'
           : el.classList.contains('user') ? 'user'
           : el.classList.contains('assistant') ? 'assistant' : el.className,
       earlier: el.classList.contains('earlier'),
       text: el.textContent,
     }));`,
  );

before(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  services = await signIn(env("PEBBLET_BIN"), { reply: REPLY, wav: syllablesWav({ seconds: 0.5 }) });
});

after(async () => {
  await driver?.quit();
  await services?.close();
});

describe("history after a restart", () => {
  test("the last run's turn opens the log, above the divider of the new conversation", async () => {
    await startApp();
    await sendTurn(driver, "昨日の話をしよう");
    await driver.quit();
    driver = undefined;

    await startApp();
    const entries = await waitFor("the stored conversation in the log", async () => {
      const now = await logEntries();
      return now.some((e) => e.kind === "divider") ? now : undefined;
    });
    assert.deepEqual(entries, [
      { kind: "user", earlier: true, text: "昨日の話をしよう" },
      { kind: "assistant", earlier: true, text: REPLY },
      { kind: "divider", earlier: false, text: "ここから新しい会話" },
    ]);

    // A new turn follows below the divider.
    const added = await sendTurn(driver, "今日はどう？");
    assert.deepEqual(added.map((e) => e.role), ["user", "assistant"]);
    const after = await logEntries();
    assert.deepEqual(after.slice(-3).map((e) => [e.kind, e.earlier]), [
      ["divider", false],
      ["user", false],
      ["assistant", false],
    ]);

    const [id] = await clientWindows();
    const g = await windowGeometry(id);
    await execFileAsync(env("PEBBLET_GRAB_SCREEN"), [
      path.join(artifacts, "history-window.png"),
      String(g.x + 10),
      String(g.y + 10),
    ]);
  });
});
