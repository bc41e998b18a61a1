// What the benchmarks of pebblet-proxy (bench/proxy.mjs, bench/proxy_instances.mjs) share: the
// chat request they send, one POST with its wall time, the proxy's command line and settings
// against the stand-in upstream, an account registered as the desktop does, and CPU readings.
import fs from "node:fs";
import http from "node:http";
import { performance } from "node:perf_hooks";
import { withTimeout } from "./processes.mjs";
import { fixed } from "./table.mjs";

/** The body of every chat request: a short conversation, as the desktop sends one. */
export const CHAT_BODY = JSON.stringify({
  model: "client-model",
  messages: [
    { role: "system", content: "あなたはずんだもんです。語尾は「なのだ」。" },
    { role: "user", content: "聞こえる？" },
  ],
});

/** The chat model the proxy is told to ask the upstream for (it replaces the client's). */
export const CHAT_MODEL = "bench-chat-model";

/** The line pebblet-proxy prints once it listens; its first group is the base URL. */
export const PROXY_READY = /^pebblet-proxy ready on (http:\/\/127\.0\.0\.1:\d+)$/;

/** One POST; resolves with { status, body, ms } (ms from the call to the answer's end). */
export function post(url, agent, headers, body) {
  return new Promise((resolve, reject) => {
    const t0 = performance.now();
    const req = http.request(
      url,
      {
        method: "POST",
        agent,
        headers: {
          "Content-Type": "application/json",
          "Content-Length": Buffer.byteLength(body),
          ...headers,
        },
      },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () =>
          resolve({
            status: res.statusCode,
            body: Buffer.concat(chunks).toString("utf8"),
            ms: performance.now() - t0,
          }),
        );
        res.on("error", reject);
      },
    );
    req.on("error", reject);
    req.setTimeout(30000, () => req.destroy(new Error(`POST ${url}: no answer in 30 s`)));
    req.end(body);
  });
}

/**
 * The arguments of a pebblet-proxy on `database` with the console mailer (sign-up codes on its
 * standard output) on a free port, then `extra`.
 */
export function proxyArgs(database, extra = []) {
  return ["--port", "0", "--database", database, "--mailer", "console", ...extra];
}

/** `env` with the settings that point a pebblet-proxy at the stand-in upstream at `upstreamUrl`. */
export function proxyEnv(env, upstreamUrl) {
  return {
    ...env,
    PEBBLET_UPSTREAM_BASE_URL: upstreamUrl,
    PEBBLET_UPSTREAM_API_KEY: "bench-upstream-key",
    PEBBLET_UPSTREAM_CHAT_MODEL: CHAT_MODEL,
    PEBBLET_UPSTREAM_TRANSCRIPTION_MODEL: "bench-transcription-model",
    // The largest allowance the proxy takes; the load stays far below it.
    PEBBLET_PROXY_DAILY_ALLOWANCE: "1000000",
  };
}

/**
 * Registers `email` with `password` on the proxy at `url` as the desktop does (/auth/request,
 * the code the console mailer prints on `lines`, /auth/verify) through `agent`; resolves with
 * { id, basic } (the account's id and its Basic Authorization header). `where` names the proxy
 * in errors ("" for none).
 */
export async function register({ url, lines, agent, email, password, where = "" }) {
  const on = where ? ` on ${where}` : "";
  const code = new Promise((resolve) =>
    lines.on("line", (line) => {
      const m = line.match(/^code for (\S+): (\d{6})$/);
      if (m && m[1] === email) resolve(m[2]);
    }),
  );
  const requested = await post(`${url}/auth/request`, agent, {}, JSON.stringify({ email }));
  if (requested.status !== 200) {
    throw new Error(`/auth/request${on} answered ${requested.status}: ${requested.body}`);
  }
  const verified = await post(
    `${url}/auth/verify`,
    agent,
    {},
    JSON.stringify({
      code: await withTimeout(code, 15000, "the console mailer's code"),
      email,
      password,
    }),
  );
  const id = verified.status === 200 ? JSON.parse(verified.body).accountId : "";
  if (!id) throw new Error(`/auth/verify${on} answered ${verified.status}: ${verified.body}`);
  return {
    id,
    basic: { Authorization: `Basic ${Buffer.from(`${id}:${password}`).toString("base64")}` },
  };
}

/** utime + stime of `pid` in seconds. */
export function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  // USER_HZ is 100 on Linux.
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

/** The lowest and highest requests/s of load rounds ({ rps } each), as "low–high". */
export const rpsRange = (list) =>
  `${fixed(Math.min(...list.map((r) => r.rps)), 0)}–${fixed(Math.max(...list.map((r) => r.rps)), 0)}`;
