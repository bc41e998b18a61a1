// The page by keyboard in Debian's Chromium with a fake command bridge: where the focus starts,
// what Escape and Enter do on each card, that Tab stays inside an open card and that closing it
// gives the focus back, and that the focus is visible wherever it is.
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
const WAV = sineWavBase64({ seconds: 0.2 });

let server;
let browser;
let browserHome;
let context;
let page;

before(async () => {
  assert.ok(fs.existsSync(path.join(dist, "index.html")), `no built page in ${dist}`);
  fs.mkdirSync(artifacts, { recursive: true });
  server = await serveDirectory(dist);
  browserHome = fs.mkdtempSync(path.join(os.tmpdir(), "pebblet-keyboard-"));
  browser = await launchChromium(browserHome, { args: ["--no-sandbox"] });
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (browserHome) fs.rmSync(browserHome, { recursive: true, force: true });
});

beforeEach(async () => {
  context = await browser.newContext({ viewport: { width: 380, height: 520 }, locale: "ja-JP" });
});

afterEach(async () => {
  await context?.close();
});

/** Opens the page and waits until its boot and its account gate are done. */
async function openPage(scenario = {}) {
  page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  page.errors = errors;
  await context.addInitScript(installFakeHost, { wavBase64: WAV, ...scenario });
  await page.goto(server.url);
  await page.waitForFunction(
    () => typeof window.__pebbletBootMs === "number" && typeof window.__pebbletGateMs === "number",
  );
  return page;
}

const focused = () =>
  page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);
const named = (cmd) =>
  page.evaluate((c) => window.__fakeHost.calls.filter((x) => x.cmd === c), cmd);
const shot = (name) => page.screenshot({ path: path.join(artifacts, `keyboard-${name}.png`) });

describe("keyboard in Chromium", () => {
  test("the composer has the focus at start, and small talk is not held back by it", async () => {
    await openPage();
    assert.equal(await focused(), "text-input");
    // The page's own focus is not the user typing; typing is.
    assert.equal(await page.getAttribute("#app", "data-state"), "idle");
    await page.keyboard.type("や");
    assert.equal(await page.getAttribute("#app", "data-state"), "typing");
    await shot("start");
    assert.deepEqual(page.errors, []);
  });

  test("without an account the focus starts in the account card", async () => {
    await openPage({ credentials: false });
    await page.locator("#auth-overlay").waitFor({ state: "visible" });
    assert.equal(await focused(), "auth-email");
    // Closing it leaves the keyboard in the composer.
    await page.keyboard.press("Escape");
    await page.locator("#auth-overlay").waitFor({ state: "hidden" });
    assert.equal(await focused(), "text-input");
  });

  const cards = [
    {
      card: "#auth-overlay",
      name: "Pebblet アカウント",
      opener: "account-btn",
      first: "auth-email",
    },
    { card: "#settings-overlay", name: "設定", opener: "settings-btn", first: "model-preset" },
  ];

  for (const { card, name, opener, first } of cards) {
    test(`${name}: opened from its button, Tab stays inside, Escape closes, focus goes back`, async () => {
      await openPage();
      await page.focus(`#${opener}`);
      await page.keyboard.press("Enter");
      await page.locator(card).waitFor({ state: "visible" });
      // Named in the page's language for screen readers.
      assert.equal(await page.getByRole("dialog", { name }).count(), 1);
      assert.equal(await focused(), first);

      // Round the card's controls, both ways, without leaving it.
      const ids = await page.$$eval(
        `${card} a[href], ${card} button, ${card} input, ${card} select, ${card} textarea`,
        (els) =>
          els.filter((el) => !el.disabled && el.getClientRects().length > 0).map((el) => el.id),
      );
      await page.focus(`#${ids.at(-1)}`);
      await page.keyboard.press("Tab");
      assert.equal(await focused(), ids[0]);
      await page.keyboard.press("Shift+Tab");
      assert.equal(await focused(), ids.at(-1));
      for (let i = 0; i < ids.length + 2; i++) {
        await page.keyboard.press("Tab");
        assert.equal(
          await page.evaluate(
            (c) => document.querySelector(c).contains(document.activeElement),
            card,
          ),
          true,
          `Tab ${i} left the card`,
        );
      }

      await page.keyboard.press("Escape");
      await page.locator(card).waitFor({ state: "hidden" });
      assert.equal(await focused(), opener);
      assert.deepEqual(page.errors, []);
    });
  }

  test("Escape closes only the card on top; each close gives the focus back", async () => {
    await openPage({ credentials: false });
    await page.locator("#auth-overlay").waitFor({ state: "visible" });
    await page.focus("#auth-account-id");
    await page.keyboard.press("Control+Comma");
    await page.locator("#settings-overlay").waitFor({ state: "visible" });
    assert.equal(await focused(), "model-preset");
    await page.keyboard.press("Escape");
    await page.locator("#settings-overlay").waitFor({ state: "hidden" });
    assert.equal(await page.isVisible("#auth-overlay"), true);
    assert.equal(await focused(), "auth-account-id");
    await page.keyboard.press("Escape");
    await page.locator("#auth-overlay").waitFor({ state: "hidden" });
    assert.equal(await focused(), "text-input");
  });

  // Enter in a field of an account form does what the form's button does.
  const forms = [
    { field: "auth-email", fill: { "auth-email": "a@example.com" }, cmd: "proxy_auth_request" },
    {
      field: "auth-password",
      fill: { "auth-email": "a@example.com", "auth-code": "123456", "auth-password": "password1" },
      cmd: "proxy_auth_verify_and_store",
    },
    {
      field: "auth-code",
      fill: { "auth-email": "a@example.com", "auth-code": "123456", "auth-password": "password1" },
      cmd: "proxy_auth_verify_and_store",
    },
    {
      field: "auth-login-password",
      fill: { "auth-account-id": "acc-9", "auth-login-password": "password1" },
      cmd: "proxy_login_with_validation",
    },
  ];

  for (const { field, fill, cmd } of forms) {
    test(`Enter in #${field} calls ${cmd}`, async () => {
      await openPage({ credentials: false });
      await page.locator("#auth-overlay").waitFor({ state: "visible" });
      for (const [id, value] of Object.entries(fill)) await page.fill(`#${id}`, value);
      await page.focus(`#${field}`);
      await page.keyboard.press("Enter");
      await page.waitForFunction((c) => window.__fakeHost.calls.some((x) => x.cmd === c), cmd);
      assert.equal((await named(cmd)).length, 1);
    });
  }

  test("an empty form's Enter says what is missing and calls nothing", async () => {
    await openPage({ credentials: false });
    await page.locator("#auth-overlay").waitFor({ state: "visible" });
    await page.focus("#auth-login-password");
    await page.keyboard.press("Enter");
    assert.equal(
      await page.textContent("#auth-status"),
      "アカウントIDとパスワードを入力してください。",
    );
    assert.deepEqual(await named("proxy_login_with_validation"), []);
  });

  test("text inputs, selects, the memory text area and buttons show a focus ring", async () => {
    await openPage();
    const ring = (selector) =>
      page.$eval(selector, (el) => {
        const style = window.getComputedStyle(el);
        return style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2;
      });
    await page.keyboard.press("Tab"); // the keyboard is in use: rings show from here on
    await page.focus("#text-input");
    assert.equal(await ring("#text-input"), true, "#text-input");
    await page.keyboard.press("Control+Comma");
    for (const selector of [
      "#model-base-url",
      "#model-preset",
      "#personality-select",
      "#memory-profile",
      "#proactive-interval",
      "#settings-close",
    ]) {
      await page.focus(selector);
      assert.equal(await ring(selector), true, selector);
    }
    await page.focus("#memory-profile");
    await page.$eval("#memory-profile", (el) => el.scrollIntoView({ block: "center" }));
    await shot("focus-ring-memory");
  });
});
