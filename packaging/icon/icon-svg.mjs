#!/usr/bin/env node
// Draws the application icon as SVG: the built-in avatar as tools/avatar/generate.mjs renders it
// for icon.png (the same figure, pose, mouth, camera, light and rounded-square background), as
// vector shapes. The package's PNG icons of every size are rendered from this one drawing.
//
//   node packaging/icon/icon-svg.mjs OUT.svg
//
// The figure is its posed triangles seen from the icon's camera, drawn far to near, each filled
// with the lighting of its mean normal; a filter widens its coverage into the ink outline of the
// silhouette.

import { mkdirSync, writeFileSync } from "node:fs";
import { dirname } from "node:path";
import { buildCharacter } from "../../tools/avatar/character.mjs";
import { clamp, linearToSrgb, srgbToLinear, v3 } from "../../tools/avatar/geometry.mjs";
import { deform, poseBones } from "../../tools/avatar/raster.mjs";
import { ICON_CAMERA, RELAXED } from "../../tools/avatar/generate.mjs";

const SIZE = 512;
// The icon's camera and the arms' relaxed pose, those of icon.png.
const CAMERA = ICON_CAMERA;
const INK = "#2a2148";

const out = process.argv[2];
if (!out) {
  console.error("usage: icon-svg.mjs OUT.svg");
  process.exit(2);
}

const toHex = (linear) =>
  "#" +
  linear
    .map((c) =>
      Math.round(clamp(linearToSrgb(clamp(c, 0, 1)), 0, 1) * 255)
        .toString(16)
        .padStart(2, "0"),
    )
    .join("");
const num = (x) => (Math.round(x * 10) / 10).toString();

const ch = buildCharacter();
const posed = poseBones(ch.bones, RELAXED);
const meshes = [deform(ch.body, posed), deform(ch.face, posed, ch.morphs, { ih: 0.25 })];

const fwd = v3.norm(v3.sub(CAMERA.target, CAMERA.eye));
const right = v3.norm(v3.cross(fwd, [0, 1, 0]));
const up = v3.cross(right, fwd);
const f = 1 / Math.tan((CAMERA.fovDeg * Math.PI) / 360);
const view = v3.scale(fwd, -1);
const key = v3.norm([1.4, 2.0, 1.6]);
const fill = v3.norm([-1.6, 1.3, 1.2]);

// The toon lighting of raster.mjs's render(), for one normal.
function light(n) {
  const dk = Math.max(0, v3.dot(n, key));
  const df = Math.max(0, v3.dot(n, fill));
  const sky = 0.5 + 0.5 * n[1];
  const toon = 0.55 * dk + 0.45 * clamp((dk - 0.05) * 4, 0, 1);
  return {
    gain: 0.5 + 0.12 * sky + 0.42 * toon + 0.12 * df,
    rim: Math.pow(1 - Math.max(0, v3.dot(n, view)), 3) * 0.12,
  };
}

const triangles = [];
// The face's eyes, brows and mouth lie a hair's breadth above the head; without a depth buffer they
// are drawn as if a little nearer, so that the head never shows through them.
const NEARER = [0, 0.06];
meshes.forEach((mesh, m) => {
  const screen = mesh.pos.map((p) => {
    const d = v3.sub(p, CAMERA.eye);
    const z = v3.dot(d, fwd);
    return [
      (((v3.dot(d, right) * f) / z) * 0.5 + 0.5) * SIZE,
      (0.5 - ((v3.dot(d, up) * f) / z) * 0.5) * SIZE,
      z,
    ];
  });
  const colours = mesh.col.map((c) => c.map(srgbToLinear));
  for (let t = 0; t < mesh.idx.length; t += 3) {
    const [a, b, c] = [mesh.idx[t], mesh.idx[t + 1], mesh.idx[t + 2]];
    const [A, B, C] = [screen[a], screen[b], screen[c]];
    const area = (B[0] - A[0]) * (C[1] - A[1]) - (C[0] - A[0]) * (B[1] - A[1]);
    if (area >= -1e-9) continue; // facing away, as render() skips it
    const n = v3.norm(v3.add(v3.add(mesh.nrm[a], mesh.nrm[b]), mesh.nrm[c]));
    const { gain, rim } = light(n);
    const albedo = [0, 1, 2].map((k) => (colours[a][k] + colours[b][k] + colours[c][k]) / 3);
    triangles.push({
      depth: Math.max(A[2], B[2], C[2]) + A[2] + B[2] + C[2] - NEARER[m],
      points: [A, B, C].map((p) => `${num(p[0])},${num(p[1])}`).join(" "),
      colour: toHex(albedo.map((x) => x * gain + rim)),
    });
  }
});
triangles.sort((p, q) => q.depth - p.depth);

const radius = SIZE * 0.22;
const lines = [
  `<svg xmlns="http://www.w3.org/2000/svg" width="${SIZE}" height="${SIZE}" viewBox="0 0 ${SIZE} ${SIZE}">`,
  "<defs>",
  `<clipPath id="square"><rect width="${SIZE}" height="${SIZE}" rx="${radius}"/></clipPath>`,
  `<linearGradient id="sky" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#cfc6f6"/><stop offset="1" stop-color="#ffd8cf"/></linearGradient>`,
  // The glow fades as a smoothstep from its centre to 0.42 of the size.
  `<radialGradient id="glow" cx="${SIZE * 0.5}" cy="${SIZE * 0.4}" r="${SIZE * 0.42}" gradientUnits="userSpaceOnUse">` +
    [0, 0.25, 0.5, 0.75, 1]
      .map((o) => {
        const s = 1 - o;
        return `<stop offset="${o}" stop-color="#fffaf4" stop-opacity="${num(s * s * (3 - 2 * s) * 0.55 * 100) / 100}"/>`;
      })
      .join("") +
    "</radialGradient>",
  // The ink outline: the figure's coverage widened by a pixel and a half, under the figure.
  `<filter id="outline" filterUnits="userSpaceOnUse" x="0" y="0" width="${SIZE}" height="${SIZE}">` +
    `<feMorphology in="SourceAlpha" operator="dilate" radius="1.5" result="wide"/>` +
    `<feFlood flood-color="${INK}"/><feComposite in2="wide" operator="in" result="ink"/>` +
    `<feMerge><feMergeNode in="ink"/><feMergeNode in="SourceGraphic"/></feMerge></filter>`,
  "</defs>",
  `<g clip-path="url(#square)">`,
  `<rect width="${SIZE}" height="${SIZE}" fill="url(#sky)"/>`,
  `<rect width="${SIZE}" height="${SIZE}" fill="url(#glow)"/>`,
  // A thin stroke of each triangle's own colour closes the hairline seams between neighbours.
  `<g filter="url(#outline)" stroke-width="1.2" stroke-linejoin="round">`,
  ...triangles.map(
    (t) => `<polygon points="${t.points}" fill="${t.colour}" stroke="${t.colour}"/>`,
  ),
  "</g>",
  "</g>",
  "</svg>",
  "",
];
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, lines.join("\n"));
