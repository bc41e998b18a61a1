// Still frames of the avatar.html variants, to judge what each cheaper setting does to the look:
// each variant draws one frame of the same pose (snap=1) in the reference launcher and posts it;
// the PNGs go to OUT_DIR and the table compares each with the first variant (mean absolute
// difference per channel, share of pixels off by more than 8 levels) and gives the share of the
// canvas the model covers.
//
//   scripts/test-session.sh node bench/experiments/snap.mjs LAUNCHER_BIN OUT_DIR [VARIANT=QUERY...]
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import { printTable } from "../proc.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");
const [launcher, outDir, ...args] = process.argv.slice(2);
if (!launcher || !outDir) {
  console.error("usage: node bench/experiments/snap.mjs LAUNCHER_BIN OUT_DIR [VARIANT=QUERY...]");
  process.exit(2);
}
const variants = (args.length ? args : ["vrm=", "vrm-noaa=aa=0", "vrm-lights2=lights=2", "vrm-lambert=mat=lambert"]).map((a) => {
  const i = a.indexOf("=");
  return [a.slice(0, i), a.slice(i + 1)];
});
fs.mkdirSync(outDir, { recursive: true });

const got = new Map();
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".mjs": "text/javascript", ".css": "text/css" };
const server = http.createServer((req, res) => {
  const url = new URL(req.url, "http://127.0.0.1");
  if (url.pathname === "/snap" && req.method === "POST") {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const tag = url.searchParams.get("tag");
      const body = Buffer.concat(chunks);
      const entry = got.get(tag) ?? {};
      if (url.searchParams.get("kind") === "png") {
        const b64 = body.toString().replace(/^data:image\/png;base64,/, "");
        fs.writeFileSync(path.join(outDir, `${tag}.png`), Buffer.from(b64, "base64"));
        entry.png = true;
      } else entry.rgba = body;
      got.set(tag, entry);
      res.writeHead(204).end();
    });
    return;
  }
  if (url.pathname === "/report") return res.writeHead(204).end();
  const file = path.resolve(repo, "." + decodeURIComponent(url.pathname));
  const ok = ["bench/experiments", "node_modules/three", "node_modules/@pixiv", "ui", "build/dist"].some((d) => file.startsWith(path.join(repo, d)));
  if (!ok || !fs.existsSync(file) || !fs.statSync(file).isFile()) return res.writeHead(404).end();
  res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream" });
  fs.createReadStream(file).pipe(res);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;

for (const [tag, q] of variants) {
  const child = spawn(launcher, [`${base}/bench/experiments/avatar.html?snap=1&tag=${tag}${q ? "&" + q : ""}`], { stdio: "ignore" });
  const deadline = Date.now() + 60000;
  while (!(got.get(tag)?.png && got.get(tag)?.rgba) && Date.now() < deadline) await sleep(200);
  child.kill("SIGTERM");
  await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
  if (!got.get(tag)?.rgba) console.error(`FAILED ${tag}: no frame within 60 s`);
}
server.close();

const [baseTag] = variants[0];
const ref = got.get(baseTag)?.rgba;
const rows = [];
for (const [tag, q] of variants) {
  const px = got.get(tag)?.rgba;
  if (!px) continue;
  let covered = 0;
  let sum = 0;
  let off = 0;
  for (let i = 0; i < px.length; i += 4) {
    if (px[i + 3] > 0) covered++;
    if (!ref) continue;
    let d = 0;
    for (let c = 0; c < 4; c++) d = Math.max(d, Math.abs(px[i + c] - ref[i + c]));
    for (let c = 0; c < 3; c++) sum += Math.abs(px[i + c] - ref[i + c]);
    if (d > 8) off++;
  }
  const n = px.length / 4;
  rows.push([tag, q || "(scene.ts settings)", `${((100 * covered) / n).toFixed(1)}%`, ref ? (sum / (3 * n)).toFixed(2) : "", ref ? `${((100 * off) / n).toFixed(2)}%` : ""]);
}
console.log(`Still frames in ${outDir}; differences against ${baseTag}`);
printTable(rows, ["variant", "query", "canvas covered", "mean |diff|", "pixels off > 8"]);
