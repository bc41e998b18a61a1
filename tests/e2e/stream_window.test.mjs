// The host-to-page event channel in the real window: a streamed turn's pieces reach the page's
// listeners while the stand-in upstream still holds the rest back, the turn ends with exactly one
// final event before the command answers, and cancelling from the page closes the upstream
// connection and keeps the text the page says was spoken.
//
// Run inside scripts/test-session.sh (private X server, D-Bus session with a keyring, private
// HOME). Environment: PEBBLET_BIN.
import assert from "node:assert/strict";
import http from "node:http";
import { after, before, describe, test } from "node:test";
import { PebbletDriver, waitFor } from "./webdriver.mjs";

const env = (name) => {
  const value = process.env[name];
  if (!value)
    throw new Error(`${name} is not set (run this test through ctest or scripts/test-session.sh)`);
  return value;
};
assert.ok(env("HOME").startsWith(env("PEBBLET_TEST_ROOT")), "HOME must be the private test home");

const chunk = (content) =>
  `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content } }] })}\n\n`;

/**
 * A chat upstream that streams each request's answer in steps the test releases: it sends the
 * first piece at once and each later piece when `release()` is called. Records whether each
 * connection was closed by the client before the answer ended.
 */
async function steppedUpstream(pieces) {
  const streams = [];
  const server = http.createServer((req, res) => {
    req.resume();
    req.on("end", () => {
      if (req.url !== "/v1/chat/completions") return res.writeHead(404).end();
      const stream = { closedEarly: false, ended: false, waiting: [] };
      streams.push(stream);
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      res.write(chunk(pieces[0]));
      let next = 1;
      stream.release = () => {
        if (stream.ended || stream.closedEarly) return;
        if (next < pieces.length) {
          res.write(chunk(pieces[next++]));
        } else {
          stream.ended = true;
          res.end("data: [DONE]\n\n");
        }
      };
      res.on("close", () => {
        if (!stream.ended) stream.closedEarly = true;
      });
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    streams,
    close: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

const PIECES = ["こんにちは", "、ずんだもん", "なのだ。"];
let upstream;
let driver;

before(async () => {
  upstream = await steppedUpstream(PIECES);
  // The app inherits the proxy address through WebKitWebDriver.
  process.env.QUILLO_PROXY_URL = upstream.url;
  driver = await PebbletDriver.start({ binary: env("PEBBLET_BIN") });
  await waitFor(
    "the page's boot",
    async () =>
      (await driver.execute("return typeof window.__pebbletBootMs === 'number';")) || undefined,
  );
});

after(async () => {
  await driver?.quit();
  await upstream?.close();
});

// Starts a streamed turn from the page, recording its events and the command's answer in
// window.__streamTest[id].
const startStream = (id, text) =>
  driver.execute(
    `const [id, text] = arguments;
     const record = { events: [], answer: null, eventsAtAnswer: -1 };
     (window.__streamTest ??= {})[id] = record;
     record.stop = window.__PEBBLET__.listen("chat_stream", (e) => {
       if (e.stream_id === id) record.events.push(e);
     });
     window.__PEBBLET__.invoke("stream_text_message", { text, stream_id: id }).then(
       (value) => { record.eventsAtAnswer = record.events.length; record.answer = { ok: true, value }; },
       (error) => { record.eventsAtAnswer = record.events.length; record.answer = { ok: false, error }; });`,
    [id, text],
  );
const record = (id) =>
  driver.execute(
    "const r = window.__streamTest[arguments[0]]; return { events: r.events, answer: r.answer, eventsAtAnswer: r.eventsAtAnswer };",
    [id],
  );

describe("host-to-page events", () => {
  test("pieces arrive while the upstream holds the rest, then one done event, then the answer", async () => {
    await startStream("s1", "やあ");
    const first = await waitFor("the first piece", async () => {
      const r = await record("s1");
      return r.events.length > 0 ? r : undefined;
    });
    assert.deepEqual(first.events, [{ stream_id: "s1", kind: "piece", text: PIECES[0] }]);
    assert.equal(first.answer, null, "the command answered before the stream ended");

    const stream = upstream.streams.at(-1);
    stream.release();
    await waitFor("the second piece", async () =>
      (await record("s1")).events.length > 1 ? true : undefined,
    );
    stream.release();
    stream.release();
    const done = await waitFor("the answer", async () => {
      const r = await record("s1");
      return r.answer ? r : undefined;
    });
    assert.deepEqual(
      done.events.map((e) => e.kind),
      ["piece", "piece", "piece", "done"],
    );
    assert.equal(
      done.events
        .filter((e) => e.kind === "piece")
        .map((e) => e.text)
        .join(""),
      PIECES.join(""),
    );
    assert.deepEqual(done.events.at(-1), {
      stream_id: "s1",
      kind: "done",
      assistant_text: PIECES.join(""),
      cancelled: false,
    });
    assert.deepEqual(done.answer, { ok: true, value: { assistant_text: PIECES.join("") } });
    assert.equal(
      done.eventsAtAnswer,
      done.events.length,
      "the final event must come before the answer",
    );
  });

  test("a listener that throws does not keep the event from the others; unsubscribing stops delivery", async () => {
    await driver.execute(
      `window.__seen = { thrower: 0, quiet: 0, gone: 0 };
       window.__PEBBLET__.listen("chat_stream", () => { window.__seen.thrower++; throw new Error("listener fault"); });
       window.__PEBBLET__.listen("chat_stream", () => { window.__seen.quiet++; });
       const stop = window.__PEBBLET__.listen("chat_stream", () => { window.__seen.gone++; });
       stop();`,
    );
    await startStream("s2", "もう一度");
    const stream = await waitFor("the second request", async () => upstream.streams[1]);
    for (let i = 0; i < PIECES.length; i++) stream.release();
    await waitFor("the answer", async () => ((await record("s2")).answer ? true : undefined));
    const seen = await driver.execute("return window.__seen;");
    assert.equal(seen.quiet, PIECES.length + 1);
    assert.equal(seen.thrower, PIECES.length + 1);
    assert.equal(seen.gone, 0);
  });

  test("cancelling from the page closes the upstream connection and keeps the spoken text", async () => {
    await startStream("s3", "長い話");
    await waitFor("the first piece", async () =>
      (await record("s3")).events.length > 0 ? true : undefined,
    );
    const stream = upstream.streams.at(-1);
    const cancelled = await driver.invoke("cancel_text_stream", {
      stream_id: "s3",
      kept_text: "こんにちは",
    });
    assert.deepEqual(cancelled, { ok: true, value: true });
    const done = await waitFor("the answer", async () => {
      const r = await record("s3");
      return r.answer ? r : undefined;
    });
    assert.deepEqual(done.events.at(-1), {
      stream_id: "s3",
      kind: "done",
      assistant_text: "こんにちは",
      cancelled: true,
    });
    await waitFor(
      "the upstream to see its connection closed",
      async () => (stream.closedEarly ? true : undefined),
      {
        timeoutMs: 10000,
      },
    );
    const again = await driver.invoke("cancel_text_stream", { stream_id: "s3" });
    assert.deepEqual(again, { ok: true, value: false });
  });
});
