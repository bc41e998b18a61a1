// Pebblet, the built-in companion: a small pebble spirit with a round head, a lilac "pebble"
// bob with scalloped bangs and two pebble buns, a sea-glass hairpin, big eyes, a baby-blue
// tunic with a coral bow, mitten hands and little boots.
//
// The figure is built once in VRM 1.0 space (metres, +Y up, facing +Z, the character's left
// on +X, T-pose, every node unrotated). The VRM 0.x file mirrors it to face -Z when written.
// Two skinned meshes: "Body" (everything without morphs) and "Face" (eyes, brows, blush and
// mouth as thin layers on the head surface, carrying every morph target).

import {
  MeshBuilder,
  chainWeights,
  clamp,
  ellipsoid,
  frameFor,
  hex,
  lathe,
  lerp,
  mixColor,
  smoothstep,
  v3,
} from "./geometry.mjs";

// ---------------------------------------------------------------------------------------------
// Skeleton: [name, parent, world position]. Names are the VRM humanoid bone names.

const ARM_Y = 0.59;

export const BONES = [
  ["hips", null, [0, 0.42, 0]],
  ["spine", "hips", [0, 0.47, 0]],
  ["chest", "spine", [0, 0.545, 0]],
  ["neck", "chest", [0, 0.635, 0]],
  // The head pivots at its centre: a round head turns like a ball, and the view frames the
  // figure around this bone.
  ["head", "neck", [0, 0.84, 0]],
  ["leftEye", "head", [0.07, 0.83, 0.12]],
  ["rightEye", "head", [-0.07, 0.83, 0.12]],
  ["leftShoulder", "chest", [0.035, ARM_Y, 0]],
  ["leftUpperArm", "leftShoulder", [0.095, ARM_Y, 0]],
  ["leftLowerArm", "leftUpperArm", [0.19, ARM_Y, 0]],
  ["leftHand", "leftLowerArm", [0.275, ARM_Y, 0]],
  ["rightShoulder", "chest", [-0.035, ARM_Y, 0]],
  ["rightUpperArm", "rightShoulder", [-0.095, ARM_Y, 0]],
  ["rightLowerArm", "rightUpperArm", [-0.19, ARM_Y, 0]],
  ["rightHand", "rightLowerArm", [-0.275, ARM_Y, 0]],
  ["leftUpperLeg", "hips", [0.064, 0.39, 0]],
  ["leftLowerLeg", "leftUpperLeg", [0.064, 0.23, 0]],
  ["leftFoot", "leftLowerLeg", [0.064, 0.075, 0]],
  ["leftToes", "leftFoot", [0.064, 0.02, 0.06]],
  ["rightUpperLeg", "hips", [-0.064, 0.39, 0]],
  ["rightLowerLeg", "rightUpperLeg", [-0.064, 0.23, 0]],
  ["rightFoot", "rightLowerLeg", [-0.064, 0.075, 0]],
  ["rightToes", "rightFoot", [-0.064, 0.02, 0.06]],
];

// ---------------------------------------------------------------------------------------------
// Palette (sRGB).

const C = {
  skin: hex("#ffe6d8"),
  hairTop: hex("#d9d2f4"),
  hair: hex("#bcb2e6"),
  hairEdge: hex("#a398d8"),
  shineHair: hex("#eeeafc"),
  gem: hex("#7fded6"),
  gemDeep: hex("#4fb9c4"),
  tunic: hex("#a6cdf2"),
  tunicDeep: hex("#8cb8e6"),
  trim: hex("#fbf7ff"),
  bow: hex("#f59c9c"),
  bowDeep: hex("#e98388"),
  button: hex("#fff4dc"),
  tights: hex("#fff4e6"),
  boot: hex("#8f86c9"),
  bootCuff: hex("#b8afe6"),
  eyeTop: hex("#2a2149"),
  eyeMid: hex("#4a4790"),
  eyeLow: hex("#86ade6"),
  pupil: hex("#1b1433"),
  shine: hex("#ffffff"),
  shine2: hex("#eaf6ff"),
  lash: hex("#2b2342"),
  brow: hex("#8a80bd"),
  blush: hex("#f8a9ba"),
  mouth: hex("#9b3a55"),
  tongue: hex("#f2899c"),
};

const constant = (c) => () => c;
const rigid = (bone) => () => [[bone, 1]];

// ---------------------------------------------------------------------------------------------
// Head and hair geometry.

const HEAD_C = [0, 0.85, 0];
const HEAD_R = [0.2, 0.19, 0.185];
// Horizontal squeeze of the head towards the chin: soft cheeks over a smaller jaw.
const jaw = (y) => 1 - 0.08 * smoothstep(0.83, 0.66, y);
const HAIR_C = [0, 0.856, -0.008];
const HAIR_R = [0.222, 0.214, 0.212];

/** Periodic Catmull-Rom through [angle, value] keys (degrees), mirrored for negative angles. */
function makeProfile(keys) {
  const full = [];
  for (const [a, v] of keys) full.push([a, v]);
  for (let i = keys.length - 2; i > 0; i--) full.push([360 - keys[i][0], keys[i][1]]);
  const n = full.length;
  return (deg) => {
    let a = ((deg % 360) + 360) % 360;
    let i = 0;
    while (i < n - 1 && !(a >= full[i][0] && a < full[i + 1][0])) i++;
    const a0 = full[i][0];
    const a1 = i + 1 < n ? full[i + 1][0] : 360;
    const p0 = full[(i - 1 + n) % n][1];
    const p1 = full[i][1];
    const p2 = full[(i + 1) % n][1];
    const p3 = full[(i + 2) % n][1];
    const t = (a - a0) / (a1 - a0);
    const t2 = t * t;
    const t3 = t2 * t;
    return (
      0.5 *
      (2 * p1 + (-p0 + p2) * t + (2 * p0 - 5 * p1 + 4 * p2 - p3) * t2 + (-p0 + 3 * p1 - 3 * p2 + p3) * t3)
    );
  };
}

// Lower edge of the hair (polar angle from the crown, degrees) by azimuth from the front.
// Over the face: three rounded lobes of bangs hanging from the hairline (round tips, sharp
// partings); beyond them long side locks beside the cheeks and a short rounded back.
const sideEdge = makeProfile([
  [0, 62],
  [40, 62],
  [53, 86],
  [66, 124],
  [80, 104],
  [100, 116],
  [140, 132],
  [180, 136],
]);
const LOBES = [
  [-13, 13, 15],
  [13, 40, 12],
  [-40, -13, 12],
];
function hairEdge(deg) {
  const d = deg > 180 ? deg - 360 : deg;
  for (const [a, b, depth] of LOBES) {
    if (d >= a && d <= b) {
      const u = (2 * (d - a)) / (b - a) - 1;
      return 60 + depth * Math.sqrt(Math.max(0, 1 - u * u));
    }
  }
  return sideEdge(deg);
}

function hairPoint(theta, phi, scale) {
  const d = [Math.sin(theta) * Math.sin(phi), Math.cos(theta), Math.sin(theta) * Math.cos(phi)];
  // A little extra volume at the crown and the back, less over the face.
  const puff = 1 + 0.035 * Math.max(0, Math.cos(theta)) + 0.02 * Math.max(0, -Math.cos(phi)) * Math.sin(theta);
  return v3.add(HAIR_C, v3.scale(v3.mul(HAIR_R, d), scale * puff));
}

function buildHair(mb) {
  const cols = 120;
  const rows = 30;
  const rad = Math.PI / 180;
  const grid = [];
  const hairColor = (theta, edge, phi) => {
    const f = theta / edge;
    const top = smoothstep(0.0, 0.55, f);
    let c = mixColor(mixColor(C.hairTop, C.hair, top), C.hairEdge, smoothstep(0.75, 1.0, f) * 0.6);
    // A glossy band across the front of the hair, wavy like strands.
    const centre = 0.72 + 0.035 * Math.sin(phi * 16);
    const band = Math.max(0, 1 - Math.abs(theta - centre * 0.9) / 0.09) * smoothstep(-0.1, 0.6, Math.cos(phi));
    c = mixColor(c, C.shineHair, band * 0.75);
    return c;
  };
  const head = rigid("head");
  const pole = mb.addVertex(hairPoint(0, 0, 1), C.hairTop, head());
  // Outer shell rows, then a rounded lip that tucks back towards the head.
  const lip = [
    [2.2, 0.985],
    [3.0, 0.95],
    [1.5, 0.9],
  ];
  for (let c = 0; c < cols; c++) {
    const phi = (2 * Math.PI * c) / cols;
    const edge = hairEdge((phi / rad) % 360) * rad;
    const col = [];
    for (let k = 1; k <= rows; k++) {
      const th = (edge * k) / rows;
      const p = hairPoint(th, phi, 1);
      col.push(mb.addVertex(p, hairColor(th, edge, phi), head()));
    }
    for (const [dth, s] of lip) {
      const th = edge + dth * rad;
      const p = hairPoint(th, phi, s);
      col.push(mb.addVertex(p, mixColor(C.hairEdge, C.hair, 0.3), head()));
    }
    grid.push(col);
  }
  const n = grid[0].length;
  for (let c = 0; c < cols; c++) {
    const a = grid[c];
    const b = grid[(c + 1) % cols];
    mb.tri(pole, a[0], b[0]);
    for (let k = 0; k + 1 < n; k++) mb.quad(a[k], a[k + 1], b[k + 1], b[k]);
  }
}

/** A faceted gem: each face has its own vertices so that it catches light like cut glass. */
function buildGem(mb, center, axisOut, size, skin) {
  const f = frameFor(center, axisOut, [0, 1, 0]);
  const n = 6;
  const ring = [];
  for (let i = 0; i < n; i++) {
    const a = (2 * Math.PI * i) / n;
    ring.push(
      v3.add(
        center,
        v3.add(v3.scale(f.side, Math.sin(a) * size), v3.scale(f.front, Math.cos(a) * size * 1.25)),
      ),
    );
  }
  const tip = v3.add(center, v3.scale(f.axis, size * 0.75));
  const back = v3.add(center, v3.scale(f.axis, -size * 0.2));
  const face = (a, b0, c0, color) => {
    // Wind each facet so that it faces away from the gem's centre.
    let [b, c] = [b0, c0];
    let nn = v3.norm(v3.cross(v3.sub(b, a), v3.sub(c, a)));
    const mid = v3.scale(v3.add(a, v3.add(b, c)), 1 / 3);
    if (v3.dot(nn, v3.sub(mid, center)) < 0) {
      [b, c] = [c, b];
      nn = v3.scale(nn, -1);
    }
    const i0 = mb.addVertex(a, color, skin(), nn);
    const i1 = mb.addVertex(b, color, skin(), nn);
    const i2 = mb.addVertex(c, color, skin(), nn);
    mb.tri(i0, i1, i2);
  };
  for (let i = 0; i < n; i++) {
    const a = ring[i];
    const b = ring[(i + 1) % n];
    face(tip, a, b, i % 2 ? C.gem : mixColor(C.gem, C.gemDeep, 0.35));
    face(back, b, a, C.gemDeep);
  }
}

function buildHead(mb) {
  const first = mb.vertexCount;
  ellipsoid(mb, HEAD_C, HEAD_R, constant(C.skin), rigid("head"), { rings: 28, segments: 48 });
  for (let i = first; i < mb.vertexCount; i++) {
    const p = mb.pos[i];
    mb.pos[i] = [p[0] * jaw(p[1]), p[1], p[2]];
  }
  buildHair(mb);
  // Pebble buns on the crown.
  for (const s of [1, -1]) {
    const c = [0.13 * s, 1.04, -0.03];
    const up = v3.norm([0.55 * s, 1, -0.1]);
    ellipsoid(
      mb,
      c,
      [0.056, 0.05, 0.053],
      (p) => mixColor(C.hair, C.hairTop, smoothstep(-0.03, 0.04, v3.dot(v3.sub(p, c), up))),
      rigid("head"),
      { up, front: [0, 0, 1], rings: 12, segments: 20 },
    );
  }
  // Sea-glass hairpin on the character's right, above the bangs.
  const dir = v3.norm([-0.55, 0.62, 0.56]);
  const pin = v3.add(HAIR_C, v3.mul(HAIR_R, v3.scale(dir, 1.0)));
  buildGem(mb, pin, v3.norm(v3.mul(dir, [1 / HAIR_R[0], 1 / HAIR_R[1], 1 / HAIR_R[2]])), 0.022, rigid("head"));
}

// ---------------------------------------------------------------------------------------------
// Body geometry.

const torsoSkin = (p) =>
  chainWeights(
    p[1],
    [
      [0, "hips"],
      [0.47, "spine"],
      [0.545, "chest"],
      [0.635, "neck"],
      [0.705, "head"],
    ],
    0.02,
  );

function armSkin(side) {
  const pre = side > 0 ? "left" : "right";
  return (p) =>
    chainWeights(
      Math.abs(p[0]),
      [
        [0, `${pre}Shoulder`],
        [0.095, `${pre}UpperArm`],
        [0.19, `${pre}LowerArm`],
        [0.275, `${pre}Hand`],
      ],
      0.022,
    );
}

function legSkin(side) {
  const pre = side > 0 ? "left" : "right";
  return (p) =>
    chainWeights(
      -p[1],
      [
        [-1, `${pre}UpperLeg`],
        [-0.23, `${pre}LowerLeg`],
        [-0.075, `${pre}Foot`],
      ],
      0.03,
    );
}

function buildBody(mb) {
  const up = [0, 1, 0];
  // Neck.
  lathe(
    mb,
    frameFor([0, 0, 0], up, [0, 0, 1]),
    [
      { r: 0.034, t: 0.6 },
      { r: 0.033, t: 0.68 },
      { r: 0.03, t: 0.71 },
    ],
    16,
    constant(C.skin),
    torsoSkin,
  );

  // Tunic: a soft bell with a white hem band, slightly flattened front to back.
  const tunicProfile = [
    { r: 0, t: 0.337, c: C.trim },
    { r: 0.13, t: 0.331, c: C.trim },
    { r: 0.158, t: 0.339, c: C.trim },
    { r: 0.164, t: 0.355, c: C.trim },
    { r: 0.161, t: 0.37, c: C.trim },
    { r: 0.161, t: 0.37, c: C.tunic },
    { r: 0.15, t: 0.395, c: C.tunic },
    { r: 0.128, t: 0.455, c: C.tunic },
    { r: 0.112, t: 0.51, c: C.tunic },
    { r: 0.106, t: 0.55, c: C.tunic },
    { r: 0.098, t: 0.585, c: C.tunic },
    { r: 0.084, t: 0.615, c: C.tunic },
    { r: 0.062, t: 0.638, c: C.tunic },
    { r: 0.04, t: 0.652, c: C.tunic },
    { r: 0, t: 0.655, c: C.tunic },
  ];
  lathe(
    mb,
    frameFor([0, 0, 0], up, [0, 0, 1]),
    tunicProfile,
    40,
    (p, i, j, pt) => {
      // A gentle shade towards the hem gives the bell some weight.
      const k = smoothstep(0.5, 0.38, p[1]) * 0.35;
      return pt.c === C.tunic ? mixColor(C.tunic, C.tunicDeep, k) : pt.c;
    },
    torsoSkin,
    { sz: 0.84 },
  );

  // Buttons down the front.
  for (const y of [0.5, 0.455]) {
    const z = 0.84 * (y > 0.48 ? 0.113 : 0.122) + 0.002;
    ellipsoid(mb, [0, y, z], [0.011, 0.011, 0.006], constant(C.button), torsoSkin, {
      rings: 6,
      segments: 10,
    });
  }

  // Collar: a torus traced anticlockwise in the (r, t) plane so that its faces point out.
  const collar = [];
  for (let i = 0; i < 10; i++) {
    const a = (2 * Math.PI * i) / 10;
    collar.push({ r: 0.05 + 0.013 * Math.cos(a), t: 0.641 + 0.012 * Math.sin(a) });
  }
  lathe(mb, frameFor([0, 0, 0.004], up, [0, 0, 1]), collar, 28, constant(C.bow), torsoSkin, {
    sz: 0.95,
    closed: true,
  });
  const bowC = [0, 0.628, 0.066];
  for (const s of [1, -1]) {
    const c = v3.add(bowC, [0.024 * s, 0.002, -0.004]);
    ellipsoid(
      mb,
      c,
      [0.021, 0.014, 0.011],
      (p) => mixColor(C.bow, C.bowDeep, smoothstep(0.005, 0.02, Math.abs(p[0]))),
      torsoSkin,
      { up: v3.norm([0.35 * s, 1, 0]), rings: 8, segments: 14 },
    );
    // Ribbon tails.
    ellipsoid(mb, v3.add(bowC, [0.012 * s, -0.022, -0.006]), [0.007, 0.02, 0.005], constant(C.bowDeep), torsoSkin, {
      up: v3.norm([0.45 * s, 1, 0.2]),
      rings: 6,
      segments: 10,
    });
  }
  ellipsoid(mb, v3.add(bowC, [0, 0.001, 0.006]), [0.011, 0.011, 0.009], constant(C.bow), torsoSkin, {
    rings: 8,
    segments: 12,
  });

  for (const s of [1, -1]) {
    // Sleeve along the arm, flaring into a white cuff.
    const axis = [s, 0, 0];
    const fr = frameFor([0, ARM_Y, 0], axis, [0, 0, 1]);
    lathe(
      mb,
      fr,
      [
        { r: 0, t: 0.05, c: C.tunic },
        { r: 0.033, t: 0.052, c: C.tunic },
        { r: 0.038, t: 0.07, c: C.tunic },
        { r: 0.039, t: 0.12, c: C.tunic },
        { r: 0.04, t: 0.19, c: C.tunic },
        { r: 0.043, t: 0.228, c: C.tunic },
        { r: 0.043, t: 0.228, c: C.trim },
        { r: 0.047, t: 0.238, c: C.trim },
        { r: 0.046, t: 0.252, c: C.trim },
        { r: 0.036, t: 0.258, c: C.trim },
        { r: 0, t: 0.259, c: C.trim },
      ],
      20,
      (p, i, j, pt) => pt.c,
      armSkin(s),
    );
    // Mitten hand and thumb.
    ellipsoid(mb, [0.286 * s, ARM_Y - 0.004, 0], [0.036, 0.036, 0.031], constant(C.skin), armSkin(s), {
      up: axis,
      front: [0, 0, 1],
      rings: 12,
      segments: 18,
    });
    ellipsoid(mb, [0.274 * s, ARM_Y + 0.006, 0.026], [0.012, 0.014, 0.011], constant(C.skin), armSkin(s), {
      up: v3.norm([0.3 * s, 0.2, 1]),
      rings: 8,
      segments: 10,
    });

    // Leg in tights.
    const lx = 0.064 * s;
    lathe(
      mb,
      frameFor([lx, 0, 0], up, [0, 0, 1]),
      [
        { r: 0.039, t: 0.12 },
        { r: 0.04, t: 0.25 },
        { r: 0.045, t: 0.4 },
      ],
      16,
      constant(C.tights),
      legSkin(s),
    );
    // Boot: rounded toe forward, lighter cuff.
    lathe(
      mb,
      frameFor([lx, 0, 0.012], up, [0, 0, 1]),
      [
        { r: 0, t: 0.0, c: C.boot },
        { r: 0.036, t: 0.002, c: C.boot },
        { r: 0.048, t: 0.014, c: C.boot },
        { r: 0.05, t: 0.035, c: C.boot },
        { r: 0.045, t: 0.065, c: C.boot },
        { r: 0.041, t: 0.1, c: C.boot },
        { r: 0.042, t: 0.13, c: C.boot },
        { r: 0.042, t: 0.13, c: C.bootCuff },
        { r: 0.047, t: 0.14, c: C.bootCuff },
        { r: 0.046, t: 0.158, c: C.bootCuff },
        { r: 0.036, t: 0.163, c: C.bootCuff },
        { r: 0, t: 0.164, c: C.bootCuff },
      ],
      20,
      (p, i, j, pt) => pt.c,
      legSkin(s),
      { sz: 1.3 },
    );
  }
}

// ---------------------------------------------------------------------------------------------
// Face: features drawn as thin layers lying on the head surface. Each feature is a grid whose
// columns run left to right and rows bottom to top; expressions move the same vertices, so a
// morph target is the difference between two evaluations of faceGeometry().

/** Height of the head's front surface over (x, y). */
function faceZ(x, y) {
  const dx = (x / jaw(y) - HEAD_C[0]) / HEAD_R[0];
  const dy = (y - HEAD_C[1]) / HEAD_R[1];
  return HEAD_C[2] + HEAD_R[2] * Math.sqrt(Math.max(1e-4, 1 - dx * dx - dy * dy));
}

/** Point on the head surface in front of (x, y), lifted by `off` along the surface normal. */
function onFace(x, y, off) {
  const z = faceZ(x, y);
  const e = 1e-4;
  const n = v3.norm([
    -(faceZ(x + e, y) - faceZ(x - e, y)) / (2 * e),
    -(faceZ(x, y + e) - faceZ(x, y - e)) / (2 * e),
    1,
  ]);
  return { p: v3.add([x, y, z], v3.scale(n, off)), n };
}

const EYE = { x: 0.07, y: 0.828, w: 0.031, h: 0.041 };

/** Eye outline for one side as functions of the column parameter s in 0..1 (left to right). */
function eyeShape(side, e) {
  const scale = e.scale ?? 1;
  const w = EYE.w * scale;
  const h = EYE.h * scale;
  const cx = side * EYE.x + (e.lx ?? 0) * 0.011;
  const cy = EYE.y + (e.ly ?? 0) * 0.009 + (e.dy ?? 0);
  const outer = (s) => (side > 0 ? s : 1 - s);
  const X = (s) => cx - w * Math.cos(Math.PI * s);
  const T = (s) => {
    const bump = Math.pow(Math.sin(Math.PI * s), 0.8);
    const t0 = cy + h * bump;
    const b0 = cy - h * bump;
    // Closed lid: a soft downward curve low in the eye.
    const lc = cy - 0.3 * h - 0.16 * h * Math.sin(Math.PI * s);
    const o = e.open ?? 1;
    let t = lerp(lc, t0, o);
    let b = lerp(lc, b0, o);
    // Smiling closed eye: an upward arch.
    const k = e.happy ?? 0;
    const arch = cy - 0.2 * h + 0.42 * h * Math.pow(Math.sin(Math.PI * s), 0.9);
    t = lerp(t, arch, k);
    b = lerp(b, arch, k);
    // Lid cuts: angry slants down to the inner corner, sad droops at the outer corner, relaxed
    // lowers the whole lid.
    const a = e.angry ?? 0;
    if (a) t = lerp(t, Math.min(t, cy + h * (-0.05 + 0.95 * outer(s))), a);
    const d = e.sad ?? 0;
    if (d) t = lerp(t, Math.min(t, cy + h * (0.2 + 0.75 * (1 - outer(s)))), d);
    const r = e.relax ?? 0;
    if (r) t = lerp(t, Math.min(t, cy + h * (0.08 + 0.1 * Math.sin(Math.PI * s))), r);
    t = Math.max(t, b);
    return [t, b];
  };
  return { X, T, cx, cy, w, h, outer };
}

function gridIndices(idx, base, cols, rows) {
  // cols+1 columns of rows+1 vertices each, column-major.
  for (let c = 0; c < cols; c++) {
    for (let r = 0; r < rows; r++) {
      const a = base + c * (rows + 1) + r;
      const b = base + (c + 1) * (rows + 1) + r;
      idx.push(a, b, b + 1, a, b + 1, a + 1);
    }
  }
}

/**
 * All face vertices for one expression state. Topology (and so the index list) never changes;
 * colours, normals and skin weights are the same for every state.
 */
export function faceGeometry(state) {
  const out = { pos: [], nrm: [], col: [], skin: [], idx: [] };
  const put = (x, y, off, color, bone) => {
    const { p, n } = onFace(x, y, off);
    out.pos.push(p);
    out.nrm.push(n);
    out.col.push(color);
    out.skin.push([[bone, 1]]);
  };
  const grid = (cols, rows, fn) => {
    const base = out.pos.length;
    for (let c = 0; c <= cols; c++) for (let r = 0; r <= rows; r++) fn(c / cols, r / rows);
    gridIndices(out.idx, base, cols, rows);
  };
  const ellipseGrid = (cols, rows, cx, cy, rx, ry, fn) =>
    grid(cols, rows, (s, t) => {
      const x = cx - rx * Math.cos(Math.PI * s);
      const hh = ry * Math.sin(Math.PI * s);
      fn(x, cy - hh + 2 * hh * t, s, t);
    });

  // Blush: soft pink ovals fading to skin at the rim.
  for (const side of [1, -1]) {
    const sc = state.blush ?? 1;
    const cx = side * 0.122;
    const cy = 0.782;
    const rx = 0.03 * sc;
    const ry = 0.016 * sc;
    const base = out.pos.length;
    const segs = 20;
    put(cx, cy, 0.0012, C.blush, "head");
    for (const [k, f] of [
      [0.55, 0.1],
      [1, 1],
    ]) {
      for (let i = 0; i < segs; i++) {
        const a = (2 * Math.PI * i) / segs;
        put(cx + rx * k * Math.cos(a), cy + ry * k * Math.sin(a), 0.0012, mixColor(C.blush, C.skin, f), "head");
      }
    }
    for (let i = 0; i < segs; i++) {
      const i1 = (i + 1) % segs;
      out.idx.push(base, base + 1 + i, base + 1 + i1);
      out.idx.push(base + 1 + i, base + 1 + segs + i, base + 1 + segs + i1);
      out.idx.push(base + 1 + i, base + 1 + segs + i1, base + 1 + i1);
    }
  }

  for (const side of [1, -1]) {
    const e = side > 0 ? state.eyeL : state.eyeR;
    const bone = side > 0 ? "leftEye" : "rightEye";
    const sh = eyeShape(side, e);
    const sOf = (x) => Math.acos(clamp(-(x - sh.cx) / sh.w, -1, 1)) / Math.PI;
    const inside = (x, y, m) => {
      const [t, b] = sh.T(sOf(x));
      if (t - b < 2 * m) return (t + b) / 2;
      return clamp(y, b + m, t - m);
    };
    // Iris: dark at the top, bright periwinkle at the bottom.
    const cols = 16;
    const rows = 4;
    grid(cols, rows, (s, t) => {
      const [tt, bb] = sh.T(s);
      const y = lerp(bb, tt, t);
      const color = t > 0.5 ? mixColor(C.eyeMid, C.eyeTop, (t - 0.5) * 2) : mixColor(C.eyeLow, C.eyeMid, t * 2);
      put(sh.X(s), y, 0.002, color, bone);
    });
    // Pupil and two catch-lights, kept inside the iris so they close with it.
    const blob = (cx, cy, rx, ry, off, color, m) =>
      ellipseGrid(8, 2, cx, cy, rx, ry, (x, y) => put(x, inside(x, y, m), off, color, bone));
    blob(sh.cx, sh.cy + 0.02 * sh.h, 0.42 * sh.w, 0.5 * sh.h, 0.0026, C.pupil, 0.004);
    blob(sh.cx - 0.32 * sh.w, sh.cy + 0.4 * sh.h, 0.3 * sh.w, 0.24 * sh.h, 0.0032, C.shine, 0.0015);
    blob(sh.cx + 0.34 * sh.w, sh.cy - 0.48 * sh.h, 0.14 * sh.w, 0.11 * sh.h, 0.0032, C.shine2, 0.0015);
    // Upper lash line along the lid, thicker at the outer corner with a small flick.
    const lashCols = 18;
    grid(lashCols, 1, (u, t) => {
      const s = clamp(u * 1.08 - (side > 0 ? 0 : 0.08), 0, 1);
      const beyond = side > 0 ? Math.max(0, u * 1.08 - 1) : Math.max(0, 0.08 - u * 1.08);
      const o = sh.outer(s);
      const [tt] = sh.T(s);
      const x = sh.X(s) + side * beyond * 0.1;
      const y0 = tt + beyond * 0.12;
      const th = (0.0028 + 0.0042 * o * o) * (1 - beyond * 8);
      put(x, t === 0 ? y0 - 0.0016 : y0 + Math.max(th, 0.0008), 0.0036, C.lash, bone);
    });
  }

  // Brows: short soft strokes; `dy` lifts the whole brow, `inner` only its inner end.
  for (const side of [1, -1]) {
    const b = side > 0 ? state.browL : state.browR;
    grid(8, 1, (s, t) => {
      const inner = side > 0 ? 1 - s : s;
      const x = side * 0.072 + (s - 0.5) * 0.044;
      const y = 0.902 + (b.dy ?? 0) + (b.inner ?? 0) * inner + 0.004 * Math.sin(Math.PI * s);
      const th = 0.0065 * Math.pow(Math.sin(Math.PI * (0.08 + 0.84 * s)), 0.6);
      put(x, y + (t - 0.5) * th, 0.002, C.brow, "head");
    });
  }

  // Mouth: a centre line with corners raised by `smile` (negative: a frown), opened by `up`
  // above and `dn` below, `round` shaping the opening, `wave` for a wobbly unsure mouth.
  const m = state.mouth;
  const MY = 0.758;
  const centre = (s) =>
    MY + m.smile * Math.pow(2 * s - 1, 2) - m.smile * 0.15 + (m.wave ?? 0) * Math.sin(2 * Math.PI * s);
  const open = (s) => Math.pow(Math.sin(Math.PI * s), m.round ?? 0.75);
  const line = (s) => 0.002 * Math.pow(Math.sin(Math.PI * s), 0.35);
  const mx = (s) => (2 * s - 1) * m.w;
  const mouthEdges = (s) => {
    const c = centre(s);
    return [c + line(s) + m.up * open(s), c - line(s) - m.dn * open(s)];
  };
  grid(14, 2, (s, t) => {
    const [u, d] = mouthEdges(s);
    put(mx(s), lerp(d, u, t), 0.002, C.mouth, "head");
  });
  // Tongue in the lower part of the opening; flat and hidden while the mouth is closed.
  grid(8, 1, (s0, t) => {
    const s = 0.22 + 0.56 * s0;
    const [u, d] = mouthEdges(s);
    const gap = Math.max(0, u - d - 2 * line(s));
    const bottom = d + Math.min(gap * 0.08, 0.0015) + line(s) * 0.5;
    const top = bottom + gap * 0.42 * Math.pow(Math.sin(Math.PI * s0), 0.5);
    put(mx(s), t === 0 ? bottom : top, 0.0028, C.tongue, "head");
  });
  return out;
}

const NEUTRAL_EYE = { open: 1 };
const NEUTRAL_MOUTH = { w: 0.018, up: 0, dn: 0, smile: 0.005, round: 0.75, wave: 0 };

export const NEUTRAL_FACE = {
  eyeL: NEUTRAL_EYE,
  eyeR: NEUTRAL_EYE,
  browL: {},
  browR: {},
  mouth: NEUTRAL_MOUTH,
  blush: 1,
};

const withMouth = (m) => ({ mouth: { ...NEUTRAL_MOUTH, ...m } });
const bothEyes = (e) => ({ eyeL: { ...NEUTRAL_EYE, ...e }, eyeR: { ...NEUTRAL_EYE, ...e } });
const bothBrows = (l, r = l) => ({ browL: l, browR: r });

/**
 * Morph targets of the face mesh, in order. Names follow the VRM 1.0 expression presets; the
 * VRM 0.x file binds the same targets to its preset groups.
 */
export const FACE_MORPHS = [
  ["aa", withMouth({ w: 0.025, up: 0.005, dn: 0.0325, smile: 0.002, round: 0.7 })],
  ["ih", withMouth({ w: 0.03, up: 0.0025, dn: 0.01, smile: 0.0045 })],
  ["ou", withMouth({ w: 0.0112, up: 0.0075, dn: 0.0163, smile: 0, round: 0.5 })],
  ["ee", withMouth({ w: 0.0263, up: 0.0037, dn: 0.02, smile: 0.003 })],
  ["oh", withMouth({ w: 0.0163, up: 0.0088, dn: 0.0275, smile: 0, round: 0.55 })],
  ["blinkLeft", { eyeL: { open: 0 } }],
  ["blinkRight", { eyeR: { open: 0 } }],
  [
    "happy",
    {
      ...bothEyes({ happy: 1 }),
      ...bothBrows({ dy: 0.004 }),
      ...withMouth({ w: 0.0275, up: 0.0, dn: 0.0187, smile: 0.009, round: 0.9 }),
      blush: 1.2,
    },
  ],
  [
    "angry",
    {
      ...bothEyes({ angry: 1 }),
      ...bothBrows({ dy: -0.004, inner: -0.011 }),
      ...withMouth({ w: 0.0163, up: 0.0013, dn: 0.005, smile: -0.006 }),
    },
  ],
  [
    "sad",
    {
      ...bothEyes({ sad: 1 }),
      ...bothBrows({ dy: 0.001, inner: 0.011 }),
      ...withMouth({ w: 0.015, up: 0.0, dn: 0.0013, smile: -0.006 }),
    },
  ],
  [
    "relaxed",
    {
      ...bothEyes({ relax: 1 }),
      ...bothBrows({ dy: 0.007, inner: 0.002 }, { dy: -0.001, inner: -0.002 }),
      ...withMouth({ w: 0.015, up: 0.0, dn: 0.0, smile: 0.001, wave: 0.0022 }),
    },
  ],
  [
    "surprised",
    {
      ...bothEyes({ scale: 1.14, dy: 0.002 }),
      ...bothBrows({ dy: 0.013 }),
      ...withMouth({ w: 0.0112, up: 0.0088, dn: 0.02, smile: 0, round: 0.5 }),
    },
  ],
  ["lookUp", bothEyes({ ly: 1 })],
  ["lookDown", bothEyes({ ly: -1 })],
  // Left and right are the character's own: lookLeft moves the eyes towards +X here.
  ["lookLeft", bothEyes({ lx: 1 })],
  ["lookRight", bothEyes({ lx: -1 })],
];

/** Which morphs each expression drives (VRM 1.0 preset names), with weights. */
export const EXPRESSIONS = {
  aa: [["aa", 1]],
  ih: [["ih", 1]],
  ou: [["ou", 1]],
  ee: [["ee", 1]],
  oh: [["oh", 1]],
  blink: [
    ["blinkLeft", 1],
    ["blinkRight", 1],
  ],
  blinkLeft: [["blinkLeft", 1]],
  blinkRight: [["blinkRight", 1]],
  happy: [["happy", 1]],
  angry: [["angry", 1]],
  sad: [["sad", 1]],
  relaxed: [["relaxed", 1]],
  surprised: [["surprised", 1]],
  lookUp: [["lookUp", 1]],
  lookDown: [["lookDown", 1]],
  lookLeft: [["lookLeft", 1]],
  lookRight: [["lookRight", 1]],
  neutral: [],
};

function mergeState(over) {
  return {
    eyeL: { ...NEUTRAL_FACE.eyeL, ...(over.eyeL ?? {}) },
    eyeR: { ...NEUTRAL_FACE.eyeR, ...(over.eyeR ?? {}) },
    browL: { ...NEUTRAL_FACE.browL, ...(over.browL ?? {}) },
    browR: { ...NEUTRAL_FACE.browR, ...(over.browR ?? {}) },
    mouth: { ...NEUTRAL_FACE.mouth, ...(over.mouth ?? {}) },
    blush: over.blush ?? NEUTRAL_FACE.blush,
  };
}

/** Builds the whole figure: bones, the Body mesh and the Face mesh with its morph targets. */
export function buildCharacter() {
  const body = new MeshBuilder();
  buildHead(body);
  buildBody(body);
  body.computeNormals();

  const base = faceGeometry(mergeState({}));
  const face = new MeshBuilder();
  for (let i = 0; i < base.pos.length; i++) face.addVertex(base.pos[i], base.col[i], base.skin[i], base.nrm[i]);
  face.idx = base.idx.slice();
  const morphs = FACE_MORPHS.map(([name, over]) => {
    const g = faceGeometry(mergeState(over));
    if (g.pos.length !== base.pos.length) throw new Error(`morph ${name} changed the face topology`);
    return { name, delta: g.pos.map((p, i) => v3.sub(p, base.pos[i])) };
  });
  return { bones: BONES, body, face, morphs, expressions: EXPRESSIONS };
}
