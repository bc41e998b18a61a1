// pebblet-proxy under hostile load: /healthz and a signed-in client's chat request, one at a
// time, while (a) a flood of wrong passwords and (b) 1000 idle connections press on the proxy,
// against the same proxy unloaded in this run (the anchor shares the machine's noise). Prints one
// table: p50/p99 of each and the ratio at p50 to the unloaded figure.
//
// The password flood: BENCH_FLOOD_CLIENTS (default 150) clients at once, each sending wrong Basic
// passwords back to back, every request from its own loopback address (127.1.x.y) and for its own
// user name, so that no per-account or per-address limit holds it back and each one costs an
// Argon2 run: the hardest flood for the proxy. The idle flood: BENCH_IDLE_CONNECTIONS (default
// 1000) connections that send nothing, 20 per loopback address, kept open (reopened as the proxy
// closes them) while the figures are taken.
//
//   node bench/proxy_load.mjs PATH/TO/pebblet-proxy
//     (BENCH_ONLY=proxy-load bench/run.sh runs this alone)
//
// Environment: BENCH_LOAD_RUNS (requests of each kind per phase, default 200),
// BENCH_FLOOD_CLIENTS, BENCH_IDLE_CONNECTIONS.
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { setTimeout } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import {
  positiveFromEnv,
  privateEnv,
  privateRun,
  stop,
  withoutOwnSettings,
} from "./lib/processes.mjs";
import { CHAT_BODY, post, PROXY_READY, proxyArgs, proxyEnv, register } from "./lib/proxy_load.mjs";
import { anchoredRow, printReport, sorted } from "./lib/table.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

/** One GET; resolves with { status, ms }. */
function get(url, agent) {
  return new Promise((resolve, reject) => {
    const t0 = performance.now();
    const req = http.get(url, { agent }, (res) => {
      res.resume();
      res.on("end", () => resolve({ status: res.statusCode, ms: performance.now() - t0 }));
      res.on("error", reject);
    });
    req.on("error", reject);
    req.setTimeout(60000, () => req.destroy(new Error(`GET ${url}: no answer in 60 s`)));
  });
}

/** The n-th loopback address of the block 127.<block>.x.y (n from 0). */
const loopback = (block, n) => `127.${block}.${Math.floor(n / 250) % 250}.${(n % 250) + 1}`;

async function main() {
  const [proxyBin] = process.argv.slice(2);
  if (!proxyBin || !fs.existsSync(proxyBin)) {
    console.error(
      `usage: node bench/proxy_load.mjs PATH/TO/pebblet-proxy (no proxy at ${proxyBin ?? "nothing"}; build the target pebblet-proxy)`,
    );
    process.exit(2);
  }
  const runs = positiveFromEnv("BENCH_LOAD_RUNS", 200);
  const floodClients = positiveFromEnv("BENCH_FLOOD_CLIENTS", 150);
  const idleConnections = positiveFromEnv("BENCH_IDLE_CONNECTIONS", 1000);

  const sandbox = privateRun("pebblet-bench-proxy-load-");
  const childEnv = privateEnv(sandbox.root, withoutOwnSettings(process.env));
  const upstream = await sandbox.startReady(
    [process.execPath, path.join(here, "proxy.mjs"), "--stand-in-upstream"],
    { env: childEnv, stdio: ["pipe", "pipe", "inherit"] },
    /^ready (\d+)$/,
    "the stand-in upstream",
  );
  const proxy = await sandbox.startReady(
    [proxyBin, ...proxyArgs(path.join(sandbox.root, "proxy.sqlite"))],
    {
      env: proxyEnv(childEnv, `http://127.0.0.1:${upstream.match[1]}`),
      stdio: ["ignore", "pipe", "ignore"],
    },
    PROXY_READY,
    "pebblet-proxy",
  );
  const url = proxy.match[1];
  const port = Number(new URL(url).port);
  const rows = [];
  const notes = [];
  const failures = [];

  // The two figures of one phase: /healthz and a chat request, interleaved, each on a new
  // connection (as a health checker and a returning desktop connect), every answer checked.
  const measure = async (basic) => {
    const health = [];
    const chat = [];
    for (let i = 0; i < runs; i++) {
      const h = await get(`${url}/healthz`, false);
      if (h.status !== 200) throw new Error(`/healthz answered ${h.status}`);
      health.push(h.ms);
      const c = await post(`${url}/v1/chat/completions`, false, basic, CHAT_BODY);
      if (c.status !== 200) throw new Error(`chat answered ${c.status}: ${c.body.slice(0, 200)}`);
      chat.push(c.ms);
    }
    return { health: sorted(health), chat: sorted(chat) };
  };

  try {
    const agent = new http.Agent({ keepAlive: false });
    const { basic } = await register({
      url,
      lines: proxy.lines,
      agent,
      email: "bench@example.com",
      password: "bench password 1",
    });
    // Untimed: the sign-in is checked once (Argon2) and remembered from then on.
    for (let i = 0; i < 20; i++) await post(`${url}/v1/chat/completions`, false, basic, CHAT_BODY);
    const unloaded = await measure(basic);

    // --- the password flood ------------------------------------------------------------------
    let flooding = true;
    const answers = new Map();
    let sent = 0;
    const flooder = async (k) => {
      while (flooding) {
        const n = sent++;
        const from = loopback(1, n);
        const wrong = Buffer.from(`guess${n}@example.com:wrong ${k}`).toString("base64");
        const status = await new Promise((resolve) => {
          const req = http.request(
            `${url}/auth/validate`,
            {
              method: "POST",
              agent: false,
              localAddress: from,
              headers: { Authorization: `Basic ${wrong}`, "Content-Length": 0 },
            },
            (res) => {
              res.resume();
              res.on("end", () => resolve(res.statusCode));
            },
          );
          req.on("error", () => resolve("error"));
          req.end();
        });
        answers.set(status, (answers.get(status) ?? 0) + 1);
      }
    };
    const flood = Array.from({ length: floodClients }, (_, k) => flooder(k));
    await setTimeout(1000);
    const underFlood = await measure(basic);
    flooding = false;
    await Promise.all(flood);
    rows.push(
      anchoredRow(
        "password flood",
        "/healthz, ms",
        underFlood.health,
        "unloaded",
        unloaded.health,
        2,
      ),
      anchoredRow("", "signed-in chat, ms", underFlood.chat, "unloaded", unloaded.chat, 2),
    );
    const tally = [...answers].map(([s, n]) => `${s}: ${n}`).join(", ");
    notes.push(
      `password flood: ${floodClients} clients at once, ${sent} wrong passwords in all, each ` +
        `from its own address and user name; answers ${tally} (503: the Argon2 queue was full)`,
    );

    // --- 1000 idle connections ---------------------------------------------------------------
    let idling = true;
    let opened = 0;
    let closedByProxy = 0;
    const sockets = new Set();
    const open = (n) => {
      const s = net.connect({
        port,
        host: "127.0.0.1",
        localAddress: loopback(2, Math.floor(n / 20)),
      });
      sockets.add(s);
      opened++;
      s.on("error", () => {});
      s.on("close", () => {
        sockets.delete(s);
        if (!idling) return;
        closedByProxy++;
        open(n);
      });
    };
    for (let n = 0; n < idleConnections; n++) open(n);
    await setTimeout(1000);
    const underIdle = await measure(basic);
    idling = false;
    for (const s of sockets) s.destroy();
    rows.push(
      anchoredRow(
        `${idleConnections} idle connections`,
        "/healthz, ms",
        underIdle.health,
        "unloaded",
        unloaded.health,
        2,
      ),
      anchoredRow("", "signed-in chat, ms", underIdle.chat, "unloaded", unloaded.chat, 2),
    );
    notes.push(
      `idle flood: ${idleConnections} connections kept open (${opened} opened in all; the proxy ` +
        `closed ${closedByProxy} of them to make room or at its 10 s head limit, each reopened at ` +
        `once from the same address)`,
    );

    notes.push(
      `${runs} /healthz and ${runs} chat requests per phase, interleaved, each on a new ` +
        `connection; the chat's sign-in remembered by the proxy (one Argon2 run before timing)`,
    );
  } catch (error) {
    failures.push(error.message);
  } finally {
    await stop(proxy.child, "pebblet-proxy");
    upstream.child.stdin.end();
    await stop(upstream.child, "the stand-in upstream");
  }
  printReport({
    title: `Account and chat proxy under hostile load — ${proxyBin}`,
    rows,
    notes,
    footnote: "(ratio p50: loaded / unloaded, the same proxy in the same run)",
    failures,
  });
}

await main();
