// Host overhead of one text turn: `send_text_message` through `pebblet call -` against the loopback
// fake proxy, which answers at once. Prints a table. Run through bench/run.sh (private session with
// its own keyring and HOME).
//
//   node bench/text_turn.mjs PEBBLET_BIN FAKE_PROXY_BIN
//
// Environment: BENCH_TURNS (sequential turns, default 1000), BENCH_IN_FLIGHT (parallel callers,
// default 16), BENCH_PARALLEL_TURNS (turns per parallel caller, default 100).
import fs from "node:fs";
import { callOnce, percentile, session, startFakeProxy, timeSequential } from "./call-session.mjs";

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
const message = { text: "こんにちは" };

const proxy = await startFakeProxy(fakeProxy);
const env = { ...process.env, QUILLO_PROXY_URL: proxy.baseUrl };
try {
  // A stored account, so that every turn reads the keyring and sends Basic authentication.
  callOnce(binary, env, "proxy_set_credentials", { accountId: "bench", password: "pw" });

  const s = session(binary, env);
  const samples = await timeSequential(s, turns, 20, "send_text_message", message);
  await s.close();

  // Several callers at once, each with one turn in flight.
  const callers = Array.from({ length: inFlight }, () => session(binary, env));
  await Promise.all(callers.map((c) => c.call("send_text_message", message)));
  const start = process.hrtime.bigint();
  await Promise.all(
    callers.map(async (c) => {
      for (let i = 0; i < parallelTurns; i++) {
        const answer = await c.call("send_text_message", message);
        if (!answer.ok) throw new Error(`turn failed: ${answer.error}`);
      }
    }),
  );
  const throughput = (inFlight * parallelTurns) / (Number(process.hrtime.bigint() - start) / 1e9);
  await Promise.all(callers.map((c) => c.close()));

  console.log("");
  console.log("| text turn (loopback fake proxy, keyring account) | figure |");
  console.log("|---|---|");
  console.log(`| sequential turns through \`pebblet call -\` (n=${turns}), p50 | ${percentile(samples, 50).toFixed(2)} ms |`);
  console.log(`| sequential turns, p99 | ${percentile(samples, 99).toFixed(2)} ms |`);
  console.log(`| throughput, ${inFlight} turns in flight (${inFlight} callers × ${parallelTurns}) | ${throughput.toFixed(0)} turns/s |`);
} finally {
  proxy.stop();
}
