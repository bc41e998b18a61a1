// A run's settings, private folder and child processes, shared by the benchmarks that start
// programs of their own (bench/voice_engine.mjs, bench/proxy.mjs) and by the tests that start
// pebblet-proxy the same way.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import readline from "node:readline";
import { clearTimeout, setTimeout } from "node:timers";

/** The whole number in `process.env[name]` (at least 1), else `fallback`; ends the run if not. */
export function positiveFromEnv(name, fallback) {
  const v = Number(process.env[name] ?? fallback);
  if (!Number.isInteger(v) || v < 1) {
    console.error(`bench: ${name} wants a whole number of at least 1 (got ${process.env[name]})`);
    process.exit(2);
  }
  return v;
}

/**
 * A copy of `base` whose HOME, XDG folders and TMPDIR are new folders under `dir` (made here,
 * private to the user), so that nothing started with it reaches the user's own files.
 */
export function privateEnv(dir, base = process.env) {
  const env = { ...base };
  for (const [name, sub] of [
    ["HOME", "home"],
    ["XDG_CONFIG_HOME", "config"],
    ["XDG_DATA_HOME", "data"],
    ["XDG_CACHE_HOME", "cache"],
    ["XDG_STATE_HOME", "state"],
    ["XDG_RUNTIME_DIR", "runtime"],
    ["TMPDIR", "tmp"],
  ]) {
    env[name] = path.join(dir, sub);
    fs.mkdirSync(env[name], { recursive: true, mode: 0o700 });
  }
  return env;
}

/**
 * A copy of `env` without Pebblet's own settings (PEBBLET_*) and OPENAI_API_KEY: a program
 * started with it reads only what its starter adds, never the caller's real upstream or key.
 */
export function withoutOwnSettings(env) {
  const copy = { ...env };
  for (const name of Object.keys(copy)) {
    if (name.startsWith("PEBBLET_") || name === "OPENAI_API_KEY") delete copy[name];
  }
  return copy;
}

/** Rejects with "`what`: nothing within …" unless `promise` settles within `ms`. */
export function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms / 1000} s`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

/** Resolves with { code, signal } once `child` has exited; rejects when it could not start. */
export function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  }
  return new Promise((resolve, reject) => {
    child.once("exit", (code, signal) => resolve({ code, signal }));
    child.once("error", reject);
  });
}

/** Ends `child` with SIGTERM, or SIGKILL when it has not ended 5 s later. */
export async function stop(child, what) {
  // No pid: it never started, and no exit will come.
  if (child.pid === undefined || child.exitCode !== null || child.signalCode !== null) return;
  const done = exited(child);
  child.kill("SIGTERM");
  try {
    await withTimeout(done, 5000, `${what} after SIGTERM`);
  } catch {
    child.kill("SIGKILL");
    await done;
  }
}

/** The last 2000 characters written on `stream`, read when asked. */
export function tailOf(stream) {
  let text = "";
  stream.setEncoding("utf8");
  stream.on("data", (d) => {
    text = (text + d).slice(-2000);
  });
  return () => text.trim();
}

/**
 * A private folder for this run, `env` pointing into it (see privateEnv). Processes started
 * through `track`, `spawn` or `startReady` that still run when this process exits, whatever the
 * outcome, are killed then (no time for a graceful stop), and the folder is removed; SIGINT,
 * SIGTERM and SIGHUP end the run through that same exit.
 */
export function privateRun(prefix) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const live = new Set();
  process.on("exit", () => {
    for (const child of live) child.kill("SIGKILL");
    fs.rmSync(root, { recursive: true, force: true });
  });
  for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
    process.on(signal, () => process.exit(128 + os.constants.signals[signal]));
  }
  const track = (child) => {
    live.add(child);
    child.once("exit", () => live.delete(child));
    child.once("error", () => live.delete(child));
    return child;
  };
  return {
    root,
    env: privateEnv(root),
    track,
    spawn: (command, args, options) => track(spawn(command, args, options)),

    /**
     * Spawns `argv` and resolves once a line of its standard output matches `pattern`, with
     * { child, lines (its standard output, line by line), match, ms (from just before the spawn
     * to that line), stderr (its last words when standard error is a pipe) }. Its end or 15 s
     * without that line reject, and it is stopped.
     */
    async startReady(argv, options, pattern, what) {
      const t0 = performance.now();
      const child = track(spawn(argv[0], argv.slice(1), options));
      const stderr = child.stderr ? tailOf(child.stderr) : () => "";
      const lines = readline.createInterface({ input: child.stdout, crlfDelay: Infinity });
      const ready = new Promise((resolve, reject) => {
        lines.on("line", (line) => {
          const match = line.match(pattern);
          if (match) resolve({ match, ms: performance.now() - t0 });
        });
        exited(child).then(({ code, signal }) => {
          const said = stderr();
          reject(
            new Error(`${what} ended (${code ?? signal}) before ready${said ? `: ${said}` : ""}`),
          );
        }, reject);
      });
      try {
        const { match, ms } = await withTimeout(ready, 15000, `${what}'s ready line`);
        return { child, lines, match, ms, t0, stderr };
      } catch (error) {
        await stop(child, what);
        throw error;
      }
    },
  };
}
