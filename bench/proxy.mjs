// What the account and chat proxy (pebblet-proxy) adds to a chat request, measured against the
// same loopback stand-in upstream called directly in this run (the machine is shared: the anchor
// shares its noise). Prints one table:
//
//   - one chat request at a time (POST /v1/chat/completions with Basic credentials, one
//     keep-alive connection): the client's wall time through the proxy against a direct call of
//     the upstream's /chat/completions with the same body, interleaved request by request,
//     p50/p99, the overhead (proxy − direct) and the ratio;
//   - 64 clients at once, each on its own keep-alive connection, sending the next request as
//     soon as the last is answered: requests per second through the proxy and directly (rounds
//     alternate proxy and direct; the median round is shown), and the latency under that load;
//   - the proxy's memory: VmRSS idle after start, idle with an account registered and its
//     credentials checked, sampled under the 64-client load (largest sample), VmHWM over the
//     load (the peak is reset before it, so that the Argon2 runs of the registration do not
//     count), and idle again after the load.
//
// The stand-in upstream is a Node HTTP server in a process of its own (this script run with
// --stand-in-upstream), answering every chat request at once with a small fixed completion, so
// that it shares no event loop with the load generator. CPU seconds of the proxy, the stand-in
// and the load generator during the load are printed under the table: on a small machine the
// direct anchor is bounded by the two Node processes, not by the network.
//
//   node bench/proxy.mjs PATH/TO/pebblet-proxy
//     (bench/run.sh passes the pebblet-proxy beside pebblet; BENCH_ONLY=proxy runs this alone)
//
// Environment: BENCH_PROXY_RUNS (sequential requests on each side, default 1000),
// BENCH_PROXY_CLIENTS (clients at once, default 64), BENCH_PROXY_SECONDS (length of one load
// round, default 5), BENCH_PROXY_ROUNDS (load rounds on each side, default 3).
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { clearInterval, setInterval, setTimeout } from "node:timers";
import { fileURLToPath } from "node:url";
import {
  positiveFromEnv,
  privateEnv,
  privateRun,
  withoutOwnSettings,
  stop,
} from "./lib/processes.mjs";
import {
  CHAT_BODY,
  CHAT_MODEL,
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
  differenceRow,
  fixed,
  median,
  printReport,
  sorted,
} from "./lib/table.mjs";

// --- the stand-in upstream (its own process) ------------------------------------------------------

const COMPLETION = (model) =>
  JSON.stringify({
    id: "chatcmpl-bench",
    object: "chat.completion",
    created: 1767225600,
    model,
    choices: [
      {
        index: 0,
        message: { role: "assistant", content: "はい、聞こえているのだ。" },
        finish_reason: "stop",
      },
    ],
    usage: { prompt_tokens: 12, completion_tokens: 9, total_tokens: 21 },
  });

if (process.argv[2] === "--stand-in-upstream") {
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      let model = "";
      try {
        model = String(JSON.parse(Buffer.concat(chunks).toString("utf8")).model ?? "");
      } catch {
        // Answered below as a bad request.
      }
      if (req.method !== "POST" || req.url !== "/chat/completions" || !model) {
        res.writeHead(400, { "Content-Type": "application/json" });
        res.end('{"error":{"message":"the stand-in answers POST /chat/completions only"}}');
        return;
      }
      const body = COMPLETION(model);
      res.writeHead(200, {
        "Content-Type": "application/json",
        "Content-Length": Buffer.byteLength(body),
      });
      res.end(body);
    });
  });
  server.keepAliveTimeout = 60000;
  server.listen(0, "127.0.0.1", () => console.log(`ready ${server.address().port}`));
  // Ends with its parent: the parent holds our standard input open.
  process.stdin.on("end", () => process.exit(0));
  process.stdin.resume();
} else {
  await main();
}

async function main() {
  const [proxyBin] = process.argv.slice(2);
  if (!proxyBin || !fs.existsSync(proxyBin)) {
    console.error(
      `usage: node bench/proxy.mjs PATH/TO/pebblet-proxy (no proxy at ${proxyBin ?? "nothing"}; build the target pebblet-proxy)`,
    );
    process.exit(2);
  }
  const runs = positiveFromEnv("BENCH_PROXY_RUNS", 1000);
  const clients = positiveFromEnv("BENCH_PROXY_CLIENTS", 64);
  const seconds = positiveFromEnv("BENCH_PROXY_SECONDS", 5);
  const rounds = positiveFromEnv("BENCH_PROXY_ROUNDS", 3);

  // --- the private folder and the processes we start ------------------------------------------

  const sandbox = privateRun("pebblet-bench-proxy-");
  const root = sandbox.root;
  // The proxy's upstream is the stand-in, whatever the caller's environment says.
  const childEnv = privateEnv(root, withoutOwnSettings(process.env));

  // --- HTTP --------------------------------------------------------------------------------------

  const vm = (pid) => {
    const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
    const kib = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, "m"))?.[1]);
    return { rss: kib("VmRSS"), hwm: kib("VmHWM") };
  };
  const ownCpuSeconds = () => {
    const u = process.cpuUsage();
    return (u.user + u.system) / 1e6;
  };

  // --- the run -------------------------------------------------------------------------------------

  const upstream = await sandbox.startReady(
    [process.execPath, fileURLToPath(import.meta.url), "--stand-in-upstream"],
    { env: childEnv, stdio: ["pipe", "pipe", "inherit"] },
    /^ready (\d+)$/,
    "the stand-in upstream",
  );
  const upstreamUrl = `http://127.0.0.1:${upstream.match[1]}`;
  const proxyLog = path.join(root, "proxy.log");
  const logFd = fs.openSync(proxyLog, "w");
  let proxy;
  try {
    proxy = await sandbox.startReady(
      [proxyBin, ...proxyArgs(path.join(root, "proxy.sqlite"))],
      { env: proxyEnv(childEnv, upstreamUrl), stdio: ["ignore", "pipe", logFd] },
      PROXY_READY,
      "pebblet-proxy",
    );
  } finally {
    fs.closeSync(logFd);
  }
  const proxyUrl = proxy.match[1];
  const proxyPid = proxy.child.pid;
  const proxyLogTail = () => fs.readFileSync(proxyLog, "utf8").trim().slice(-600);

  const rows = [];
  const notes = [];
  const failures = [];
  const mib = (kib) => fixed(kib / 1024, 1);

  try {
    const idleAtStart = vm(proxyPid);

    // An account, registered as the desktop does, with the console mailer's code.
    const agent0 = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const { basic } = await register({
      url: proxyUrl,
      lines: proxy.lines,
      agent: agent0,
      email: "bench@example.com",
      password: "bench password 1",
    });
    agent0.destroy();
    const viaProxy = { url: `${proxyUrl}/v1/chat/completions`, headers: basic };
    const direct = {
      url: `${upstreamUrl}/chat/completions`,
      headers: { Authorization: "Bearer bench-upstream-key" },
    };

    const checked = async (side, agent) => {
      const r = await post(side.url, agent, side.headers, CHAT_BODY);
      if (r.status !== 200) {
        throw new Error(`POST ${side.url} answered ${r.status}: ${r.body.slice(0, 300)}`);
      }
      return r;
    };

    // --- (1) one request at a time ---------------------------------------------------------------
    {
      const proxyAgent = new http.Agent({ keepAlive: true, maxSockets: 1 });
      const directAgent = new http.Agent({ keepAlive: true, maxSockets: 1 });
      try {
        // Untimed: connections opened, the credentials' check cached by the proxy, both warm.
        for (let i = 0; i < 50; i++) {
          const p = await checked(viaProxy, proxyAgent);
          const d = await checked(direct, directAgent);
          if (i === 0 && p.body !== d.body.replace(/"model":"[^"]*"/, `"model":"${CHAT_MODEL}"`)) {
            throw new Error(`the proxy's answer differs from the upstream's: ${p.body}`);
          }
        }
        const p = [];
        const d = [];
        for (let i = 0; i < runs; i++) {
          // Alternating which goes first, so that neither always follows the other.
          if (i % 2 === 0) {
            p.push((await checked(viaProxy, proxyAgent)).ms);
            d.push((await checked(direct, directAgent)).ms);
          } else {
            d.push((await checked(direct, directAgent)).ms);
            p.push((await checked(viaProxy, proxyAgent)).ms);
          }
        }
        const [ps, ds] = [sorted(p), sorted(d)];
        rows.push(
          anchoredRow(
            "chat request, one at a time",
            "time, ms: through the proxy",
            ps,
            "upstream directly",
            ds,
            3,
          ),
          differenceRow("proxy overhead, ms (proxy − direct)", ps, ds, 3),
        );
        notes.push(
          `one at a time: ${runs} requests on each side, interleaved, one keep-alive connection ` +
            `each, after 50 untimed; median of the request-by-request differences ` +
            `${fixed(median(p.map((v, i) => v - d[i])), 3)} ms`,
        );
      } finally {
        proxyAgent.destroy();
        directAgent.destroy();
      }
    }
    const idleWarm = vm(proxyPid);

    // --- (2) and (3): 64 clients at once -----------------------------------------------------------
    {
      /** `clients` loops for `seconds` s on their own connections; requests/s and latencies. */
      const load = async (side) => {
        const agent = new http.Agent({ keepAlive: true, maxSockets: clients });
        const latencies = [];
        let failed = 0;
        let firstFailure = "";
        const worker = async (until, record) => {
          while (performance.now() < until) {
            try {
              const r = await post(side.url, agent, side.headers, CHAT_BODY);
              if (r.status === 200) {
                if (record) latencies.push(r.ms);
              } else {
                failed++;
                firstFailure ||= `${r.status} ${r.body.slice(0, 200)}`;
              }
            } catch (error) {
              failed++;
              firstFailure ||= error.message;
            }
          }
        };
        try {
          // One untimed second: every connection open before the clock starts.
          const warm = performance.now() + 1000;
          await Promise.all(Array.from({ length: clients }, () => worker(warm, false)));
          const t0 = performance.now();
          const until = t0 + seconds * 1000;
          await Promise.all(Array.from({ length: clients }, () => worker(until, true)));
          const elapsed = (performance.now() - t0) / 1000;
          return { rps: latencies.length / elapsed, latencies, failed, firstFailure };
        } finally {
          agent.destroy();
        }
      };

      let hwmReset = true;
      try {
        // "5" resets the peak RSS (VmHWM) to the current RSS.
        fs.writeFileSync(`/proc/${proxyPid}/clear_refs`, "5");
      } catch {
        hwmReset = false;
      }
      const samples = [];
      const sampler = setInterval(() => samples.push(vm(proxyPid).rss), 100);
      const cpu = { proxy: 0, upstream: 0, own: 0 };
      const directCpu = { upstream: 0, own: 0 };
      const proxyRounds = [];
      const directRounds = [];
      try {
        for (let round = 0; round < rounds; round++) {
          const order = round % 2 === 0 ? ["proxy", "direct"] : ["direct", "proxy"];
          for (const side of order) {
            const before = {
              proxy: cpuSeconds(proxyPid),
              upstream: cpuSeconds(upstream.child.pid),
              own: ownCpuSeconds(),
            };
            const r = await load(side === "proxy" ? viaProxy : direct);
            const used = {
              proxy: cpuSeconds(proxyPid) - before.proxy,
              upstream: cpuSeconds(upstream.child.pid) - before.upstream,
              own: ownCpuSeconds() - before.own,
            };
            if (side === "proxy") {
              proxyRounds.push(r);
              for (const k of Object.keys(cpu)) cpu[k] += used[k];
            } else {
              directRounds.push(r);
              directCpu.upstream += used.upstream;
              directCpu.own += used.own;
            }
          }
        }
      } finally {
        clearInterval(sampler);
      }
      const underLoad = vm(proxyPid);
      // Idle again: give the server a moment to close what the clients left.
      await new Promise((resolve) => setTimeout(resolve, 1000));
      const idleAfter = vm(proxyPid);

      const rps = (list) => median(list.map((r) => r.rps));
      const all = (list) => sorted(list.flatMap((r) => r.latencies));
      const [pRps, dRps] = [rps(proxyRounds), rps(directRounds)];
      const [pl, dl] = [all(proxyRounds), all(directRounds)];
      rows.push(
        anchoredRateRow(
          `${clients} clients at once, keep-alive`,
          "requests/s through the proxy (median round)",
          pRps,
          "upstream directly",
          dRps,
        ),
        anchoredRow("", "latency under that load, ms", pl, "upstream directly", dl, 2),
        ["proxy memory", "VmRSS idle after start, MiB", mib(idleAtStart.rss)],
        ["", "VmRSS idle, account registered, warm, MiB", mib(idleWarm.rss)],
        [
          "",
          `VmRSS under the ${clients}-client load, MiB (largest sample)`,
          mib(Math.max(...samples, underLoad.rss)),
        ],
        [
          "",
          hwmReset
            ? "VmHWM over the load (peak reset before it), MiB"
            : "VmHWM since start (could not reset the peak), MiB",
          mib(underLoad.hwm),
        ],
        ["", "VmRSS idle after the load, MiB", mib(idleAfter.rss)],
        ["", "VmHWM of the whole run, MiB (registration's Argon2 included)", mib(idleWarm.hwm)],
      );
      // The untimed second of each round is counted too: the CPU readings span it.
      const wall = rounds * (seconds + 1);
      notes.push(
        `load: ${rounds} round(s) of ${seconds} s on each side (after 1 s untimed), proxy and ` +
          `direct alternating; requests/s per round: proxy ${rpsRange(proxyRounds)}, direct ` +
          `${rpsRange(directRounds)}; RSS sampled every 100 ms (${samples.length} samples)`,
        `CPU during the proxy rounds, share of one core (${os.cpus().length} cores here): ` +
          `pebblet-proxy ${fixed((100 * cpu.proxy) / wall, 0)} %, stand-in upstream ` +
          `${fixed((100 * cpu.upstream) / wall, 0)} %, load generator ` +
          `${fixed((100 * cpu.own) / wall, 0)} %; during the direct rounds: stand-in ` +
          `${fixed((100 * directCpu.upstream) / wall, 0)} %, load generator ` +
          `${fixed((100 * directCpu.own) / wall, 0)} %`,
        `all requests by one account (allowance set to 1000000); each takes one unit in SQLite`,
      );
      const failed = [...proxyRounds, ...directRounds].filter((r) => r.failed);
      for (const r of failed) {
        failures.push(`${r.failed} request(s) failed under load, first: ${r.firstFailure}`);
      }
    }
  } catch (error) {
    failures.push(`${error.message} (proxy log: ${proxyLogTail() || "empty"})`);
  } finally {
    await stop(proxy.child, "pebblet-proxy");
    upstream.child.stdin.end();
    await stop(upstream.child, "the stand-in upstream");
  }

  printReport({
    title: `Account and chat proxy — ${proxyBin}`,
    rows,
    notes,
    footnote:
      "(ratios are value / anchor at p50; for requests/s the figure is in the p50 column; " +
      "1 MiB = 1024 KiB)",
    failures,
  });
}
