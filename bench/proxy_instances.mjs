// The account and chat proxy (pebblet-proxy) on its two kinds of database, and as two instances
// sharing one: requests per second and latency with 64 clients at once, all cases in one run
// against the same loopback stand-in upstream, so that they share the machine's noise. Cases:
//
//   (a) one instance on SQLite (the anchor: the ratios are against it);
//   (b) one instance on PostgreSQL;
//   (c) two instances sharing that PostgreSQL database, the clients split evenly over them;
//   (d) as (c), on a database whose commits wait for the disk (PostgreSQL's default).
//
// (a) to (c) compare like with like: SQLite runs in WAL mode with synchronous=NORMAL (a commit
// does not wait for the disk; a power cut may lose the last ones, never corrupt the file), so
// the PostgreSQL database of (b) and (c) has synchronous_commit=off, the same promise. (d) shows
// what a deployment that keeps PostgreSQL's default pays for durable commits on this disk.
//
// Each client sends a chat request (POST /v1/chat/completions, Basic credentials of one account,
// keep-alive connection) as soon as its last one is answered; each request takes one unit of the
// daily allowance in the database, so each is one atomic write there. Rounds run every case in
// turn, the order rotating; the median round is shown, latencies are over all rounds.
//
// The benchmark starts its own throw-away PostgreSQL server (initdb and pg_ctl of PostgreSQL 15,
// as the `postgres` user when run as root, data in a temporary folder, unix socket only) and
// stops and removes it at the end, on failure and on Ctrl-C too; a watchdog process does the same
// should this process be killed outright. The stand-in upstream is bench/proxy.mjs's (its own
// process, answering every chat request at once).
//
//   node bench/proxy_instances.mjs PATH/TO/pebblet-proxy
//     (bench/run.sh passes the pebblet-proxy beside pebblet; BENCH_ONLY=proxy-instances runs
//     this alone)
//
// Environment: BENCH_INSTANCES_CLIENTS (clients at once, default 64), BENCH_INSTANCES_SECONDS
// (length of one timed load, default 5), BENCH_INSTANCES_ROUNDS (rounds, default 3),
// PEBBLET_PG_BIN (the folder of initdb, pg_ctl and psql; default /usr/lib/postgresql/15/bin).
import { execFileSync, spawn as spawnPlain, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { fileURLToPath } from "node:url";
import {
  positiveFromEnv,
  privateEnv,
  privateRun,
  stop,
  withoutOwnSettings,
} from "./lib/processes.mjs";
import {
  CHAT_BODY,
  cpuSeconds,
  post,
  PROXY_READY,
  proxyArgs,
  proxyEnv,
  register,
  rpsRange,
} from "./lib/proxy_load.mjs";
import {
  anchoredRateRow,
  anchoredRow,
  fixed,
  median,
  percentile,
  printReport,
  sorted,
  times,
} from "./lib/table.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

const [proxyBin] = process.argv.slice(2);
if (!proxyBin || !fs.existsSync(proxyBin)) {
  console.error(
    `usage: node bench/proxy_instances.mjs PATH/TO/pebblet-proxy (no proxy at ${proxyBin ?? "nothing"}; build the target pebblet-proxy)`,
  );
  process.exit(2);
}
const clients = positiveFromEnv("BENCH_INSTANCES_CLIENTS", 64);
const seconds = positiveFromEnv("BENCH_INSTANCES_SECONDS", 5);
const rounds = positiveFromEnv("BENCH_INSTANCES_ROUNDS", 3);
const pgBin = process.env.PEBBLET_PG_BIN || "/usr/lib/postgresql/15/bin";
for (const tool of ["initdb", "pg_ctl", "psql"]) {
  if (!fs.existsSync(path.join(pgBin, tool))) {
    console.error(
      `bench: no ${tool} in ${pgBin} (install postgresql-15, or set PEBBLET_PG_BIN to the folder of initdb, pg_ctl and psql)`,
    );
    process.exit(2);
  }
}

// --- the throw-away PostgreSQL server ---------------------------------------------------------

/**
 * Starts a PostgreSQL server in a new temporary folder, listening on a unix socket in it only.
 * It is stopped and the folder removed when this process exits in any way it can notice, and by
 * a watchdog (a shell in its own session, waiting for the end of a pipe only this process holds)
 * when it cannot.
 */
function startPostgres() {
  const asRoot = process.getuid() === 0;
  // As root the server runs as postgres, which must reach the folder: TMPDIR may be private.
  const base = process.getuid?.() === 0 ? "/tmp" : os.tmpdir();
  const dir = fs.mkdtempSync(path.join(base, "pebblet-bench-pg-"));
  const data = path.join(dir, "data");
  const log = path.join(dir, "server.log");
  // Only the folder names the socket: any port number is free in it.
  const port = 20000 + (process.pid % 20000);
  // PostgreSQL refuses to run as root: its programs then run as the `postgres` system user.
  const owner = (tool, args) =>
    asRoot ? ["runuser", ["-u", "postgres", "--", tool, ...args]] : [tool, args];
  const pg = (name) => path.join(pgBin, name);
  const stopArgs = ["-D", data, "-m", "immediate", "-w", "stop"];
  let stopped = false;
  const stopNow = () => {
    if (stopped) return;
    stopped = true;
    const [cmd, args] = owner(pg("pg_ctl"), stopArgs);
    spawnSync(cmd, args, { stdio: "ignore" });
    fs.rmSync(dir, { recursive: true, force: true });
  };
  process.on("exit", stopNow);
  if (asRoot) {
    const uid = Number(execFileSync("id", ["-u", "postgres"], { encoding: "utf8" }));
    const gid = Number(execFileSync("id", ["-g", "postgres"], { encoding: "utf8" }));
    fs.chownSync(dir, uid, gid);
  }
  const quote = (s) => `'${s.replaceAll("'", "'\\''")}'`;
  const [stopCmd, stopCmdArgs] = owner(pg("pg_ctl"), stopArgs);
  const watchdog = spawnPlain(
    "/bin/sh",
    [
      "-c",
      `exec >/dev/null 2>&1; read _; ${[stopCmd, ...stopCmdArgs].map(quote).join(" ")}; rm -rf ${quote(dir)}`,
    ],
    { stdio: ["pipe", "ignore", "ignore"], detached: true },
  );
  watchdog.unref();

  const run = (tool, args, what) => {
    const [cmd, cmdArgs] = owner(tool, args);
    const r = spawnSync(cmd, cmdArgs, { encoding: "utf8" });
    if (r.status !== 0) {
      const logText = fs.existsSync(log) ? fs.readFileSync(log, "utf8").slice(-1500) : "";
      throw new Error(`${what} failed: ${(r.stderr || r.stdout || "").trim()} ${logText}`.trim());
    }
    return r.stdout;
  };
  run(
    pg("initdb"),
    ["-D", data, "-A", "trust", "-U", "postgres", "-E", "UTF8", "--locale=C", "--no-instructions"],
    "initdb",
  );
  run(
    pg("pg_ctl"),
    [
      "-D",
      data,
      "-l",
      log,
      "-o",
      `-k ${dir} -p ${port} -c listen_addresses= -c max_connections=100`,
      "-w",
      "-t",
      "60",
      "start",
    ],
    "starting PostgreSQL",
  );
  const url = (db) => `postgresql:///${db}?host=${dir}&port=${port}&user=postgres`;
  /** The rows of `sql` in database `db` as text: columns split by "|", one row a line. */
  const psql = (db, sql) =>
    execFileSync(
      pg("psql"),
      ["-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", url(db), "-c", sql],
      {
        encoding: "utf8",
      },
    ).trim();
  return {
    url,
    psql,
    stop: () => {
      stopNow();
      watchdog.stdin.end();
    },
  };
}

// --- CPU ----------------------------------------------------------------------------------------

/** The machine's busy and total CPU time so far (jiffies, all cores), from /proc/stat. */
function machineCpu() {
  const [, ...v] = fs.readFileSync("/proc/stat", "utf8").split("\n")[0].trim().split(/\s+/);
  const n = v.map(Number);
  const idle = n[3] + (n[4] ?? 0);
  const total = n.slice(0, 8).reduce((a, b) => a + b, 0);
  return { busy: total - idle, total };
}

// --- the run --------------------------------------------------------------------------------------

const sandbox = privateRun("pebblet-bench-instances-");
const root = sandbox.root;
// The proxies' upstream is the stand-in, whatever the caller's environment says.
const childEnv = privateEnv(root, withoutOwnSettings(process.env));
const rows = [];
const notes = [];
const failures = [];
const started = [];
let pgServer;
let upstream;

try {
  pgServer = startPostgres();
  pgServer.psql("postgres", "CREATE DATABASE bench_async");
  pgServer.psql("postgres", "ALTER DATABASE bench_async SET synchronous_commit = off");
  pgServer.psql("postgres", "CREATE DATABASE bench_durable");

  upstream = await sandbox.startReady(
    [process.execPath, path.join(here, "proxy.mjs"), "--stand-in-upstream"],
    { env: childEnv, stdio: ["pipe", "pipe", "inherit"] },
    /^ready (\d+)$/,
    "the stand-in upstream",
  );
  const upstreamUrl = `http://127.0.0.1:${upstream.match[1]}`;

  /** A pebblet-proxy on `database`; { url, child, lines, log }. */
  const startProxy = async (name, database) => {
    const log = path.join(root, `${name}.log`);
    const logFd = fs.openSync(log, "w");
    try {
      const p = await sandbox.startReady(
        // fd 3 is one end of a socketpair held by this process: the proxy stops when it closes,
        // so that no proxy outlives a run killed outright.
        [proxyBin, ...proxyArgs(database, ["--control-fd", "3"])],
        { env: proxyEnv(childEnv, upstreamUrl), stdio: ["ignore", "pipe", logFd, "pipe"] },
        PROXY_READY,
        `pebblet-proxy (${name})`,
      );
      const proxy = { name, url: p.match[1], child: p.child, lines: p.lines, log };
      started.push(proxy);
      return proxy;
    } finally {
      fs.closeSync(logFd);
    }
  };

  // The two instances of each PostgreSQL database start at once: they race in its migration.
  const [sqliteProxy, pgA, pgB, durableA, durableB] = await Promise.all([
    startProxy("sqlite", path.join(root, "proxy.sqlite")),
    startProxy("pg-1", pgServer.url("bench_async")),
    startProxy("pg-2", pgServer.url("bench_async")),
    startProxy("pg-durable-1", pgServer.url("bench_durable")),
    startProxy("pg-durable-2", pgServer.url("bench_durable")),
  ]);

  /**
   * Registers an account through `via` as the desktop does, then checks its credentials on every
   * proxy of `all`, so that each has the check cached before the clock starts (it keeps it for
   * five minutes). The Basic header of the account.
   */
  const account = async (via, all) => {
    const agent = new http.Agent({ keepAlive: false });
    const { id, basic } = await register({
      url: via.url,
      lines: via.lines,
      agent,
      email: `bench-${via.name}@example.com`,
      password: "bench password 1",
      where: via.name,
    });
    for (const p of all) {
      const v = await post(`${p.url}/auth/validate`, agent, basic, "");
      if (v.status !== 200 || !JSON.parse(v.body).ok) {
        throw new Error(`/auth/validate on ${p.name} answered ${v.status}: ${v.body}`);
      }
    }
    return { id, basic };
  };
  const sqliteAccount = await account(sqliteProxy, [sqliteProxy]);
  const asyncAccount = await account(pgA, [pgA, pgB]);
  const durableAccount = await account(durableA, [durableA, durableB]);

  const cases = [
    { key: "a", label: "(a) one instance, SQLite", proxies: [sqliteProxy], who: sqliteAccount },
    { key: "b", label: "(b) one instance, PostgreSQL", proxies: [pgA], who: asyncAccount },
    {
      key: "c",
      label: "(c) two instances, one PostgreSQL",
      proxies: [pgA, pgB],
      who: asyncAccount,
    },
    {
      key: "d",
      label: "(d) as (c), durable commits",
      proxies: [durableA, durableB],
      who: durableAccount,
    },
  ];
  // Requests answered 200 per database, to hold against the units it counted.
  const answered = new Map();

  /** `clients` loops over the case's proxies (client i on proxy i mod n), 1 s untimed first. */
  const load = async (c) => {
    const agents = c.proxies.map(
      (_, i) =>
        new http.Agent({
          keepAlive: true,
          maxSockets: Math.ceil((clients - i) / c.proxies.length),
        }),
    );
    const latencies = [];
    let failed = 0;
    let firstFailure = "";
    let ok = 0;
    const worker = async (i, until, record) => {
      const p = c.proxies[i % c.proxies.length];
      const agent = agents[i % c.proxies.length];
      while (performance.now() < until) {
        try {
          const r = await post(`${p.url}/v1/chat/completions`, agent, c.who.basic, CHAT_BODY);
          if (r.status === 200) {
            ok++;
            if (record) latencies.push(r.ms);
          } else {
            failed++;
            firstFailure ||= `${p.name}: ${r.status} ${r.body.slice(0, 200)}`;
          }
        } catch (error) {
          failed++;
          firstFailure ||= `${p.name}: ${error.message}`;
        }
      }
    };
    const cpuBefore = c.proxies.map((p) => cpuSeconds(p.child.pid));
    const machineBefore = machineCpu();
    try {
      const warm = performance.now() + 1000;
      await Promise.all(Array.from({ length: clients }, (_, i) => worker(i, warm, false)));
      const t0 = performance.now();
      const until = t0 + seconds * 1000;
      await Promise.all(Array.from({ length: clients }, (_, i) => worker(i, until, true)));
      const elapsed = (performance.now() - t0) / 1000;
      const machineAfter = machineCpu();
      answered.set(c.who.id, (answered.get(c.who.id) ?? 0) + ok);
      return {
        rps: latencies.length / elapsed,
        latencies,
        failed,
        firstFailure,
        proxyCpu: c.proxies.reduce((sum, p, i) => sum + cpuSeconds(p.child.pid) - cpuBefore[i], 0),
        busy: (machineAfter.busy - machineBefore.busy) / (machineAfter.total - machineBefore.total),
        wall: elapsed + 1,
      };
    } finally {
      for (const agent of agents) agent.destroy();
    }
  };

  const results = new Map(cases.map((c) => [c.key, []]));
  for (let round = 0; round < rounds; round++) {
    const order = cases.map((_, i) => cases[(i + round) % cases.length]);
    for (const c of order) results.get(c.key).push(await load(c));
  }

  const rps = (list) => median(list.map((r) => r.rps));
  const lat = (list) => sorted(list.flatMap((r) => r.latencies));
  const anchor = results.get("a");
  const [aRps, aLat] = [rps(anchor), lat(anchor)];
  for (const c of cases) {
    const list = results.get(c.key);
    const l = lat(list);
    if (c === cases[0]) {
      rows.push(
        [c.label, "requests/s (median round)", fixed(rps(list), 0)],
        ["", "latency, ms", fixed(percentile(l, 50), 2), fixed(percentile(l, 99), 2)],
      );
      continue;
    }
    const latency = anchoredRow("", "latency, ms", l, "(a)", aLat, 2);
    latency[7] += ` (p99 ${times(percentile(l, 99), percentile(aLat, 99))})`;
    rows.push(
      anchoredRateRow(c.label, "requests/s (median round)", rps(list), "(a)", aRps),
      latency,
    );
  }

  notes.push(
    `${clients} clients at once, each on its own keep-alive connection; ${rounds} round(s) of ` +
      `${seconds} s per case (after 1 s untimed), the order of the cases rotating each round; ` +
      `two instances: the clients split evenly over them`,
    `requests/s per round: ${cases.map((c) => `(${c.key}) ${rpsRange(results.get(c.key))}`).join(", ")}`,
    `CPU (${os.cpus().length} cores here, one core = 100 %): pebblet-proxy process(es) / whole machine busy ` +
      `during the load: ${cases
        .map((c) => {
          const list = results.get(c.key);
          const wall = list.reduce((s, r) => s + r.wall, 0);
          const proxy = list.reduce((s, r) => s + r.proxyCpu, 0);
          const busy = median(list.map((r) => r.busy));
          return `(${c.key}) ${fixed((100 * proxy) / wall, 0)} % / ${fixed(100 * busy, 0)} % of all`;
        })
        .join(", ")}`,
    `every request takes one unit of one account's daily allowance (an INSERT … ON CONFLICT … ` +
      `DO UPDATE … WHERE count < limit); SQLite: WAL, synchronous=NORMAL; PostgreSQL 15 on a unix ` +
      `socket, (b)/(c) synchronous_commit=off, (d) synchronous_commit=on (its default)`,
  );

  // The database counted one unit for every request answered 200 (the untimed ones included),
  // however many instances wrote at once.
  for (const [db, who] of [
    ["bench_async", asyncAccount],
    ["bench_durable", durableAccount],
  ]) {
    const counted = Number(
      pgServer.psql(db, `SELECT COALESCE(SUM(count), 0) FROM usage WHERE account_id = '${who.id}'`),
    );
    const want = answered.get(who.id) ?? 0;
    if (counted !== want) {
      failures.push(`${db}: ${counted} units counted for ${want} requests answered 200`);
    } else {
      notes.push(`${db}: ${counted} units counted for ${want} requests answered 200 (equal)`);
    }
  }
  for (const c of cases) {
    for (const r of results.get(c.key).filter((x) => x.failed)) {
      failures.push(
        `${c.label}: ${r.failed} request(s) failed under load, first: ${r.firstFailure}`,
      );
    }
  }
} catch (error) {
  const logs = started
    .map((p) => `${p.name}: ${fs.readFileSync(p.log, "utf8").trim().slice(-400) || "empty"}`)
    .join("; ");
  failures.push(`${error.message}${logs ? ` (proxy logs: ${logs})` : ""}`);
} finally {
  for (const p of started) await stop(p.child, `pebblet-proxy (${p.name})`);
  if (upstream) {
    upstream.child.stdin.end();
    await stop(upstream.child, "the stand-in upstream");
  }
  pgServer?.stop();
}

printReport({
  title: `Account and chat proxy: SQLite, PostgreSQL, two instances — ${proxyBin}`,
  rows,
  notes,
  footnote:
    "(ratios are value / (a) at p50, and at p99 where marked; for requests/s the figure is in the p50 column)",
  failures,
});
