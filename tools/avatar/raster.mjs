// A small software rasteriser for the icon and the preview renders: poses the skinned figure,
// applies morph targets, draws it with a z-buffer at a supersampled size, shades it with soft
// key/fill/ambient light and a thin ink outline, and writes PNG files. Deterministic: no
// randomness, and zlib output is stable for the same input.

import { deflateSync } from "node:zlib";
import { clamp, linearToSrgb, srgbToLinear, v3 } from "./geometry.mjs";

// ---------------------------------------------------------------------------------------------
// Pose and skinning.

function quatFromEulerXYZ([x, y, z]) {
  // Same convention as three.js Euler order "XYZ": R = Rx * Ry * Rz.
  const c1 = Math.cos(x / 2);
  const c2 = Math.cos(y / 2);
  const c3 = Math.cos(z / 2);
  const s1 = Math.sin(x / 2);
  const s2 = Math.sin(y / 2);
  const s3 = Math.sin(z / 2);
  return [
    s1 * c2 * c3 + c1 * s2 * s3,
    c1 * s2 * c3 - s1 * c2 * s3,
    c1 * c2 * s3 + s1 * s2 * c3,
    c1 * c2 * c3 - s1 * s2 * s3,
  ];
}

function quatMul(a, b) {
  const [ax, ay, az, aw] = a;
  const [bx, by, bz, bw] = b;
  return [
    aw * bx + ax * bw + ay * bz - az * by,
    aw * by - ax * bz + ay * bw + az * bx,
    aw * bz + ax * by - ay * bx + az * bw,
    aw * bw - ax * bx - ay * by - az * bz,
  ];
}

function quatRotate(q, v) {
  const [x, y, z, w] = q;
  const u = [x, y, z];
  const t = v3.scale(v3.cross(u, v), 2);
  return v3.add(v3.add(v, v3.scale(t, w)), v3.cross(u, t));
}

/**
 * World transforms of every bone for local Euler rotations `pose` {bone: [x, y, z]}. Bones
 * have no rest rotation, so a bone's world rotation is the product down its chain.
 */
export function poseBones(bones, pose) {
  const out = new Map();
  for (const [name, parent, rest] of bones) {
    const local = quatFromEulerXYZ(pose[name] ?? [0, 0, 0]);
    if (!parent) {
      out.set(name, { q: local, p: rest, rest });
      continue;
    }
    const par = out.get(parent);
    const off = v3.sub(rest, par.rest);
    out.set(name, { q: quatMul(par.q, local), p: v3.add(par.p, quatRotate(par.q, off)), rest });
  }
  return out;
}

/** Skinned, morphed positions and normals of a mesh builder for a pose. */
export function deform(mb, posed, morphs = [], weights = {}) {
  const pos = [];
  const nrm = [];
  for (let i = 0; i < mb.pos.length; i++) {
    let p = mb.pos[i];
    for (const m of morphs) {
      const w = weights[m.name] ?? 0;
      if (w) p = v3.add(p, v3.scale(m.delta[i], w));
    }
    let sp = [0, 0, 0];
    let sn = [0, 0, 0];
    let total = 0;
    for (const [bone, w] of mb.skin[i]) {
      const b = posed.get(bone);
      sp = v3.add(sp, v3.scale(v3.add(b.p, quatRotate(b.q, v3.sub(p, b.rest))), w));
      sn = v3.add(sn, v3.scale(quatRotate(b.q, mb.nrm[i]), w));
      total += w;
    }
    pos.push(v3.scale(sp, 1 / total));
    nrm.push(v3.norm(sn));
  }
  return { pos, nrm, col: mb.col, idx: mb.idx };
}

// ---------------------------------------------------------------------------------------------
// Rasterisation.

/**
 * Renders meshes seen from `camera` {eye, target, fovDeg} into an RGBA image of width x height
 * (premultiplied onto nothing: background pixels have alpha 0). `ss` is the supersampling
 * factor per axis.
 */
export function render(meshes, { width, height, camera, ss = 3, outline = true }) {
  const W = width * ss;
  const H = height * ss;
  const fwd = v3.norm(v3.sub(camera.target, camera.eye));
  const right = v3.norm(v3.cross(fwd, [0, 1, 0]));
  const up = v3.cross(right, fwd);
  const f = 1 / Math.tan((camera.fovDeg * Math.PI) / 360);
  const aspect = width / height;

  const depth = new Float32Array(W * H).fill(Infinity);
  const albedo = new Float32Array(W * H * 3);
  const normal = new Float32Array(W * H * 3);

  for (const mesh of meshes) {
    const n = mesh.pos.length;
    const sx = new Float32Array(n);
    const sy = new Float32Array(n);
    const sz = new Float32Array(n);
    for (let i = 0; i < n; i++) {
      const d = v3.sub(mesh.pos[i], camera.eye);
      const z = v3.dot(d, fwd);
      const x = (v3.dot(d, right) * f) / aspect / z;
      const y = (v3.dot(d, up) * f) / z;
      sx[i] = (x * 0.5 + 0.5) * W;
      sy[i] = (0.5 - y * 0.5) * H;
      sz[i] = z;
    }
    const lin = mesh.col.map((c) => c.map(srgbToLinear));
    for (let t = 0; t < mesh.idx.length; t += 3) {
      const a = mesh.idx[t];
      const b = mesh.idx[t + 1];
      const c = mesh.idx[t + 2];
      // Screen y points down, so a counter-clockwise front face has negative area here.
      const area = (sx[b] - sx[a]) * (sy[c] - sy[a]) - (sx[c] - sx[a]) * (sy[b] - sy[a]);
      if (area >= -1e-9) continue;
      const minX = Math.max(0, Math.floor(Math.min(sx[a], sx[b], sx[c])));
      const maxX = Math.min(W - 1, Math.ceil(Math.max(sx[a], sx[b], sx[c])));
      const minY = Math.max(0, Math.floor(Math.min(sy[a], sy[b], sy[c])));
      const maxY = Math.min(H - 1, Math.ceil(Math.max(sy[a], sy[b], sy[c])));
      const iz = [1 / sz[a], 1 / sz[b], 1 / sz[c]];
      for (let y = minY; y <= maxY; y++) {
        const py = y + 0.5;
        for (let x = minX; x <= maxX; x++) {
          const px = x + 0.5;
          let w0 = (sx[b] - px) * (sy[c] - py) - (sx[c] - px) * (sy[b] - py);
          let w1 = (sx[c] - px) * (sy[a] - py) - (sx[a] - px) * (sy[c] - py);
          let w2 = (sx[a] - px) * (sy[b] - py) - (sx[b] - px) * (sy[a] - py);
          if (w0 > 0 || w1 > 0 || w2 > 0) continue;
          w0 /= area;
          w1 /= area;
          w2 /= area;
          // Perspective-correct weights.
          const q0 = w0 * iz[0];
          const q1 = w1 * iz[1];
          const q2 = w2 * iz[2];
          const qs = q0 + q1 + q2;
          const z = 1 / qs;
          const k = y * W + x;
          if (z >= depth[k]) continue;
          depth[k] = z;
          const b0 = q0 / qs;
          const b1 = q1 / qs;
          const b2 = q2 / qs;
          for (let ch = 0; ch < 3; ch++) {
            albedo[k * 3 + ch] = lin[a][ch] * b0 + lin[b][ch] * b1 + lin[c][ch] * b2;
            normal[k * 3 + ch] = mesh.nrm[a][ch] * b0 + mesh.nrm[b][ch] * b1 + mesh.nrm[c][ch] * b2;
          }
        }
      }
    }
  }

  // Lights roughly like the app's view: key from upper right front, fill from the left,
  // sky/ground ambient, a touch of rim light for a soft edge.
  const key = v3.norm([1.4, 2.0, 1.6]);
  const fill = v3.norm([-1.6, 1.3, 1.2]);
  const view = v3.scale(fwd, -1);
  const shaded = new Float32Array(W * H * 4);
  for (let k = 0; k < W * H; k++) {
    if (depth[k] === Infinity) continue;
    const nn = v3.norm([normal[k * 3], normal[k * 3 + 1], normal[k * 3 + 2]]);
    const dk = Math.max(0, v3.dot(nn, key));
    const df = Math.max(0, v3.dot(nn, fill));
    const sky = 0.5 + 0.5 * nn[1];
    // Soft toon step on the key light keeps the pastel look flat and friendly.
    const toon = 0.55 * dk + 0.45 * clamp((dk - 0.05) * 4, 0, 1);
    const light = 0.5 + 0.12 * sky + 0.42 * toon + 0.12 * df;
    const rim = Math.pow(1 - Math.max(0, v3.dot(nn, view)), 3) * 0.12;
    for (let ch = 0; ch < 3; ch++) shaded[k * 4 + ch] = albedo[k * 3 + ch] * light + rim;
    shaded[k * 4 + 3] = 1;
  }

  if (outline) {
    // Ink where depth jumps between neighbouring samples (silhouette and overlaps).
    const ink = [0.16, 0.12, 0.28];
    const edge = new Uint8Array(W * H);
    const r = Math.max(1, Math.round(ss * 0.9));
    for (let y = 0; y < H; y++) {
      for (let x = 0; x < W; x++) {
        const k = y * W + x;
        const d = depth[k];
        let hit = false;
        for (let dy = -r; dy <= r && !hit; dy++) {
          for (let dx = -r; dx <= r && !hit; dx++) {
            if (dx * dx + dy * dy > r * r) continue;
            const xx = x + dx;
            const yy = y + dy;
            if (xx < 0 || yy < 0 || xx >= W || yy >= H) continue;
            const e = depth[yy * W + xx];
            if (d === Infinity) {
              if (e !== Infinity) hit = true;
            } else if (e - d > 0.04 * d) hit = true;
          }
        }
        if (hit) edge[k] = 1;
      }
    }
    for (let k = 0; k < W * H; k++) {
      if (!edge[k]) continue;
      if (depth[k] === Infinity) {
        shaded[k * 4] = ink[0];
        shaded[k * 4 + 1] = ink[1];
        shaded[k * 4 + 2] = ink[2];
        shaded[k * 4 + 3] = 1;
      } else {
        for (let ch = 0; ch < 3; ch++) shaded[k * 4 + ch] = shaded[k * 4 + ch] * 0.35 + ink[ch] * 0.65;
      }
    }
  }

  // Box-filter down to the output size, in linear light, then to sRGB.
  const out = new Float32Array(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      let r = 0;
      let g = 0;
      let b = 0;
      let a = 0;
      for (let j = 0; j < ss; j++) {
        for (let i = 0; i < ss; i++) {
          const k = ((y * ss + j) * W + x * ss + i) * 4;
          r += shaded[k];
          g += shaded[k + 1];
          b += shaded[k + 2];
          a += shaded[k + 3];
        }
      }
      const o = (y * width + x) * 4;
      if (a > 0) {
        out[o] = r / a;
        out[o + 1] = g / a;
        out[o + 2] = b / a;
      }
      out[o + 3] = a / (ss * ss);
    }
  }
  return out; // linear RGB (unpremultiplied) + coverage
}

/** Composites a linear-light RGBA image over a background function bg(x, y) -> linear RGBA. */
export function composite(img, width, height, bg) {
  const out = new Uint8Array(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const o = (y * width + x) * 4;
      const [br, bgc, bb, ba] = bg(x, y);
      const a = img[o + 3];
      const oa = a + ba * (1 - a);
      for (let ch = 0; ch < 3; ch++) {
        const fg = img[o + ch];
        const back = [br, bgc, bb][ch];
        const c = oa > 0 ? (fg * a + back * ba * (1 - a)) / oa : 0;
        out[o + ch] = Math.round(clamp(linearToSrgb(clamp(c, 0, 1)), 0, 1) * 255);
      }
      out[o + 3] = Math.round(clamp(oa, 0, 1) * 255);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// PNG.

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const out = new Uint8Array(12 + data.length);
  const dv = new DataView(out.buffer);
  dv.setUint32(0, data.length);
  const td = new Uint8Array(4 + data.length);
  td.set(new TextEncoder().encode(type), 0);
  td.set(data, 4);
  out.set(td, 4);
  dv.setUint32(8 + data.length, crc32(td));
  return out;
}

/** 8-bit RGBA PNG. */
export function encodePng(rgba, width, height) {
  const raw = new Uint8Array((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (width * 4 + 1)] = 0;
    raw.set(rgba.subarray(y * width * 4, (y + 1) * width * 4), y * (width * 4 + 1) + 1);
  }
  const ihdr = new Uint8Array(13);
  const dv = new DataView(ihdr.buffer);
  dv.setUint32(0, width);
  dv.setUint32(4, height);
  ihdr.set([8, 6, 0, 0, 0], 8);
  const idat = deflateSync(raw, { level: 9 });
  const sig = new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10]);
  const parts = [sig, chunk("IHDR", ihdr), chunk("IDAT", new Uint8Array(idat)), chunk("IEND", new Uint8Array(0))];
  const total = parts.reduce((s, p) => s + p.length, 0);
  const out = new Uint8Array(total);
  let o = 0;
  for (const p of parts) {
    out.set(p, o);
    o += p.length;
  }
  return out;
}
