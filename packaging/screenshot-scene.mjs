// The scene of the AppStream screenshot, run by packaging/screenshot.sh inside a private session:
// a signed-in companion (stand-in chat proxy, so no account card covers the avatar) that has
// answered a first question, with the next one being typed. Writes the screen cropped to the
// window and a margin.
//
//   node packaging/screenshot-scene.mjs PEBBLET OUT.png
// Environment: PEBBLET_GRAB_SCREEN (tests/e2e's grab_screen).
import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { sendTurn } from "../tests/e2e/chat-log.mjs";
import { signIn } from "../tests/e2e/signed-in.mjs";
import { PebbletDriver, clientWindows, windowGeometry } from "../tests/e2e/webdriver.mjs";

const run = promisify(execFile);
const [binary, out] = process.argv.slice(2);
const SCREEN = { width: 1280, height: 800 };
const MARGIN = 32;

const services = await signIn(binary, {
  reply: "今日は冬至なのだ！ゆず湯に入って、かぼちゃを食べる日なのだ。",
});
const driver = await PebbletDriver.start({ binary });
try {
  // One exchange, its reply shown over the avatar, then the next question being typed.
  await sendTurn(driver, "こんにちは、今日は何の日？");
  await driver.execute(
    `const el = document.getElementById('text-input');
     el.value = arguments[0];
     el.dispatchEvent(new Event('input', { bubbles: true }));`,
    ["ゆず湯っていいね"],
  );
  // The avatar loads after the chat panel is ready; give it a moment to appear and settle.
  await new Promise((resolve) => setTimeout(resolve, 5000));
  const [id] = await clientWindows();
  const g = await windowGeometry(id);
  const root = process.env.PEBBLET_TEST_ROOT;
  const screen = path.join(root, "screen.png");
  await run(process.env.PEBBLET_GRAB_SCREEN, [screen]);
  // The window with a margin, kept on the screen, cropped by drawing the screen shifted into a
  // smaller picture.
  const left = Math.max(0, g.x - MARGIN);
  const top = Math.max(0, g.y - MARGIN);
  const width = Math.min(SCREEN.width, g.x + g.width + MARGIN) - left;
  const height = Math.min(SCREEN.height, g.y + g.height + MARGIN) - top;
  const svg = path.join(root, "crop.svg");
  fs.writeFileSync(
    svg,
    `<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="${width}" height="${height}">` +
      `<image xlink:href="file://${screen}" x="${-left}" y="${-top}" width="${SCREEN.width}" height="${SCREEN.height}"/></svg>\n`,
  );
  await run("rsvg-convert", ["--unlimited", "-o", out, svg]);
  console.log(`screenshot: ${out} (${width}x${height})`);
} finally {
  await driver.quit();
  await services.close();
}
