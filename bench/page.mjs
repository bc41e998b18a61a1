// Page benchmarks: the built page's size per bundle (raw, gzip, Brotli) and the time from the
// app's process start to the end of the page's boot sequence in the real window.
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { PebbletDriver, clientWindows, waitFor, windowProperty } from "../tests/e2e/webdriver.mjs";

const kib = (bytes) => `${(bytes / 1024).toFixed(1)} KiB`;

/** One row per file of the built page (largest first), with raw, gzip -9 and Brotli q11 sizes. */
export function pageSize(distDir) {
  if (!fs.existsSync(path.join(distDir, "index.html"))) {
    throw new Error(`no built page in ${distDir}`);
  }
  const files = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (/\.(html|js|css)$/.test(entry.name)) files.push(full);
    }
  };
  walk(distDir);
  const sized = files.map((file) => {
    const data = fs.readFileSync(file);
    return {
      name: path.relative(distDir, file).replace(/-[A-Za-z0-9_-]{8}\./, "."),
      raw: data.length,
      gzip: zlib.gzipSync(data, { level: 9 }).length,
      brotli: zlib.brotliCompressSync(data, {
        params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 },
      }).length,
    };
  });
  sized.sort((a, b) => b.raw - a.raw);
  return sized.map((s, i) => [
    i === 0 ? "built page size (raw / gzip / Brotli)" : "",
    s.name,
    `${kib(s.raw)} / ${kib(s.gzip)} / ${kib(s.brotli)}`,
  ]);
}

/** Process start time of `pid` in milliseconds since the epoch (10 ms resolution on Linux). */
function processStartMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  const startTicks = Number(fields[19]); // field 22 of stat: starttime, in clock ticks since boot
  const bootSeconds = Number(fs.readFileSync("/proc/stat", "utf8").match(/^btime (\d+)$/m)?.[1]);
  const ticksPerSecond = 100; // USER_HZ on every Linux the app runs on
  return (bootSeconds + startTicks / ticksPerSecond) * 1000;
}

/** Process start to the page's end of boot, over `runs` starts of the real window. */
export async function bootTime(binary, runs) {
  const ms = [];
  const inPage = [];
  for (let i = 0; i < runs; i++) {
    const driver = await PebbletDriver.start({ binary });
    try {
      const bootEnd = await waitFor("the page's boot to end", async () => {
        const value = await driver.execute(
          "return typeof window.__pebbletBootMs === 'number' ? [performance.timeOrigin, window.__pebbletBootMs] : null;",
        );
        return value ?? undefined;
      });
      const pid = await waitFor("the window's process", async () => {
        for (const id of await clientWindows()) {
          const p = Number(await windowProperty(id, "_NET_WM_PID"));
          if (p > 0) return p;
        }
        return undefined;
      });
      const [origin, sinceNavigation] = bootEnd;
      ms.push(origin + sinceNavigation - processStartMs(pid));
      inPage.push(sinceNavigation);
    } finally {
      await driver.quit();
    }
  }
  ms.sort((a, b) => a - b);
  inPage.sort((a, b) => a - b);
  const p50 = (list) => list[Math.ceil(list.length / 2) - 1];
  return [
    [`process start to end of page boot, ${runs} starts`, "p50", `${p50(ms).toFixed(0)} ms`],
    ["", "min", `${ms[0].toFixed(0)} ms`],
    ["", "max", `${ms[ms.length - 1].toFixed(0)} ms`],
    ["", "p50 of it in the page (navigation start to boot end)", `${p50(inPage).toFixed(0)} ms`],
  ];
}
