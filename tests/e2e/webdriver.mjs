// A small W3C WebDriver client for driving the real Pebblet window through WebKitWebDriver, plus
// the X11 helpers the end-to-end tests and the benchmarks share. No npm dependencies: global fetch
// speaks the WebDriver HTTP protocol and the X11 facts come from xprop/xwininfo.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";

const execFileAsync = promisify(execFile);

/** A variable the test session sets (ctest or scripts/test-session.sh); an error outside one. */
export function sessionEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run this test through ctest or scripts/test-session.sh)`);
  return value;
}

/** Stops a test that would run with the user's own HOME instead of the session's private one. */
export function requirePrivateHome() {
  assert.ok(sessionEnv("HOME").startsWith(sessionEnv("PEBBLET_TEST_ROOT")), "HOME must be the private test home");
}

/** The folder the real-window tests leave their screenshots in. */
export function artifactsDir() {
  return process.env.PEBBLET_ARTIFACTS ?? path.join(os.tmpdir(), "pebblet-test-artifacts");
}

/** Captures the Pebblet window as the screen shows it into artifactsDir()/NAME; returns the file. */
export async function screenshotWindow(name) {
  const [id] = await clientWindows();
  const g = await windowGeometry(id);
  const png = path.join(artifactsDir(), name);
  await execFileAsync(sessionEnv("PEBBLET_GRAB_SCREEN"), [png, String(g.x + 1), String(g.y + 1)]);
  return png;
}

/** A TCP port on 127.0.0.1 that nothing listens on right now. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** Polls `probe` until it returns a value other than undefined, or fails after `timeoutMs`. */
export async function waitFor(what, probe, { timeoutMs = 30000, intervalMs = 100 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  while (Date.now() < deadline) {
    try {
      const value = await probe();
      if (value !== undefined) return value;
    } catch (error) {
      lastError = error;
    }
    await sleep(intervalMs);
  }
  const cause = lastError ? `: ${lastError.message}` : "";
  throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${cause}`);
}

/**
 * One WebKitWebDriver process with one session on the Pebblet window. `start` launches the app
 * through the driver (the app must support `--automation`) and waits until its page is loaded.
 * Another program driven the same way (the benchmarks' reference window) names itself with
 * `browserName` and is given `appPage: false`: it is not waited for to show Pebblet's page.
 */
export class PebbletDriver {
  #child;
  #output = "";
  #base;
  #session;

  static async start({
    binary,
    args = ["--automation"],
    pageTimeoutMs = 60000,
    browserName = "pebblet",
    appPage = true,
  } = {}) {
    if (!binary) throw new Error("no Pebblet binary given (set PEBBLET_BIN)");
    const driver = new PebbletDriver();
    await driver.#launch();
    try {
      await driver.#createSession(binary, args, browserName);
      await driver.setTimeouts({ script: 60000 });
      if (appPage) await driver.waitForPage(pageTimeoutMs);
    } catch (error) {
      await driver.quit();
      throw new Error(`${error.message}\n--- WebKitWebDriver output ---\n${driver.output()}`);
    }
    return driver;
  }

  /** The last few KiB of what the driver and the app it started printed. */
  output() {
    return this.#output;
  }

  async #launch() {
    const port = await freePort();
    this.#base = `http://127.0.0.1:${port}`;
    this.#child = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: ["ignore", "pipe", "pipe"] });
    const keep = (chunk) => {
      this.#output = (this.#output + chunk.toString()).slice(-8192);
    };
    this.#child.stdout.on("data", keep);
    this.#child.stderr.on("data", keep);
    const exited = new Promise((resolve) => this.#child.once("exit", resolve));
    this.#child.once("error", (error) => keep(`spawn error: ${error.message}\n`));
    await waitFor("WebKitWebDriver to accept connections", async () => {
      if (this.#child.exitCode !== null || this.#child.signalCode !== null) {
        throw new Error(`WebKitWebDriver exited: ${this.#output}`);
      }
      const response = await fetch(`${this.#base}/status`);
      const body = await response.json();
      return body.value?.ready ? true : undefined;
    }, { timeoutMs: 20000 });
    this.exited = exited;
  }

  async #createSession(binary, args, browserName) {
    const value = await this.#request("POST", "/session", {
      capabilities: {
        alwaysMatch: {
          browserName,
          "webkitgtk:browserOptions": { binary, args },
        },
      },
    });
    this.#session = value.sessionId;
  }

  async #request(method, path, body) {
    const response = await fetch(`${this.#base}${path}`, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json; charset=utf-8" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    let parsed;
    try {
      parsed = JSON.parse(text);
    } catch {
      throw new Error(`${method} ${path}: HTTP ${response.status}, not JSON: ${text.slice(0, 200)}`);
    }
    if (!response.ok) {
      const { error, message } = parsed.value ?? {};
      throw new Error(`${method} ${path}: ${error ?? response.status}: ${message ?? text.slice(0, 200)}`);
    }
    return parsed.value;
  }

  /** A command of the current session, e.g. ("GET", "/url"). */
  command(method, path, body) {
    if (!this.#session) throw new Error("no WebDriver session");
    return this.#request(method, `/session/${this.#session}${path}`, body);
  }

  setTimeouts(timeouts) {
    return this.command("POST", "/timeouts", timeouts);
  }

  /** Runs `script` (a function body; `arguments` holds `args`) in the page and returns its result. */
  execute(script, args = []) {
    return this.command("POST", "/execute/sync", { script, args });
  }

  /** Like `execute`, but the script reports its result by calling the last argument. */
  executeAsync(script, args = []) {
    return this.command("POST", "/execute/async", { script, args });
  }

  url() {
    return this.command("GET", "/url");
  }

  windowRect() {
    return this.command("GET", "/window/rect");
  }

  /** Waits until the page of the app's own origin has loaded and the command bridge is present. */
  waitForPage(timeoutMs = 60000) {
    return waitFor(
      "the page pebblet://localhost/ with its command bridge",
      async () => {
        const [state, href, bridge] = await this.execute(
          "return [document.readyState, location.href, typeof window.__PEBBLET__];",
        );
        return state === "complete" && href.startsWith("pebblet://localhost/") && bridge === "object"
          ? href
          : undefined;
      },
      { timeoutMs, intervalMs: 200 },
    );
  }

  /**
   * Calls host command `cmd` through the page's bridge. Resolves with {ok: true, value} or
   * {ok: false, type, value}: the outcome as the page saw it, so tests can check rejection types.
   */
  invoke(cmd, args = {}) {
    return this.executeAsync(
      `const [cmd, args, done] = arguments;
       Promise.resolve()
         .then(() => window.__PEBBLET__.invoke(cmd, args))
         .then((value) => done({ ok: true, value: value === undefined ? "(undefined)" : value }),
               (reason) => done({ ok: false, type: typeof reason, value: String(reason) }));`,
      [cmd, args],
    );
  }

  /** fetch(url, init) from the page: {status, contentType, text} or {error} when fetch itself fails. */
  pageFetch(url, init = {}) {
    return this.executeAsync(
      `const [url, init, done] = arguments;
       fetch(url, init)
         .then(async (r) => done({ status: r.status, contentType: r.headers.get("content-type"),
                                   text: init.method === "HEAD" ? "" : await r.text() }))
         .catch((e) => done({ error: String(e) }));`,
      [url, init],
    );
  }

  /** Ends the session (the driver closes the app) and stops the driver. */
  async quit() {
    if (this.#session) {
      try {
        await this.#request("DELETE", `/session/${this.#session}`);
      } catch {
        // The app may already be gone (closed by a test); the driver is stopped below anyway.
      }
      this.#session = undefined;
    }
    const child = this.#child;
    if (child && child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      const stopped = await Promise.race([this.exited.then(() => true), sleep(5000).then(() => false)]);
      if (!stopped) child.kill("SIGKILL");
    }
  }
}

/** Output of an X11 utility (xprop, xwininfo, ...). */
export async function x11(tool, args) {
  const { stdout } = await execFileAsync(tool, args, { timeout: 10000 });
  return stdout;
}

/** Top-level client windows the window manager knows about (_NET_CLIENT_LIST), as ids "0x...". */
export async function clientWindows() {
  const out = await x11("xprop", ["-root", "_NET_CLIENT_LIST"]);
  return out.match(/0x[0-9a-f]+/gi) ?? [];
}

/** Absolute position and size of window `id`, from xwininfo. */
export async function windowGeometry(id) {
  const out = await x11("xwininfo", ["-id", id]);
  const field = (label) => {
    const match = out.match(new RegExp(`${label}:\\s+(-?\\d+)`));
    if (!match) throw new Error(`xwininfo gave no "${label}" for ${id}:\n${out}`);
    return Number(match[1]);
  };
  return {
    x: field("Absolute upper-left X"),
    y: field("Absolute upper-left Y"),
    width: field("Width"),
    height: field("Height"),
  };
}

/** The value text of property `name` on window `id`, or null when the window lacks it. */
export async function windowProperty(id, name) {
  const out = (await x11("xprop", ["-id", id, name])).trim();
  if (out.endsWith("not found.") || out.endsWith("no such atom on any window.")) return null;
  const eq = out.indexOf("=");
  return eq < 0 ? "" : out.slice(eq + 1).trim();
}

/** Numbers of a CARDINAL/INTEGER list property, e.g. "0, 0, 0, 0" -> [0, 0, 0, 0]. */
export function numbers(text) {
  return text.split(",").map((part) => Number(part.trim()));
}

/** The client window whose _NET_WM_PID is `pid` (as "0x..."), or undefined while it has none. */
export async function windowOfPid(pid) {
  for (const id of await clientWindows()) {
    if (Number(await windowProperty(id, "_NET_WM_PID")) === pid) return id;
  }
  return undefined;
}

/**
 * Whether window `id` is iconified: the ICCCM WM_STATE the window manager sets says Iconic (and
 * openbox adds _NET_WM_STATE_HIDDEN); `{ iconic, hidden }` gives both readings.
 */
export async function iconState(id) {
  const wmState = await x11("xprop", ["-id", id, "WM_STATE"]);
  const net = (await windowProperty(id, "_NET_WM_STATE")) ?? "";
  return { iconic: /window state: Iconic/i.test(wmState), hidden: net.includes("_NET_WM_STATE_HIDDEN") };
}

/**
 * Iconifies (`on`) or restores window `id` through the window manager with the window_state
 * tool (tests/e2e/window_state.c; its path in PEBBLET_WINDOW_STATE). WebDriver's Minimize Window
 * is not used: WebKitGTK withdraws the window there instead of iconifying it.
 */
export async function setIconified(id, on, tool = process.env.PEBBLET_WINDOW_STATE) {
  if (!tool) throw new Error("PEBBLET_WINDOW_STATE is not set (the window_state tool of tests/e2e)");
  await x11(tool, [on ? "iconify" : "restore", id]);
}

/** The pid of the one client window on the screen (a test or benchmark that runs one window). */
export function windowPid() {
  return waitFor("the window's pid", async () => {
    for (const id of await clientWindows()) {
      const pid = Number(await windowProperty(id, "_NET_WM_PID"));
      if (pid > 0) return pid;
    }
    return undefined;
  });
}
