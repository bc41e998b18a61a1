// The official `openai` npm client pointed at the real pebblet-proxy: a client nobody here wrote
// must parse the proxy's plain and streamed chat answers and see its refusals as the API errors
// it knows. The proxy runs as its own program (PEBBLET_PROXY_BIN) on a free loopback port, with
// its SQLite file, HOME and XDG folders in a temporary folder and the console mailer, whose codes
// are read from its standard output; the upstream is a stand-in HTTP server in this process.
//
//   PEBBLET_PROXY_BIN=BUILD/pebblet-proxy node --test tests/proxy/openai_client.test.mjs
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { after, before, describe, test } from "node:test";
import { clearTimeout, setTimeout } from "node:timers";
import OpenAI from "openai";

const proxyBin = process.env.PEBBLET_PROXY_BIN;
if (!proxyBin || !fs.existsSync(proxyBin)) {
  throw new Error(
    `PEBBLET_PROXY_BIN must name the pebblet-proxy program (got ${proxyBin ?? "nothing"})`,
  );
}

const UPSTREAM_KEY = "stand-in-upstream-key";
const CHAT_MODEL = "stand-in-chat-model";
const EMAIL = "openai-client@example.com";
const PASSWORD = "correct horse battery";
// The streamed reply, in the pieces the stand-in sends one event each (Japanese on purpose: a
// multi-byte character must survive the relay's chunking).
const PIECES = ["こんにちは", "、ボクは", "ずんだもん", "なのだ！"];
// How long anything may take before the test calls it stuck (far above any normal answer).
const STUCK_MS = 15000;

// --- temporary folder and the processes started here ---------------------------------------

const root = fs.mkdtempSync(path.join(os.tmpdir(), "pebblet-openai-client-"));
const childEnv = { ...process.env };
for (const [name, dir] of [
  ["HOME", "home"],
  ["XDG_CONFIG_HOME", "config"],
  ["XDG_DATA_HOME", "data"],
  ["XDG_CACHE_HOME", "cache"],
  ["TMPDIR", "tmp"],
]) {
  childEnv[name] = path.join(root, dir);
  fs.mkdirSync(childEnv[name], { mode: 0o700 });
}
// The proxy's upstream is the stand-in, whatever the caller's environment says.
for (const name of Object.keys(childEnv)) {
  if (name.startsWith("PEBBLET_") || name === "OPENAI_API_KEY") delete childEnv[name];
}

let proxy = null;
function cleanUp() {
  if (proxy && proxy.exitCode === null && proxy.signalCode === null) proxy.kill("SIGKILL");
  fs.rmSync(root, { recursive: true, force: true });
}
process.on("exit", cleanUp);
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.on(signal, () => process.exit(128 + os.constants.signals[signal]));
}

function withTimeout(promise, what, ms = STUCK_MS) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms / 1000} s`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// --- the stand-in upstream -------------------------------------------------------------------

/**
 * An OpenAI-compatible chat service on 127.0.0.1. Plain requests get one JSON completion; with
 * "stream": true, the pieces of PIECES as chat.completion.chunk events, and the last piece only
 * once `releaseLast` has been called (or after STUCK_MS), so that the test can see the client
 * read the first piece while the upstream is still sending. A user message "fail" gets an
 * OpenAI-style 400 error.
 */
function startUpstream() {
  const received = [];
  let releaseLast;
  const lastReleased = new Promise((resolve) => {
    releaseLast = resolve;
  });
  const state = { received, releaseLast, lastSentAfterRelease: null };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      let body = null;
      try {
        body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
      } catch {
        // Recorded as null: the test's assertions on what arrived say what went wrong.
      }
      received.push({ method: req.method, url: req.url, headers: req.headers, body });
      if (req.method !== "POST" || req.url !== "/chat/completions" || body === null) {
        res.writeHead(404, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ error: { message: `no ${req.method} ${req.url} here` } }));
        return;
      }
      const model = body.model;
      if (body.messages?.at(-1)?.content === "fail") {
        res.writeHead(400, { "Content-Type": "application/json" });
        res.end(
          JSON.stringify({
            error: {
              message: "stand-in refuses this request",
              type: "invalid_request_error",
              param: "messages",
              code: "stand_in_refusal",
            },
          }),
        );
        return;
      }
      const created = Math.floor(Date.now() / 1000);
      if (!body.stream) {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(
          JSON.stringify({
            id: "chatcmpl-stand-in-plain",
            object: "chat.completion",
            created,
            model,
            choices: [
              {
                index: 0,
                message: { role: "assistant", content: PIECES.join("") },
                finish_reason: "stop",
              },
            ],
            usage: { prompt_tokens: 5, completion_tokens: 7, total_tokens: 12 },
          }),
        );
        return;
      }
      const event = (delta, finish = null) =>
        `data: ${JSON.stringify({
          id: "chatcmpl-stand-in-stream",
          object: "chat.completion.chunk",
          created,
          model,
          choices: [{ index: 0, delta, finish_reason: finish }],
        })}\n\n`;
      res.writeHead(200, {
        "Content-Type": "text/event-stream",
        "Cache-Control": "no-cache",
      });
      res.write(event({ role: "assistant", content: "" }));
      for (const piece of PIECES.slice(0, -1)) res.write(event({ content: piece }));
      let timer;
      const waited = new Promise((resolve) => {
        timer = setTimeout(() => resolve(false), STUCK_MS);
      });
      void Promise.race([lastReleased.then(() => true), waited]).then((released) => {
        clearTimeout(timer);
        state.lastSentAfterRelease = released;
        res.write(event({ content: PIECES.at(-1) }));
        res.write(event({}, "stop"));
        res.end("data: [DONE]\n\n");
      });
    });
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      state.url = `http://127.0.0.1:${server.address().port}`;
      state.close = () =>
        new Promise((done) => {
          server.closeAllConnections();
          server.close(() => done());
        });
      resolve(state);
    });
  });
}

// --- the proxy ---------------------------------------------------------------------------------

/**
 * Starts pebblet-proxy on a free port; resolves with its address once its ready line is out.
 * `codeFor(address)` resolves with the next console-mailer code printed for that address.
 */
async function startProxy(upstreamUrl) {
  const child = spawn(
    proxyBin,
    ["--port", "0", "--database", path.join(root, "proxy.sqlite"), "--mailer", "console"],
    {
      env: {
        ...childEnv,
        PEBBLET_UPSTREAM_BASE_URL: upstreamUrl,
        PEBBLET_UPSTREAM_API_KEY: UPSTREAM_KEY,
        PEBBLET_UPSTREAM_CHAT_MODEL: CHAT_MODEL,
        PEBBLET_UPSTREAM_TRANSCRIPTION_MODEL: "stand-in-transcription-model",
      },
      stdio: ["ignore", "pipe", "pipe"],
    },
  );
  proxy = child;
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (d) => {
    stderr = (stderr + d).slice(-4000);
  });
  const codes = new Map();
  const codeWaiters = new Map();
  let onReady;
  const ready = new Promise((resolve, reject) => {
    onReady = resolve;
    child.once("error", reject);
    child.once("exit", (code, signal) =>
      reject(new Error(`pebblet-proxy ended (${code ?? signal}) before ready: ${stderr}`)),
    );
  });
  readline.createInterface({ input: child.stdout, crlfDelay: Infinity }).on("line", (line) => {
    const readyLine = line.match(/^pebblet-proxy ready on (http:\/\/127\.0\.0\.1:\d+)$/);
    if (readyLine) onReady(readyLine[1]);
    const code = line.match(/^code for (\S+): (\d{6})$/);
    if (code) {
      const waiter = codeWaiters.get(code[1]);
      if (waiter) {
        codeWaiters.delete(code[1]);
        waiter(code[2]);
      } else {
        codes.set(code[1], code[2]);
      }
    }
  });
  const url = await withTimeout(ready, "pebblet-proxy's ready line");
  return {
    url,
    stderr: () => stderr,
    codeFor(address) {
      if (codes.has(address)) {
        const code = codes.get(address);
        codes.delete(address);
        return Promise.resolve(code);
      }
      return withTimeout(
        new Promise((resolve) => codeWaiters.set(address, resolve)),
        `the console mailer's code for ${address}`,
      );
    },
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const gone = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      await withTimeout(gone, "pebblet-proxy after SIGTERM", 5000).catch(() => {
        child.kill("SIGKILL");
        return gone;
      });
    },
  };
}

async function postJson(url, body) {
  const response = await fetch(url, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  return { status: response.status, body: await response.json() };
}

function clientFor(proxyUrl, user, password) {
  return new OpenAI({
    baseURL: `${proxyUrl}/v1`,
    // The proxy ignores it: Basic credentials in the header below replace the client's Bearer.
    apiKey: "unused",
    defaultHeaders: {
      Authorization: `Basic ${Buffer.from(`${user}:${password}`).toString("base64")}`,
    },
    // One attempt per call: a refusal must reach the test as it came, not after retries.
    maxRetries: 0,
    timeout: STUCK_MS,
  });
}

// --- the tests -----------------------------------------------------------------------------------

describe("the openai npm client through pebblet-proxy", () => {
  let upstream;
  let server;
  let accountId;

  before(async () => {
    upstream = await startUpstream();
    server = await startProxy(upstream.url);
    const requested = await postJson(`${server.url}/auth/request`, { email: EMAIL });
    assert.equal(requested.status, 200, JSON.stringify(requested.body));
    const code = await server.codeFor(EMAIL);
    const verified = await postJson(`${server.url}/auth/verify`, {
      code,
      email: EMAIL,
      password: PASSWORD,
    });
    assert.equal(verified.status, 200, JSON.stringify(verified.body));
    assert.equal(verified.body.ok, true, JSON.stringify(verified.body));
    accountId = verified.body.accountId;
    assert.match(accountId, /\S/);
  });

  after(async () => {
    await server?.stop();
    await upstream?.close();
  });

  for (const [label, user] of [
    ["account id", () => accountId],
    ["e-mail address", () => EMAIL],
  ]) {
    test(`plain completion, Basic user = ${label}`, async () => {
      const before = upstream.received.length;
      const completion = await clientFor(server.url, user(), PASSWORD).chat.completions.create({
        model: "client-chosen-model",
        messages: [{ role: "user", content: "hello" }],
      });
      assert.equal(completion.object, "chat.completion");
      assert.equal(completion.id, "chatcmpl-stand-in-plain");
      // The model as the upstream answered: the proxy's, not the one the client asked for.
      assert.equal(completion.model, CHAT_MODEL);
      assert.equal(completion.choices[0].message.role, "assistant");
      assert.equal(completion.choices[0].message.content, PIECES.join(""));
      assert.equal(completion.choices[0].finish_reason, "stop");
      assert.equal(completion.usage.total_tokens, 12);

      const sent = upstream.received.slice(before);
      assert.equal(sent.length, 1, "one upstream request per client call");
      assert.equal(sent[0].headers.authorization, `Bearer ${UPSTREAM_KEY}`);
      assert.equal(sent[0].body.model, CHAT_MODEL);
      assert.deepEqual(sent[0].body.messages, [{ role: "user", content: "hello" }]);
    });
  }

  test("streamed completion arrives delta by delta while the upstream still sends", async () => {
    const stream = await clientFor(server.url, accountId, PASSWORD).chat.completions.create({
      model: "client-chosen-model",
      messages: [{ role: "user", content: "hello" }],
      stream: true,
    });
    const deltas = [];
    const finishes = [];
    const models = new Set();
    let firstDeltaBeforeLast = null;
    await withTimeout(
      (async () => {
        for await (const chunk of stream) {
          assert.equal(chunk.object, "chat.completion.chunk");
          models.add(chunk.model);
          const choice = chunk.choices[0];
          if (choice.finish_reason) finishes.push(choice.finish_reason);
          if (!choice.delta.content) continue;
          if (firstDeltaBeforeLast === null) {
            // The stand-in holds its last piece until this point: reaching it at all (rather
            // than only after the stand-in's STUCK_MS) means the proxy did not buffer the answer.
            firstDeltaBeforeLast = upstream.lastSentAfterRelease === null;
            upstream.releaseLast();
          }
          deltas.push(choice.delta.content);
        }
      })(),
      "the streamed completion",
      STUCK_MS * 2,
    );
    assert.equal(firstDeltaBeforeLast, true, "the first delta came only after the last was sent");
    assert.equal(upstream.lastSentAfterRelease, true);
    assert.deepEqual(deltas, PIECES);
    assert.deepEqual(finishes, ["stop"]);
    assert.deepEqual([...models], [CHAT_MODEL]);
    assert.equal(upstream.received.at(-1).body.stream, true);
  });

  test("refusals reach the client as APIError with their status", async () => {
    const cases = [
      {
        what: "wrong password",
        client: () => clientFor(server.url, accountId, "wrong password!"),
        content: "hello",
        status: 401,
        upstreamCalled: false,
      },
      {
        what: "unknown user",
        client: () => clientFor(server.url, "nobody@example.com", PASSWORD),
        content: "hello",
        status: 401,
        upstreamCalled: false,
      },
      {
        what: "upstream error passed through",
        client: () => clientFor(server.url, accountId, PASSWORD),
        content: "fail",
        status: 400,
        upstreamCalled: true,
        message: /stand-in refuses this request/,
        code: "stand_in_refusal",
      },
    ];
    for (const c of cases) {
      const before = upstream.received.length;
      const error = await c
        .client()
        .chat.completions.create({ model: "m", messages: [{ role: "user", content: c.content }] })
        .then(
          () => null,
          (e) => e,
        );
      assert.ok(error instanceof OpenAI.APIError, `${c.what}: threw ${error}`);
      assert.equal(error.status, c.status, `${c.what}: ${error.message}`);
      if (c.message) assert.match(error.message, c.message, c.what);
      if (c.code) assert.equal(error.code, c.code, c.what);
      assert.equal(upstream.received.length > before, c.upstreamCalled, c.what);
    }
  });
});
