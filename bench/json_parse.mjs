// How long each program takes to read a JSON body of many keys, against a body of the same size
// holding one long string, measured in the same run (goal: at most 3× in each program):
//
//   - the desktop: a `pebblet call -` session reading JSON lines from standard input, each
//     {"cmd": "get_config", "args": BODY}; time from writing the line to its answer line;
//   - the proxy: POST /auth/request with BODY, which it reads before it refuses the address;
//   - the speech engine: POST /synthesis with BODY, which it reads (on a worker) before it refuses
//     the query for its missing text; time to the answer, and the time GET /version took while
//     such a body was being read (the loop that accepts connections must not wait for it).
//
// The two bodies are about 0.95 MB (under the proxy's and the engine's 1 MiB body limits);
// the many-keys one is {"email": "not-an-address", "k0": 0, "k1": 0, ...}, about 80 000 keys.
// Requests alternate between the two bodies.
//
//   node bench/json_parse.mjs PATH/TO/pebblet PATH/TO/pebblet-proxy PATH/TO/pebblet-voice
//     (BENCH_ONLY=json-parse bench/run.sh passes the programs beside pebblet)
//
// Environment: BENCH_PARSE_RUNS (requests of each body per program, default 15).
import http from "node:http";
import path from "node:path";
import { performance } from "node:perf_hooks";
import readline from "node:readline";
import { positiveFromEnv, privateRun, stop, withoutOwnSettings } from "./lib/processes.mjs";
import { anchoredRow, percentile, printReport, sorted } from "./lib/table.mjs";

const [pebblet, proxyBin, engineBin] = process.argv.slice(2);
if (!pebblet || !proxyBin || !engineBin) {
  console.error("usage: node bench/json_parse.mjs PEBBLET PEBBLET_PROXY PEBBLET_VOICE");
  process.exit(2);
}
const RUNS = positiveFromEnv("BENCH_PARSE_RUNS", 15);
const SIZE = 950_000;
const GOAL = 3;

function manyKeys() {
  let body = '{"email":"not-an-address"';
  for (let i = 0; body.length < SIZE - 20; ++i) body += `,"k${i}":0`;
  return body + "}";
}
function oneString(length) {
  const head = '{"email":"not-an-address","pad":"';
  return head + "x".repeat(length - head.length - 2) + '"}';
}
const MANY = manyKeys();
const ONE = oneString(MANY.length);

/** One request to 127.0.0.1 with `body`; resolves with { status, ms }. */
function request(url, method, body) {
  return new Promise((resolve, reject) => {
    const t0 = performance.now();
    const req = http.request(url, { method, agent: false }, (res) => {
      res.resume();
      res.on("end", () => resolve({ status: res.statusCode, ms: performance.now() - t0 }));
    });
    req.on("error", reject);
    if (body !== undefined) {
      req.setHeader("Content-Type", "application/json");
      req.setHeader("Content-Length", Buffer.byteLength(body));
      req.end(body);
    } else {
      req.end();
    }
  });
}

/** Alternates the two bodies through `send(body)` (resolving with ms); { many, one } timings. */
async function alternate(send) {
  const many = [];
  const one = [];
  await send(ONE); // warm-up: first connections, first pages
  for (let i = 0; i < RUNS; ++i) {
    many.push(await send(MANY));
    one.push(await send(ONE));
  }
  return { many: sorted(many), one: sorted(one) };
}

const run = privateRun("pebblet-bench-parse-");
const env = withoutOwnSettings(run.env);
const rows = [];
const notes = [];
const failures = [];
const judge = (name, t) => {
  rows.push(anchoredRow(name, "ms to answer, many keys", t.many, "one string", t.one, 1));
  const ratio = percentile(t.many, 50) / percentile(t.one, 50);
  if (!(ratio <= GOAL)) failures.push(`${name}: many keys took ${ratio.toFixed(2)}× one string`);
};

// The desktop: one `pebblet call -` session.
{
  const child = run.spawn(pebblet, ["call", "-"], { env, stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: child.stdout, crlfDelay: Infinity });
  const answers = lines[Symbol.asyncIterator]();
  const send = async (body) => {
    const t0 = performance.now();
    child.stdin.write(`{"cmd":"get_config","args":${body}}\n`);
    const { done } = await answers.next();
    if (done) throw new Error("pebblet call - ended early");
    return performance.now() - t0;
  };
  judge("desktop (pebblet call -)", await alternate(send));
  child.stdin.end();
  await stop(child, "pebblet call -");
}

// The proxy.
{
  const { child, match } = await run.startReady(
    [proxyBin, "--port", "0", "--database", path.join(run.root, "proxy.db"), "--mailer", "console"],
    { env, stdio: ["ignore", "pipe", "pipe"] },
    /^pebblet-proxy ready on (http:\/\/127\.0\.0\.1:\d+)$/,
    "pebblet-proxy",
  );
  const url = `${match[1]}/auth/request`;
  const send = async (body) => {
    const { status, ms } = await request(url, "POST", body);
    if (status !== 400) throw new Error(`the proxy answered ${status}, not 400`);
    return ms;
  };
  judge("proxy (/auth/request)", await alternate(send));
  await stop(child, "pebblet-proxy");
}

// The speech engine, and its loop while a many-keys body is read.
{
  const { child, match } = await run.startReady(
    [engineBin, "--port", "0"],
    { env, stdio: ["ignore", "pipe", "pipe"] },
    /^pebblet-voice ready on (http:\/\/127\.0\.0\.1:\d+)$/,
    "pebblet-voice",
  );
  const base = match[1];
  const send = async (body) => {
    const { status, ms } = await request(`${base}/synthesis?speaker=3`, "POST", body);
    if (status !== 422) throw new Error(`the engine answered ${status}, not 422`);
    return ms;
  };
  judge("engine (/synthesis)", await alternate(send));
  const beside = [];
  const alone = [];
  for (let i = 0; i < RUNS; ++i) {
    alone.push((await request(`${base}/version`, "GET")).ms);
    const reading = request(`${base}/synthesis?speaker=3`, "POST", MANY);
    beside.push((await request(`${base}/version`, "GET")).ms);
    await reading;
  }
  rows.push(
    anchoredRow(
      "engine (GET /version)",
      "ms, beside a many-keys body",
      sorted(beside),
      "alone",
      sorted(alone),
      1,
    ),
  );
  await stop(child, "pebblet-voice");
}

notes.push(
  `bodies of ${MANY.length} bytes: ${MANY.split(",").length - 1} keys, or one string; ` +
    `${RUNS} of each per program, alternating`,
);
printReport({
  title: "Reading JSON bodies: many keys against one string of the same size",
  rows,
  notes,
  footnote: `goal: many keys at most ${GOAL}× one string in each program`,
  failures,
});
