// Host overhead of one text turn: `send_text_message` through `pebblet call -` against the loopback
// fake proxy, which answers at once. Prints a table. Run through bench/run.sh (private session with
// its own keyring and HOME).
//
//   node bench/text_turn.mjs PEBBLET_BIN FAKE_PROXY_BIN
//
// Environment: BENCH_TURNS (sequential turns, default 1000), BENCH_IN_FLIGHT (parallel callers,
// default 16), BENCH_PARALLEL_TURNS (turns per parallel caller, default 100).
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import readline from "node:readline";

const [binary, fakeProxy] = process.argv.slice(2);
if (!binary || !fs.existsSync(binary) || !fakeProxy || !fs.existsSync(fakeProxy)) {
  console.error("usage: node bench/text_turn.mjs PEBBLET_BIN FAKE_PROXY_BIN");
  process.exit(2);
}
if (!process.env.PEBBLET_TEST_ROOT) {
  console.error("bench: run me through bench/run.sh (a private test session)");
  process.exit(2);
}
const turns = Number(process.env.BENCH_TURNS ?? 1000);
const inFlight = Number(process.env.BENCH_IN_FLIGHT ?? 16);
const parallelTurns = Number(process.env.BENCH_PARALLEL_TURNS ?? 100);

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];

// The fake proxy prints its base URL on its first line and serves until its stdin closes.
const proxy = spawn(fakeProxy, [], { stdio: ["pipe", "pipe", "inherit"] });
const baseUrl = await new Promise((resolve, reject) => {
  readline.createInterface({ input: proxy.stdout }).once("line", resolve);
  proxy.once("exit", (code) => reject(new Error(`fake proxy exited (${code})`)));
});
const env = { ...process.env, QUILLO_PROXY_URL: baseUrl };

// A stored account, so that every turn reads the keyring and sends Basic authentication.
const stored = spawnSync(binary, ["call", "proxy_set_credentials", '{"accountId":"bench","password":"pw"}'], {
  env,
  encoding: "utf8",
});
if (stored.status !== 0) throw new Error(`storing the bench account failed: ${stored.stderr}`);

// One `pebblet call -` session; resolves each answer line in order.
function session() {
  const child = spawn(binary, ["call", "-"], { env, stdio: ["pipe", "pipe", "inherit"] });
  const waiting = [];
  readline.createInterface({ input: child.stdout }).on("line", (line) => waiting.shift()(JSON.parse(line)));
  const line = JSON.stringify({ cmd: "send_text_message", args: { text: "こんにちは" } }) + "\n";
  return {
    turn() {
      return new Promise((resolve) => {
        waiting.push(resolve);
        child.stdin.write(line);
      });
    },
    close() {
      child.stdin.end();
      return new Promise((resolve) => child.once("exit", resolve));
    },
  };
}

async function sequential() {
  const s = session();
  for (let i = 0; i < 20; i++) await s.turn(); // warm-up: first connection, first keyring call
  const samples = [];
  for (let i = 0; i < turns; i++) {
    const start = process.hrtime.bigint();
    const answer = await s.turn();
    samples.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (!answer.ok) throw new Error(`turn failed: ${answer.error}`);
  }
  await s.close();
  return samples.sort((a, b) => a - b);
}

async function parallel() {
  const sessions = Array.from({ length: inFlight }, session);
  await Promise.all(sessions.map((s) => s.turn()));
  const start = process.hrtime.bigint();
  await Promise.all(
    sessions.map(async (s) => {
      for (let i = 0; i < parallelTurns; i++) {
        const answer = await s.turn();
        if (!answer.ok) throw new Error(`turn failed: ${answer.error}`);
      }
    }),
  );
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  await Promise.all(sessions.map((s) => s.close()));
  return (inFlight * parallelTurns) / seconds;
}

try {
  const samples = await sequential();
  const throughput = await parallel();
  console.log("");
  console.log("| text turn (loopback fake proxy, keyring account)   | figure |");
  console.log("|---|---|");
  console.log(`| sequential turns through \`pebblet call -\` (n=${turns}), p50 | ${percentile(samples, 50).toFixed(2)} ms |`);
  console.log(`| sequential turns, p99 | ${percentile(samples, 99).toFixed(2)} ms |`);
  console.log(`| sequential turns, max | ${samples[samples.length - 1].toFixed(2)} ms |`);
  console.log(`| throughput, ${inFlight} turns in flight (${inFlight} callers × ${parallelTurns}) | ${throughput.toFixed(0)} turns/s |`);
} finally {
  proxy.stdin.end();
  proxy.kill("SIGTERM");
}
