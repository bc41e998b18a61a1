// Time from send to first sound in the real window, the classic turn (the whole reply, then its
// whole speech) against the streamed turn (spoken sentence by sentence as it arrives), with a
// stand-in model that writes a 6-sentence reply at a set pace and the built-in speech engine.
// The anchor, measured in the same run: the first sentence's own generation time at that pace plus
// the engine's time for that sentence called directly. Prints a table. Run through bench/run.sh
// (a private test session, with pebblet-voice beside pebblet; the engine the window starts is called
// directly on its socket in the session's runtime folder).
//
//   node bench/first_sound.mjs PEBBLET_BIN
//
// Environment: BENCH_FIRST_SOUND_TURNS (turns per mode, default 5), BENCH_TOKENS_PER_S (30).
import { execFile } from "node:child_process";
import http from "node:http";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";
import { unixRequest } from "../tests/e2e/unix-socket.mjs";
import { PebbletDriver, waitFor } from "../tests/e2e/webdriver.mjs";
import { median } from "./lib/table.mjs";
import { printTable } from "./proc.mjs";

const execFileAsync = promisify(execFile);
const [binary] = process.argv.slice(2);
if (!binary || !process.env.PEBBLET_TEST_ROOT) {
  console.error("usage (through bench/run.sh): node bench/first_sound.mjs PEBBLET_BIN");
  process.exit(2);
}
const turns = Number(process.env.BENCH_FIRST_SOUND_TURNS ?? 5);
const tokensPerSecond = Number(process.env.BENCH_TOKENS_PER_S ?? 30);
const ENGINE_SOCKET = path.join(process.env.XDG_RUNTIME_DIR, "dev.pebblet.Pebblet", "voice.sock");
const STYLE = 3;

// Six sentences, about 150 characters; a Japanese character is roughly one token.
const SENTENCES = [
  "こんにちは、今日も会えて嬉しいのだ。",
  "ぼくは朝からずっと枝豆のことを考えていたのだ。",
  "お昼ごはんは何を食べたのか教えてほしいのだ。",
  "午後は少し雨が降るかもしれないから、傘を持っていくといいのだ。",
  "無理をしないで、ときどき休憩するのも大事なのだ。",
  "また後でお話ししようね、待っているのだ。",
];
const REPLY = SENTENCES.join("");
const tokenMs = 1000 / tokensPerSecond;
const tokens = Array.from(REPLY); // one character a token

/** The stand-in model: streams one token every tokenMs, or answers whole after the same time. */
async function startModel() {
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      // The page checks the stored account at start.
      if (req.url === "/auth/validate") {
        return res
          .writeHead(200, { "Content-Type": "application/json" })
          .end(JSON.stringify({ ok: true, accountId: "bench" }));
      }
      if (req.url !== "/v1/chat/completions") return res.writeHead(404).end();
      const streamed = JSON.parse(Buffer.concat(chunks).toString("utf8")).stream === true;
      if (!streamed) {
        await sleep(tokens.length * tokenMs);
        const body = { choices: [{ index: 0, message: { role: "assistant", content: REPLY } }] };
        return res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(body));
      }
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      const start = performance.now();
      for (let i = 0; i < tokens.length; i++) {
        // Paced against the start, so that timer drift does not slow the model down.
        const due = start + (i + 1) * tokenMs - performance.now();
        if (due > 0) await sleep(due);
        if (res.destroyed) return;
        const chunk = { choices: [{ index: 0, delta: { content: tokens[i] } }] };
        res.write(`data: ${JSON.stringify(chunk)}\n\n`);
      }
      res.end("data: [DONE]\n\n");
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

/** The engine's own time for `text`: audio query and synthesis, called directly. */
async function engineMs(text) {
  const start = performance.now();
  const query = await unixRequest(ENGINE_SOCKET, {
    path: `/audio_query?text=${encodeURIComponent(text)}&speaker=${STYLE}`,
  });
  const wav = await unixRequest(ENGINE_SOCKET, {
    path: `/synthesis?speaker=${STYLE}`,
    headers: { "Content-Type": "application/json" },
    body: query.body,
    binary: true,
  });
  if (wav.status !== 200) throw new Error(`the engine answered ${wav.status}`);
  return performance.now() - start;
}

const booted = async (driver) =>
  (await driver.execute(
    "return !window.__benchOldPage && typeof window.__pebbletBootMs === 'number' || undefined;",
  )) ?? undefined;

/** Switches the reply mode (and the latency record) through local storage and reloads the page. */
async function setMode(driver, streamed) {
  await waitFor("the page's boot", () => booted(driver));
  await driver.execute(
    `localStorage.setItem("quillo.chat.streamReplies", arguments[0] ? "1" : "0");
     localStorage.setItem("quillo.dev.latency", "1");
     window.__benchOldPage = true;
     location.reload();`,
    [streamed],
  );
  await waitFor("the reloaded page's boot", () => booted(driver));
  const switches = await driver.execute(
    "return [document.getElementById('stream-replies').checked, document.getElementById('latency-display').checked];",
  );
  if (switches[0] !== streamed || switches[1] !== true) {
    throw new Error(`the page did not take the settings: ${JSON.stringify(switches)}`);
  }
}

/** Sends one message and gives the page's times of that turn. */
async function turn(driver, n) {
  const before = (await driver.execute("return (window.__pebbletTurnTimes ?? []).length;")) ?? 0;
  await driver.execute(
    `const el = document.getElementById('text-input');
     el.value = arguments[0];
     el.dispatchEvent(new Event('input', { bubbles: true }));
     document.getElementById('send-btn').click();`,
    [`お話ししよう ${n}`],
  );
  try {
    return await waitFor(
      `the end of turn ${n}`,
      async () => {
        const times = await driver.execute("return window.__pebbletTurnTimes ?? [];");
        return times.length > before ? times[before] : undefined;
      },
      { timeoutMs: 120000, intervalMs: 50 },
    );
  } catch (error) {
    const chat = await driver.execute(
      "return document.getElementById('chat-log')?.innerText ?? '';",
    );
    throw new Error(`${error.message}; the chat shows: ${chat}`, { cause: error });
  }
}

const model = await startModel();
process.env.QUILLO_PROXY_URL = model.url;
let driver;
try {
  await execFileAsync(binary, [
    "call",
    "proxy_set_credentials",
    JSON.stringify({ accountId: "bench", password: "password1" }),
  ]);
  driver = await PebbletDriver.start({ binary });
  const rows = {};
  for (const [name, streamed] of [
    ["classic", false],
    ["streamed", true],
  ]) {
    await setMode(driver, streamed);
    // The first turn starts the engine; it is not counted.
    await turn(driver, 0);
    const times = [];
    for (let i = 1; i <= turns; i++) times.push(await turn(driver, i));
    rows[name] = times;
  }
  const firstSentenceSynth = [];
  for (let i = 0; i < turns; i++) firstSentenceSynth.push(await engineMs(SENTENCES[0]));
  const wholeSynth = [];
  for (let i = 0; i < Math.min(turns, 3); i++) wholeSynth.push(await engineMs(REPLY));

  const firstSentenceGenMs = Array.from(SENTENCES[0]).length * tokenMs;
  const anchor = firstSentenceGenMs + median(firstSentenceSynth);
  const classicAnchor = tokens.length * tokenMs + median(wholeSynth);
  const p = (name, key) => median(rows[name].map((t) => t[key]));
  console.log("");
  console.log(
    `First sound in the real window: ${turns} turns per mode, a ${tokens.length}-token reply of ` +
      `${SENTENCES.length} sentences at ${tokensPerSecond} tokens/s, the built-in engine (style ${STYLE}).`,
  );
  const row = (label, name, anchorMs) => {
    const sound = p(name, "firstSound");
    return [
      label,
      p(name, "firstText").toFixed(0),
      sound.toFixed(0),
      p(name, "end").toFixed(0),
      anchorMs.toFixed(0),
      (sound - anchorMs).toFixed(0),
      `${(sound / anchorMs).toFixed(2)}×`,
    ];
  };
  printTable(
    [row("classic turn", "classic", classicAnchor), row("streamed turn", "streamed", anchor)],
    [
      "turn",
      "first text (ms)",
      "first sound (ms)",
      "end of turn (ms)",
      "anchor (ms)",
      "first sound − anchor (ms)",
      "first sound / anchor",
    ],
  );
  console.log(
    `Anchors: classic = whole reply's generation (${(tokens.length * tokenMs).toFixed(0)} ms) + its ` +
      `synthesis called directly (${median(wholeSynth).toFixed(0)} ms); streamed = first sentence's ` +
      `generation (${firstSentenceGenMs.toFixed(0)} ms) + its synthesis called directly ` +
      `(${median(firstSentenceSynth).toFixed(0)} ms). Medians. First sound classic/streamed: ` +
      `${(p("classic", "firstSound") / p("streamed", "firstSound")).toFixed(2)}×.`,
  );
} finally {
  await driver?.quit();
  model.close();
}
