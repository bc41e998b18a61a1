#!/usr/bin/env node
// Writes the built-in avatar files: model.vrm (VRM 0.x), ai.vrm (VRM 1.0) and icon.png.
//
//   node tools/avatar/generate.mjs OUT_DIR [--preview PREVIEW_DIR]
//
// With --preview it also renders preview-front.png (the figure as the app frames it, arms
// relaxed) and preview-expressions.png (one face per morph target) for a visual check.

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { buildCharacter } from "./character.mjs";
import { clamp, hex, srgbToLinear, smoothstep } from "./geometry.mjs";
import { composite, deform, encodePng, poseBones, render } from "./raster.mjs";
import { writeVrm0, writeVrm1 } from "./vrm.mjs";

// Arms brought down from the T-pose, the same angles the app uses for the built-in model,
// expressed for this +Z-facing figure (the app turns the -Z-facing VRM 0.x file half a turn,
// which mirrors the X and Z rotations). The package's SVG icon (packaging/icon) draws the same pose.
export const RELAXED = (() => {
  const left = {
    Shoulder: [0, 0, 0.25],
    UpperArm: [0.12, 0, 0.75],
    LowerArm: [0.16, 0, 0.18],
    Hand: [0.04, 0, 0.05],
  };
  const pose = {};
  for (const [bone, [x, y, z]] of Object.entries(left)) {
    pose[`left${bone}`] = [-x, y, -z];
    pose[`right${bone}`] = [-x, y, z];
  }
  return pose;
})();

function bounds(mb) {
  const min = [Infinity, Infinity, Infinity];
  const max = [-Infinity, -Infinity, -Infinity];
  for (const p of mb.pos) {
    for (let k = 0; k < 3; k++) {
      min[k] = Math.min(min[k], p[k]);
      max[k] = Math.max(max[k], p[k]);
    }
  }
  return { min, max };
}

function drawFigure(ch, { pose = {}, weights = {}, width, height, camera, ss = 3 }) {
  const posed = poseBones(ch.bones, pose);
  const body = deform(ch.body, posed);
  const face = deform(ch.face, posed, ch.morphs, weights);
  return render([body, face], { width, height, camera, ss });
}

const lin = (h) => hex(h).map(srgbToLinear);

/** Coverage of the icon's rounded square, anti-aliased. */
function iconMask(size) {
  const radius = size * 0.22;
  return (x, y) => {
    const cx = clamp(x + 0.5, radius, size - radius);
    const cy = clamp(y + 0.5, radius, size - radius);
    return clamp(radius - Math.hypot(x + 0.5 - cx, y + 0.5 - cy) + 0.5, 0, 1);
  };
}

function iconBackground(size) {
  const top = lin("#cfc6f6");
  const bottom = lin("#ffd8cf");
  const glow = lin("#fffaf4");
  const mask = iconMask(size);
  return (x, y) => {
    const a = mask(x, y);
    const t = y / size;
    const g = smoothstep(size * 0.42, 0, Math.hypot(x - size * 0.5, y - size * 0.4)) * 0.55;
    const c = [0, 1, 2].map((k) => (top[k] * (1 - t) + bottom[k] * t) * (1 - g) + glow[k] * g);
    return [c[0], c[1], c[2], a];
  };
}

// The icon's camera, shared with the package's SVG icon.
export const ICON_CAMERA = { eye: [0.26, 0.92, 1.15], target: [0, 0.8, 0], fovDeg: 30 };

export function makeIcon(ch, size = 512) {
  const img = drawFigure(ch, {
    pose: RELAXED,
    weights: { ih: 0.25 },
    width: size,
    height: size,
    camera: ICON_CAMERA,
  });
  const px = composite(img, size, size, iconBackground(size));
  // Keep the figure inside the rounded square too.
  const mask = iconMask(size);
  for (let i = 0; i < size * size; i++) px[i * 4 + 3] = Math.round(px[i * 4 + 3] * mask(i % size, Math.floor(i / size)));
  return encodePng(px, size, size);
}

export function generate(outDir) {
  const ch = buildCharacter();
  mkdirSync(outDir, { recursive: true });
  writeFileSync(join(outDir, "model.vrm"), writeVrm0(ch));
  writeFileSync(join(outDir, "ai.vrm"), writeVrm1(ch));
  writeFileSync(join(outDir, "icon.png"), makeIcon(ch));
  return ch;
}

function previews(ch, dir) {
  mkdirSync(dir, { recursive: true });
  // Framed like the app: the head bone lowered by 8 % of the height, the camera far enough
  // back for the larger of the width and 0.65 x the height.
  const b = bounds(ch.body);
  const size = [0, 1, 2].map((k) => b.max[k] - b.min[k]);
  const head = ch.bones.find(([n]) => n === "head")[2];
  const look = [0, head[1] - 0.08 * size[1], 0];
  const extent = Math.max(size[0], 0.65 * size[1], size[2]);
  const dist = (extent / 2 / Math.tan((15 * Math.PI) / 180)) * 1.05;
  const W = 380;
  const H = 520;
  const bg = () => [...lin("#e9eef5"), 1];
  const front = drawFigure(ch, {
    pose: RELAXED,
    width: W,
    height: H,
    camera: { eye: [look[0], look[1], look[2] + dist], target: look, fovDeg: 30 },
  });
  writeFileSync(join(dir, "preview-front.png"), encodePng(composite(front, W, H, bg), W, H));
  const full = drawFigure(ch, {
    pose: RELAXED,
    width: W,
    height: H,
    camera: { eye: [1.2, 0.75, 2.6], target: [0, 0.55, 0], fovDeg: 30 },
  });
  writeFileSync(join(dir, "preview-full.png"), encodePng(composite(full, W, H, bg), W, H));

  // One tile per morph target (and neutral), head close-up.
  const tile = 200;
  const names = ["neutral", ...ch.morphs.map((m) => m.name)];
  const colsN = 6;
  const rowsN = Math.ceil(names.length / colsN);
  const sheet = new Uint8Array(colsN * tile * rowsN * tile * 4);
  names.forEach((name, i) => {
    const img = drawFigure(ch, {
      weights: name === "neutral" ? {} : { [name]: 1 },
      width: tile,
      height: tile,
      ss: 2,
      camera: { eye: [0, 0.84, 0.95], target: [0, 0.83, 0], fovDeg: 30 },
    });
    const px = composite(img, tile, tile, bg);
    const ox = (i % colsN) * tile;
    const oy = Math.floor(i / colsN) * tile;
    for (let y = 0; y < tile; y++) {
      sheet.set(px.subarray(y * tile * 4, (y + 1) * tile * 4), ((oy + y) * colsN * tile + ox) * 4);
    }
  });
  writeFileSync(join(dir, "preview-expressions.png"), encodePng(sheet, colsN * tile, rowsN * tile));
}

const isMain = process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href;
if (isMain) {
  const args = process.argv.slice(2);
  const out = args[0];
  const p = args.indexOf("--preview");
  if (!out || out.startsWith("--") || (p >= 0 && !args[p + 1])) {
    process.stderr.write("usage: generate.mjs OUT_DIR [--preview PREVIEW_DIR]\n");
    process.exit(2);
  }
  try {
    const ch = generate(out);
    if (p >= 0) previews(ch, args[p + 1]);
  } catch (e) {
    process.stderr.write(`avatar generation failed: ${e instanceof Error ? e.message : String(e)}\n`);
    process.exit(1);
  }
}
