// The real window's chat log as the tests read it, and one chat turn sent from its composer.
import { waitFor } from "./webdriver.mjs";

/**
 * Every entry of the chat log, in order: its role ("user", "assistant" or "notice"), its text,
 * a notice's kind code and its ARIA role.
 */
export const chatEntries = (driver) =>
  driver.execute(
    `return [...document.querySelectorAll('#chat-log .msg')].map((m) => ({
       role: ['user', 'notice'].find((r) => m.classList.contains(r)) ?? 'assistant',
       text: m.textContent,
       code: m.dataset.code ?? null,
       alert: m.getAttribute('role'),
     }));`,
  );

/** Sends `text` from the composer and gives the entries the turn added once it has ended. */
export async function sendTurn(driver, text) {
  const before = (await chatEntries(driver)).length;
  await driver.execute(
    `const el = document.getElementById('text-input');
     el.value = arguments[0];
     el.dispatchEvent(new Event('input', { bubbles: true }));
     document.getElementById('send-btn').click();`,
    [text],
  );
  return waitFor(
    `the turn "${text}" to end`,
    async () => {
      const now = await chatEntries(driver);
      const idle = await driver.execute(
        "return document.getElementById('app').dataset.state === 'idle' && !document.getElementById('send-btn').disabled;",
      );
      return idle && now.length > before + 1 && !now.some((e) => e.text === "考え中…")
        ? now.slice(before)
        : undefined;
    },
    { timeoutMs: 30000, intervalMs: 100 },
  );
}
