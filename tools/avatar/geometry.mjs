// Small geometry kit for the avatar generator: vectors, colours and a mesh builder that keeps
// per-vertex colour and skin weights next to the positions. Everything is plain arithmetic on
// numbers, so the same inputs always give the same bytes.

export const v3 = {
  add: (a, b) => [a[0] + b[0], a[1] + b[1], a[2] + b[2]],
  sub: (a, b) => [a[0] - b[0], a[1] - b[1], a[2] - b[2]],
  scale: (a, s) => [a[0] * s, a[1] * s, a[2] * s],
  mul: (a, b) => [a[0] * b[0], a[1] * b[1], a[2] * b[2]],
  dot: (a, b) => a[0] * b[0] + a[1] * b[1] + a[2] * b[2],
  cross: (a, b) => [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]],
  len: (a) => Math.hypot(a[0], a[1], a[2]),
  norm: (a) => {
    const l = Math.hypot(a[0], a[1], a[2]);
    return l > 1e-12 ? [a[0] / l, a[1] / l, a[2] / l] : [0, 1, 0];
  },
  lerp: (a, b, t) => [a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t],
};

export const clamp = (x, lo, hi) => Math.min(hi, Math.max(lo, x));
export const lerp = (a, b, t) => a + (b - a) * t;
export const smoothstep = (e0, e1, x) => {
  const t = clamp((x - e0) / (e1 - e0), 0, 1);
  return t * t * (3 - 2 * t);
};

/** "#rrggbb" to an sRGB triple in 0..1. */
export function hex(h) {
  const n = parseInt(h.slice(1), 16);
  return [((n >> 16) & 255) / 255, ((n >> 8) & 255) / 255, (n & 255) / 255];
}

export const mixColor = (a, b, t) => [lerp(a[0], b[0], t), lerp(a[1], b[1], t), lerp(a[2], b[2], t)];

/** sRGB component to linear light: glTF vertex colours are linear. */
export function srgbToLinear(c) {
  return c <= 0.04045 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4);
}

export function linearToSrgb(c) {
  return c <= 0.0031308 ? c * 12.92 : 1.055 * Math.pow(c, 1 / 2.4) - 0.055;
}

/** Rotation of vector p about a unit axis by angle (Rodrigues). */
export function rotateAxis(p, axis, angle) {
  const c = Math.cos(angle);
  const s = Math.sin(angle);
  const d = v3.dot(axis, p);
  const x = v3.cross(axis, p);
  return [
    p[0] * c + x[0] * s + axis[0] * d * (1 - c),
    p[1] * c + x[1] * s + axis[1] * d * (1 - c),
    p[2] * c + x[2] * s + axis[2] * d * (1 - c),
  ];
}

/**
 * Bone weights along a chain of joints: `stops` are [coordinate, bone] sorted by coordinate; a
 * vertex at coordinate t belongs to the bone whose segment holds it, blended linearly with the
 * neighbour within `blend` of a joint so that bends stay smooth.
 */
export function chainWeights(t, stops, blend) {
  for (let i = 1; i < stops.length; i++) {
    const [tj, bone] = stops[i];
    const prev = stops[i - 1][1];
    if (t < tj - blend) return [[prev, 1]];
    if (t < tj + blend) {
      const f = (t - (tj - blend)) / (2 * blend);
      return [
        [prev, 1 - f],
        [bone, f],
      ];
    }
  }
  return [[stops[stops.length - 1][1], 1]];
}

/**
 * An indexed triangle mesh under construction. Vertices hold position, normal (filled in by
 * computeNormals unless given), sRGB colour and skin weights as [[boneName, weight], ...].
 */
export class MeshBuilder {
  constructor() {
    this.pos = [];
    this.nrm = [];
    this.col = [];
    this.skin = [];
    this.idx = [];
    this.fixedNormal = [];
  }

  get vertexCount() {
    return this.pos.length;
  }

  addVertex(p, color, skin, normal = null) {
    this.pos.push(p);
    this.col.push(color);
    this.skin.push(skin);
    this.nrm.push(normal ?? [0, 0, 0]);
    this.fixedNormal.push(normal !== null);
    return this.pos.length - 1;
  }

  tri(a, b, c) {
    this.idx.push(a, b, c);
  }

  quad(a, b, c, d) {
    // a-b-c-d counter-clockwise seen from the outside.
    this.idx.push(a, b, c, a, c, d);
  }

  /** Appends another builder's vertices and triangles. */
  append(other) {
    const base = this.pos.length;
    for (let i = 0; i < other.pos.length; i++) {
      this.pos.push(other.pos[i]);
      this.nrm.push(other.nrm[i]);
      this.col.push(other.col[i]);
      this.skin.push(other.skin[i]);
      this.fixedNormal.push(other.fixedNormal[i]);
    }
    for (const i of other.idx) this.idx.push(i + base);
  }

  /** Smooth normals from area-weighted face normals, leaving given normals alone. */
  computeNormals() {
    const acc = this.pos.map(() => [0, 0, 0]);
    for (let i = 0; i < this.idx.length; i += 3) {
      const [a, b, c] = [this.idx[i], this.idx[i + 1], this.idx[i + 2]];
      const n = v3.cross(v3.sub(this.pos[b], this.pos[a]), v3.sub(this.pos[c], this.pos[a]));
      for (const k of [a, b, c]) {
        acc[k][0] += n[0];
        acc[k][1] += n[1];
        acc[k][2] += n[2];
      }
    }
    for (let i = 0; i < this.pos.length; i++) {
      if (!this.fixedNormal[i]) this.nrm[i] = v3.norm(acc[i]);
    }
    return this;
  }
}

/**
 * Surface of revolution. `frame` = {origin, axis, side, front}: orthonormal axes, the profile's
 * t runs along `axis`, its r is scaled by `sx` along `side` and `sz` along `front`. Profile
 * points are {r, t, color?}; r = 0 at either end closes the surface with a single pole vertex.
 * `colorAt(p, i, j)` and `skinAt(p)` give the per-vertex colour and weights.
 */
export function lathe(mb, frame, profile, segments, colorAt, skinAt, opts = {}) {
  const sx = opts.sx ?? 1;
  const sz = opts.sz ?? 1;
  const phase = opts.phase ?? 0;
  const rows = [];
  profile.forEach((pt, i) => {
    const axisPoint = v3.add(frame.origin, v3.scale(frame.axis, pt.t));
    if (pt.r === 0) {
      const p = axisPoint;
      const v = mb.addVertex(p, colorAt(p, i, 0, pt), skinAt(p));
      rows.push({ pole: true, v });
      return;
    }
    const ring = [];
    for (let j = 0; j < segments; j++) {
      const a = phase + (2 * Math.PI * j) / segments;
      const off = v3.add(
        v3.scale(frame.side, Math.sin(a) * pt.r * sx),
        v3.scale(frame.front, Math.cos(a) * pt.r * sz),
      );
      const p = v3.add(axisPoint, off);
      ring.push(mb.addVertex(p, colorAt(p, i, j, pt), skinAt(p)));
    }
    rows.push({ pole: false, ring });
  });
  // With side x front = axis and rows ordered by increasing t, this winding faces outward.
  // `closed` joins the last row back to the first (a torus).
  const count = opts.closed ? rows.length : rows.length - 1;
  for (let i = 0; i < count; i++) {
    const A = rows[i];
    const B = rows[(i + 1) % rows.length];
    for (let j = 0; j < segments; j++) {
      const j1 = (j + 1) % segments;
      if (A.pole && B.pole) continue;
      if (A.pole) mb.tri(A.v, B.ring[j], B.ring[j1]);
      else if (B.pole) mb.tri(A.ring[j], B.v, A.ring[j1]);
      else mb.quad(A.ring[j], B.ring[j], B.ring[j1], A.ring[j1]);
    }
  }
  return rows;
}

/** Frame for lathe: axis plus two perpendicular directions with side x front = axis. */
export function frameFor(origin, axis, front) {
  const a = v3.norm(axis);
  let f = v3.norm(v3.sub(front, v3.scale(a, v3.dot(front, a))));
  const side = v3.cross(f, a);
  // side x front = (f x a) x f = a (for orthonormal a, f).
  return { origin, axis: a, side, front: f };
}

/** Ellipsoid as a lathe around `up`, rows from bottom pole to top pole. */
export function ellipsoid(mb, center, radii, colorAt, skinAt, opts = {}) {
  const rings = opts.rings ?? 16;
  const segments = opts.segments ?? 24;
  const up = opts.up ?? [0, 1, 0];
  const front = opts.front ?? [0, 0, 1];
  const frame = frameFor(center, up, front);
  const profile = [];
  for (let i = 0; i <= rings; i++) {
    const th = Math.PI * (1 - i / rings); // from bottom (pi) to top (0)
    const r = i === 0 || i === rings ? 0 : Math.sin(th);
    profile.push({ r, t: Math.cos(th) * radii[1] });
  }
  return lathe(mb, frame, profile, segments, colorAt, skinAt, {
    sx: radii[0],
    sz: radii[2],
    phase: opts.phase ?? 0,
  });
}
