// The real Pebblet window under X11, driven through WebKitWebDriver: its shape on screen, its
// transparency, the command bridge, the two URI schemes and the navigation lock.
//
// Run inside scripts/test-session.sh (private X server with compositor and window manager, private
// HOME). Environment: PEBBLET_BIN (the app), PEBBLET_GRAB_SCREEN and PEBBLET_PAINT_ROOT (the helper
// programs built next to this file), PEBBLET_ARTIFACTS (where the screenshot goes).
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";
import {
  PebbletDriver,
  clientWindows,
  numbers,
  waitFor,
  windowGeometry,
  windowProperty,
} from "./webdriver.mjs";

const execFileAsync = promisify(execFile);

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run this test through ctest or scripts/test-session.sh)`);
  return value;
};

const ROOT_COLOUR = "#ff00ff"; // behind the window: neither black nor white, so blending shows
const home = env("HOME");
const testRoot = env("PEBBLET_TEST_ROOT");
assert.ok(home.startsWith(testRoot), "HOME must be the private test home");
const artifacts = process.env.PEBBLET_ARTIFACTS ?? path.join(os.tmpdir(), "pebblet-test-artifacts");

// Files for the local-file scheme. The XDG download and desktop folders lie outside HOME so that
// their own scope entries are what admits them; the user-dirs file must exist before the app starts.
const files = {
  inside: path.join(home, "inside.txt"),
  oddName: path.join(home, "モデル dir", "a b#c?%20.txt"),
  download: path.join(testRoot, "downloads", "dl.txt"),
  desktop: path.join(testRoot, "desktop", "desk.txt"),
  outside: path.join(testRoot, "outside.txt"),
  escapeLink: path.join(home, "link-to-outside.txt"),
  dotDot: path.join(home, "..", "outside.txt"),
  missing: path.join(home, "missing.txt"),
};

function prepareFiles() {
  fs.mkdirSync(path.dirname(files.oddName), { recursive: true });
  fs.mkdirSync(path.dirname(files.download), { recursive: true });
  fs.mkdirSync(path.dirname(files.desktop), { recursive: true });
  fs.writeFileSync(files.inside, "inside the home folder\n");
  fs.writeFileSync(files.oddName, "odd name ✓\n");
  fs.writeFileSync(files.download, "in downloads\n");
  fs.writeFileSync(files.desktop, "on the desktop\n");
  fs.writeFileSync(files.outside, "outside every scope\n");
  fs.rmSync(files.escapeLink, { force: true });
  fs.symlinkSync(files.outside, files.escapeLink);
  const xdgConfig = env("XDG_CONFIG_HOME");
  fs.writeFileSync(
    path.join(xdgConfig, "user-dirs.dirs"),
    `XDG_DOWNLOAD_DIR="${path.dirname(files.download)}"\nXDG_DESKTOP_DIR="${path.dirname(files.desktop)}"\n`,
  );
}

/** Screen colours at the given points, "#rrggbb" each; also saves the whole screen to `png`. */
async function grabScreen(png, points) {
  const { stdout } = await execFileAsync(env("PEBBLET_GRAB_SCREEN"), [png, ...points.flat().map(String)]);
  return stdout
    .trim()
    .split("\n")
    .filter(Boolean)
    .map((line) => line.split(" ")[2]);
}

function sameColour(a, b, tolerance = 2) {
  const channels = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  const [ca, cb] = [channels(a), channels(b)];
  return ca.every((value, i) => Math.abs(value - cb[i]) <= tolerance);
}

let driver;
let windowId;

before(async () => {
  prepareFiles();
  fs.mkdirSync(artifacts, { recursive: true });
  await execFileAsync(env("PEBBLET_PAINT_ROOT"), [ROOT_COLOUR]);
  driver = await PebbletDriver.start({ binary: env("PEBBLET_BIN") });
  // The page's controls (the account card's close button among them) work once its boot ends.
  await waitFor("the page's boot", async () =>
    (await driver.execute("return typeof window.__pebbletBootMs === 'number';")) || undefined,
  );
  const ids = await waitFor("the window to be managed", async () => {
    const list = await clientWindows();
    return list.length > 0 ? list : undefined;
  });
  assert.equal(ids.length, 1, `expected exactly one window, the window manager lists ${ids.join(", ")}`);
  windowId = ids[0];
});

after(async () => {
  await driver?.quit();
});

describe("window", () => {
  test("is 380x520, titled Pebblet, without decorations", async () => {
    const rect = await driver.windowRect();
    assert.deepEqual([rect.width, rect.height], [380, 520]);

    const geometry = await windowGeometry(windowId);
    assert.deepEqual([geometry.width, geometry.height], [380, 520]);
    assert.equal(await windowProperty(windowId, "_NET_WM_NAME"), '"Pebblet"');

    // Undecorated: the Motif hints ask for no decorations (flag bit 1 set, decorations 0) and the
    // window manager accordingly adds no frame around the client.
    const motif = await windowProperty(windowId, "_MOTIF_WM_HINTS");
    assert.ok(motif, "the window sets no _MOTIF_WM_HINTS");
    const [flags, , decorations] = numbers(motif);
    assert.ok(flags & 2, `decorations hint not set: ${motif}`);
    assert.equal(decorations, 0);
    const extents = await windowProperty(windowId, "_NET_FRAME_EXTENTS");
    assert.deepEqual(numbers(extents ?? "0, 0, 0, 0"), [0, 0, 0, 0]);
  });

  test("is transparent where the page paints nothing", async () => {
    const geometry = await windowGeometry(windowId);
    // A point inside the window where the page draws nothing: the first candidate whose topmost
    // element is one of the page's transparent containers.
    const candidates = [
      [3, 3],
      [376, 3],
      [3, 516],
      [376, 516],
      [3, 260],
    ];
    const clear = await driver.execute(
      // A fresh start has no account, so the account overlay (a dimmed backdrop over the whole
      // window) is open: close it first. The avatar's canvas and the drag strip paint nothing here.
      `document.getElementById("auth-close")?.click();
       const transparent = (el) => !el || ["HTML", "BODY", "CANVAS"].includes(el.tagName) ||
         ["app", "vrm-layer", "window-drag-handle"].some((c) => el.classList.contains(c));
       return arguments[0].find(([x, y]) => transparent(document.elementFromPoint(x, y))) ?? null;`,
      [candidates],
    );
    assert.ok(clear, "the page paints every candidate point; pick a new transparent probe point");
    const inside = [geometry.x + clear[0], geometry.y + clear[1]];
    // The composer's text field: always painted (the middle of the window is empty until the
    // avatar draws there).
    const centre = [geometry.x + 190, geometry.y + 494];
    const png = path.join(artifacts, "window.png");

    // The compositor needs a few frames after the page's first paint, and after the account
    // card's dimmed backdrop closed; the last reading is judged if the screen never settles.
    let last = [];
    await waitFor(
      "the window's content on screen, its empty area clear",
      async () => {
        last = await grabScreen(png, [inside, centre]);
        return !sameColour(last[1], ROOT_COLOUR) && sameColour(last[0], ROOT_COLOUR) ? true : undefined;
      },
      { timeoutMs: 10000, intervalMs: 250 },
    ).catch(() => undefined);
    const [insideColour, centreColour] = last;
    assert.ok(
      sameColour(insideColour, ROOT_COLOUR),
      `pixel (${inside}) in the window's empty area is ${insideColour}, expected the desktop's ${ROOT_COLOUR} ` +
        `(black means no RGBA visual or no compositor, white an opaque web view background); see ${png}`,
    );
    assert.ok(!sameColour(centreColour, ROOT_COLOUR), "the page's centre shows nothing");
  });
});

describe("command bridge", () => {
  const configFile = () => path.join(env("XDG_CONFIG_HOME"), "dev.pebblet.Pebblet", "config.json");
  const readConfigFile = () => (fs.existsSync(configFile()) ? fs.readFileSync(configFile(), "utf8") : null);

  const cases = [
    {
      name: "get_config answers the configuration",
      cmd: "get_config",
      args: {},
      ok: (value) => assert.equal(value.provider, "open_ai"),
    },
    {
      name: "get_config ignores an unknown argument key",
      cmd: "get_config",
      args: { extra: 1 },
      ok: (value) => assert.equal(value.provider, "open_ai"),
    },
    { name: "an unknown command fails naming it", cmd: "no_such_command", args: {}, fails: ["no_such_command"] },
    { name: "save_config without cfg fails naming the key", cmd: "save_config", args: {}, fails: ["cfg"] },
    {
      name: "save_config with cfg a string fails naming the key",
      cmd: "save_config",
      args: { cfg: "not a record" },
      fails: ["cfg"],
    },
    {
      name: "set_always_on_top with a non-boolean fails naming the key",
      cmd: "set_always_on_top",
      args: { on: "yes" },
      fails: ["on"],
    },
    {
      name: "set_always_on_top answers null",
      cmd: "set_always_on_top",
      args: { on: false },
      ok: (value) => assert.equal(value, null),
    },
  ];

  for (const c of cases) {
    test(c.name, async () => {
      const fileBefore = readConfigFile();
      const result = await driver.invoke(c.cmd, c.args);
      if (c.fails) {
        assert.equal(result.ok, false, `expected a failure, got ${JSON.stringify(result.value)}`);
        assert.equal(result.type, "string", "failures must reach the page as plain strings");
        for (const word of c.fails) assert.match(result.value, new RegExp(`\\b${word}\\b`));
        assert.equal(readConfigFile(), fileBefore, "a failed call changed config.json");
      } else {
        assert.equal(result.ok, true, `expected success, got the error ${result.value}`);
        c.ok(result.value);
      }
    });
  }

  test("set_always_on_top switches the window's above state", async () => {
    const above = async () =>
      ((await windowProperty(windowId, "_NET_WM_STATE")) ?? "").includes("_NET_WM_STATE_ABOVE");
    for (const on of [true, false]) {
      const result = await driver.invoke("set_always_on_top", { on });
      assert.deepEqual(result, { ok: true, value: null });
      await waitFor(`above state ${on}`, async () => ((await above()) === on ? true : undefined), {
        timeoutMs: 5000,
      });
    }
  });
});

describe("pebblet scheme", () => {
  const cases = [
    {
      name: "serves the page to HEAD",
      url: "pebblet://localhost/index.html",
      status: 200,
      type: /^text\/html/,
    },
    { name: "serves the built-in VRM 0.x model", url: "pebblet://localhost/model.vrm", status: 200, type: /^model\/gltf-binary$/ },
    { name: "serves the built-in VRM 1.0 model", url: "pebblet://localhost/ai.vrm", status: 200, type: /^model\/gltf-binary$/ },
    { name: "serves the icon", url: "pebblet://localhost/icon.png", status: 200, type: /^image\/png$/ },
    { name: "answers 404 for an unknown path", url: "pebblet://localhost/no/such/file.js", status: 404 },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const result = await driver.pageFetch(c.url, { method: "HEAD" });
      assert.equal(result.error, undefined, result.error);
      assert.equal(result.status, c.status);
      if (c.type) assert.match(result.contentType ?? "", c.type);
    });
  }
});

describe("asset scheme", () => {
  const cases = [
    { name: "serves a file in the home folder", file: files.inside, status: 200 },
    { name: "serves a file whose name needs escaping", file: files.oddName, status: 200 },
    { name: "serves a file in the download folder", file: files.download, status: 200 },
    { name: "serves a file on the desktop folder", file: files.desktop, status: 200 },
    { name: "refuses a file outside the scope", file: files.outside, status: 403 },
    { name: "refuses a system file", file: "/etc/hostname", status: 403 },
    { name: "refuses a symlink that leads out of the scope", file: files.escapeLink, status: 403 },
    { name: "refuses a path that climbs out with ..", file: files.dotDot, status: 403 },
    { name: "does not serve a missing file", file: files.missing, status: [403, 404] },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const url = await driver.execute("return window.__PEBBLET__.convertFileSrc(arguments[0]);", [c.file]);
      const result = await driver.pageFetch(url);
      assert.equal(result.error, undefined, `fetch(${url}) failed: ${result.error}`);
      if (Array.isArray(c.status)) assert.ok(c.status.includes(result.status), `status ${result.status}`);
      else assert.equal(result.status, c.status, `fetch(${url})`);
      if (c.status === 200) assert.equal(result.text, fs.readFileSync(c.file, "utf8"));
      else assert.ok(!result.text.includes("outside every scope"), "refused content leaked");
    });
  }
});

describe("navigation", () => {
  test("the web view stays on its own page", async () => {
    await driver.execute(`setTimeout(() => { location.href = "https://example.invalid/"; }, 0); return null;`);
    await sleep(1500);
    assert.match(await driver.url(), /^pebblet:\/\/localhost\//);
    const result = await driver.invoke("get_config", {});
    assert.equal(result.ok, true, "the bridge stopped answering after the navigation attempt");
  });
});

describe("closing", () => {
  test("closing the window from the page ends the process", async () => {
    const pid = Number(await windowProperty(windowId, "_NET_WM_PID"));
    assert.ok(pid > 0, "the window does not name its process (_NET_WM_PID)");
    // Closed from a timer so that the script's own answer can reach the driver first; if the window
    // still goes faster, the driver reports an error for this script, which says nothing here.
    await driver
      .execute("setTimeout(() => window.__PEBBLET__.window.close(), 100); return null;")
      .catch(() => null);
    await waitFor(
      `process ${pid} to exit`,
      async () => {
        try {
          process.kill(pid, 0);
          return undefined;
        } catch {
          return true;
        }
      },
      { timeoutMs: 10000 },
    );
  });
});
