// Turns in flight together through one `pebblet call -` session, with request ids:
//   - throughput of BENCH_IN_FLIGHT turns kept in flight against the loopback fake proxy;
//   - a healthy turn's latency (p50, p99) while 10 turns wait on a server that never answers.
// The anchor, measured in the same run: the same chat request posted straight to the fake proxy
// from this script (no host), sequentially and with BENCH_IN_FLIGHT in flight; each host figure
// is also given as a ratio to it.
// With a second binary (an older build), both are measured in the same run and the table shows
// them side by side. A binary that answers lines one at a time ignores the ids and answers in
// order; behind a stuck turn it answers nothing more, which the table reports as such.
//
//   node bench/call_overlap.mjs FAKE_PROXY_BIN PEBBLET_BIN [OLD_PEBBLET_BIN]
//
// Run through scripts/test-session.sh (private keyring and HOME), as bench/run.sh does.
// Environment: BENCH_IN_FLIGHT (default 16), BENCH_OVERLAP_TURNS (turns for the throughput,
// default 1600), BENCH_HEALTHY_TURNS (healthy turns timed beside the stuck ones, default 200).
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import readline from "node:readline";
import { callOnce, percentile, startFakeProxy } from "./call-session.mjs";

const [fakeProxy, ...binaries] = process.argv.slice(2);
if (!fakeProxy || binaries.length === 0 || !binaries.every((b) => fs.existsSync(b))) {
  console.error("usage: node bench/call_overlap.mjs FAKE_PROXY_BIN PEBBLET_BIN [OLD_PEBBLET_BIN]");
  process.exit(2);
}
if (!process.env.PEBBLET_TEST_ROOT) {
  console.error("bench: run me through scripts/test-session.sh (a private test session)");
  process.exit(2);
}
const inFlight = Number(process.env.BENCH_IN_FLIGHT ?? 16);
const overlapTurns = Number(process.env.BENCH_OVERLAP_TURNS ?? 1600);
const healthyTurns = Number(process.env.BENCH_HEALTHY_TURNS ?? 200);
const stuckTurns = 10;
// How long a healthy answer is waited for before the binary is reported as not answering.
const patienceMs = 15000;

// A server that accepts connections and never answers them.
async function startStuckServer() {
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on("error", () => {});
    socket.on("close", () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    baseUrl: `http://127.0.0.1:${server.address().port}`,
    connections: () => sockets.size,
    stop() {
      for (const s of sockets) s.destroy();
      server.close();
    },
  };
}

// One `pebblet call -` session whose lines carry ids. Answers with an id are matched by it; an
// answer without one (a binary that does not know ids) goes to the oldest line still waiting.
function idSession(binary, env) {
  const child = spawn(binary, ["call", "-"], { env, stdio: ["pipe", "pipe", "inherit"] });
  const waiting = new Map();
  let next = 0;
  readline.createInterface({ input: child.stdout, crlfDelay: Infinity }).on("line", (line) => {
    const answer = JSON.parse(line);
    const id = "id" in answer ? answer.id : waiting.keys().next().value;
    const resolve = waiting.get(id);
    waiting.delete(id);
    resolve?.(answer);
  });
  return {
    call(cmd, args) {
      const id = next++;
      return new Promise((resolve) => {
        waiting.set(id, resolve);
        child.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
      });
    },
    close() {
      child.stdin.end();
      child.kill("SIGKILL"); // a session stuck behind a silent server would never end by itself
      return new Promise((resolve) => child.once("exit", resolve));
    },
  };
}

// The anchor: the chat request posted straight to the fake proxy, as the host would post it.
async function measureDirect(proxyUrl) {
  const body = JSON.stringify({
    model: "gpt-4.1-mini",
    messages: [{ role: "user", content: "こんにちは" }],
    temperature: 0.7,
  });
  const post = async () => {
    const response = await fetch(`${proxyUrl}/v1/chat/completions`, {
      method: "POST",
      headers: { "content-type": "application/json", authorization: "Basic YmVuY2g6cHc=" },
      body,
    });
    await response.text();
  };
  for (let i = 0; i < 50; i++) await post();
  const samples = [];
  for (let i = 0; i < healthyTurns; i++) {
    const t0 = process.hrtime.bigint();
    await post();
    samples.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  let left = overlapTurns;
  const start = process.hrtime.bigint();
  await Promise.all(
    Array.from({ length: inFlight }, async () => {
      while (left-- > 0) await post();
    }),
  );
  return {
    throughput: overlapTurns / (Number(process.hrtime.bigint() - start) / 1e9),
    latency: samples.sort((a, b) => a - b),
  };
}

const within = (promise, ms) =>
  Promise.race([promise, new Promise((resolve) => setTimeout(() => resolve(null), ms))]);

function configWith(proxyUrl, binary, env) {
  const cfg = callOnce(binary, env, "get_config");
  cfg.provider = "open_ai";
  cfg.openai.base_url = proxyUrl;
  return cfg;
}

async function measure(binary, proxy, stuck) {
  const home = fs.mkdtempSync(`${process.env.PEBBLET_TEST_ROOT}/overlap-`);
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: `${home}/config`,
    XDG_DATA_HOME: `${home}/data`,
    XDG_CACHE_HOME: `${home}/cache`,
  };
  delete env.QUILLO_PROXY_URL;
  callOnce(binary, env, "proxy_set_credentials", { accountId: "bench", password: "pw" });
  const message = { text: "こんにちは" };
  const result = {};

  // Throughput: inFlight turns kept in flight on one session.
  {
    const s = idSession(binary, env);
    await s.call("save_config", { cfg: configWith(proxy.baseUrl, binary, env) });
    await Promise.all(Array.from({ length: inFlight }, () => s.call("send_text_message", message)));
    let left = overlapTurns;
    const start = process.hrtime.bigint();
    await Promise.all(
      Array.from({ length: inFlight }, async () => {
        while (left-- > 0) {
          const answer = await s.call("send_text_message", message);
          if (!("ok" in answer)) throw new Error(`turn failed: ${answer.error}`);
        }
      }),
    );
    result.throughput = overlapTurns / (Number(process.hrtime.bigint() - start) / 1e9);
    await s.close();
  }

  // Healthy turns while stuck ones wait.
  {
    const s = idSession(binary, env);
    await s.call("save_config", { cfg: configWith(stuck.baseUrl, binary, env) });
    const before = stuck.connections();
    for (let i = 0; i < stuckTurns; i++) s.call("send_text_message", message);
    const start = Date.now();
    while (stuck.connections() < before + 1 && Date.now() - start < patienceMs) {
      await new Promise((r) => setTimeout(r, 10));
    }
    await new Promise((r) => setTimeout(r, 200)); // let every stuck turn reach the server
    result.stuckReached = stuck.connections() - before;
    const saved = await within(
      s.call("save_config", { cfg: configWith(proxy.baseUrl, binary, env) }),
      patienceMs,
    );
    const samples = [];
    if (saved) {
      for (let i = 0; i < healthyTurns; i++) {
        const t0 = process.hrtime.bigint();
        const answer = await within(s.call("send_text_message", message), patienceMs);
        if (!answer) break;
        samples.push(Number(process.hrtime.bigint() - t0) / 1e6);
      }
    }
    result.healthy = samples.sort((a, b) => a - b);
    await s.close();
  }
  fs.rmSync(home, { recursive: true, force: true });
  return result;
}

const proxy = await startFakeProxy(fakeProxy);
const stuck = await startStuckServer();
try {
  const direct = await measureDirect(proxy.baseUrl);
  const results = [];
  for (const binary of binaries) results.push(await measure(binary, proxy, stuck));
  const names = binaries.length === 2 ? ["this build", "older build"] : ["this build"];
  const ms = (v) => `${v.toFixed(2)} ms`;
  const healthy = (r, p) => {
    if (r.healthy.length === 0) return `no answer in ${patienceMs / 1000} s`;
    const v = percentile(r.healthy, p);
    return `${ms(v)} (${(v / percentile(direct.latency, p)).toFixed(1)}×)`;
  };
  const rate = (v) => `${v.toFixed(0)} turns/s (${(v / direct.throughput).toFixed(2)}×)`;
  console.log("");
  console.log(
    `| \`pebblet call -\` with ids, loopback fake proxy | anchor: direct POST | ${names.join(" | ")} |`,
  );
  console.log(`|---|---|${names.map(() => "---").join("|")}|`);
  console.log(
    `| throughput, ${inFlight} in flight (${overlapTurns} turns; × anchor) | ${direct.throughput.toFixed(0)} posts/s | ${results.map((r) => rate(r.throughput)).join(" | ")} |`,
  );
  for (const p of [50, 99]) {
    console.log(
      `| healthy turn beside ${stuckTurns} stuck ones, p${p} (n=${healthyTurns}; × anchor) | ${ms(percentile(direct.latency, p))} | ${results.map((r) => healthy(r, p)).join(" | ")} |`,
    );
  }
  console.log(
    `| stuck turns that reached the silent server | – | ${results.map((r) => r.stuckReached).join(" | ")} |`,
  );
  if (results.length === 2) {
    console.log(
      `| throughput, this build / older build | | ${(results[0].throughput / results[1].throughput).toFixed(2)} | |`,
    );
  }
} finally {
  stuck.stop();
  proxy.stop();
}
