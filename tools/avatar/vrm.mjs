// Writes the character as glTF 2.0 binary (.vrm) with either the VRM 0.x extension `VRM` or
// the VRM 1.0 extension `VRMC_vrm`. No textures: colours are vertex colours under plain glTF
// PBR materials, which three-vrm loads as they are for both versions.

import { srgbToLinear } from "./geometry.mjs";

const ARRAY_BUFFER = 34962;
const ELEMENT_ARRAY_BUFFER = 34963;
const FLOAT = 5126;
const UNSIGNED_BYTE = 5121;
const UNSIGNED_SHORT = 5123;
const UNSIGNED_INT = 5125;

const GENERATOR = "Pebblet avatar generator 1";
const MODEL_NAME = "Pebblet";
const AUTHOR = "Pebblet project";

/** Collects binary chunks 4-byte aligned and hands out bufferViews and accessors. */
class BinWriter {
  constructor(json) {
    this.json = json;
    this.parts = [];
    this.length = 0;
  }

  view(bytes, target) {
    const pad = (4 - (this.length % 4)) % 4;
    if (pad) {
      this.parts.push(new Uint8Array(pad));
      this.length += pad;
    }
    const u8 = new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.parts.push(u8);
    const v = { buffer: 0, byteOffset: this.length, byteLength: u8.byteLength };
    if (target) v.target = target;
    this.length += u8.byteLength;
    this.json.bufferViews.push(v);
    return this.json.bufferViews.length - 1;
  }

  accessor(typed, componentType, type, count, { target, normalized, minmax } = {}) {
    const bufferView = this.view(typed, target);
    const a = { bufferView, componentType, count, type };
    if (normalized) a.normalized = true;
    if (minmax) {
      const n = typed.length / count;
      const min = new Array(n).fill(Infinity);
      const max = new Array(n).fill(-Infinity);
      for (let i = 0; i < count; i++) {
        for (let k = 0; k < n; k++) {
          const x = typed[i * n + k];
          if (x < min[k]) min[k] = x;
          if (x > max[k]) max[k] = x;
        }
      }
      a.min = min;
      a.max = max;
    }
    this.json.accessors.push(a);
    return this.json.accessors.length - 1;
  }

  concat() {
    const out = new Uint8Array(this.length + ((4 - (this.length % 4)) % 4));
    let o = 0;
    for (const p of this.parts) {
      out.set(p, o);
      o += p.byteLength;
    }
    return out;
  }
}

/**
 * Four strongest influences per vertex as joint indices and weights in normalised bytes. The
 * bytes of each vertex add up to exactly 255 (largest remainders get the rounding), since
 * glTF asks for weights that sum to one.
 */
function packSkin(skin, jointIndex) {
  const joints = new Uint8Array(skin.length * 4);
  const weights = new Uint8Array(skin.length * 4);
  skin.forEach((list, i) => {
    const merged = new Map();
    for (const [bone, w] of list) if (w > 0) merged.set(bone, (merged.get(bone) ?? 0) + w);
    const top = [...merged.entries()].sort((a, b) => b[1] - a[1] || jointIndex(a[0]) - jointIndex(b[0])).slice(0, 4);
    const sum = top.reduce((s, [, w]) => s + w, 0);
    const exact = top.map(([, w]) => (w / sum) * 255);
    const bytes = exact.map(Math.floor);
    let left = 255 - bytes.reduce((s, b) => s + b, 0);
    const order = exact.map((x, k) => [x - Math.floor(x), k]).sort((a, b) => b[0] - a[0] || a[1] - b[1]);
    for (const [, k] of order) {
      if (left <= 0) break;
      bytes[k]++;
      left--;
    }
    top.forEach(([bone], k) => {
      joints[i * 4 + k] = jointIndex(bone);
      weights[i * 4 + k] = bytes[k];
    });
  });
  return { joints, weights };
}

/** (x, y, z) -> (-x, y, -z): turns the +Z-facing figure half a turn to face -Z. */
const flip = (p) => [-p[0], p[1], -p[2]];

function writeMesh(w, name, mb, jointIndex, orient, morphs, material) {
  const n = mb.pos.length;
  const pos = new Float32Array(n * 3);
  const nrm = new Float32Array(n * 3);
  const col = new Uint16Array(n * 4);
  for (let i = 0; i < n; i++) {
    pos.set(orient(mb.pos[i]), i * 3);
    nrm.set(orient(mb.nrm[i]), i * 3);
    const c = mb.col[i];
    for (let k = 0; k < 3; k++) col[i * 4 + k] = Math.round(srgbToLinear(c[k]) * 65535);
    col[i * 4 + 3] = 65535;
  }
  const { joints, weights } = packSkin(mb.skin, jointIndex);
  const attributes = {
    POSITION: w.accessor(pos, FLOAT, "VEC3", n, { target: ARRAY_BUFFER, minmax: true }),
    NORMAL: w.accessor(nrm, FLOAT, "VEC3", n, { target: ARRAY_BUFFER }),
    COLOR_0: w.accessor(col, UNSIGNED_SHORT, "VEC4", n, { target: ARRAY_BUFFER, normalized: true }),
    JOINTS_0: w.accessor(joints, UNSIGNED_BYTE, "VEC4", n, { target: ARRAY_BUFFER }),
    WEIGHTS_0: w.accessor(weights, UNSIGNED_BYTE, "VEC4", n, { target: ARRAY_BUFFER, normalized: true }),
  };
  const big = n > 65535;
  const idx = big ? new Uint32Array(mb.idx) : new Uint16Array(mb.idx);
  const indices = w.accessor(idx, big ? UNSIGNED_INT : UNSIGNED_SHORT, "SCALAR", idx.length, {
    target: ELEMENT_ARRAY_BUFFER,
  });
  const primitive = { attributes, indices, material, mode: 4 };
  const mesh = { name, primitives: [primitive] };
  if (morphs.length) {
    primitive.targets = morphs.map((m) => {
      const d = new Float32Array(n * 3);
      m.delta.forEach((v, i) => d.set(orient(v), i * 3));
      return { POSITION: w.accessor(d, FLOAT, "VEC3", n, { target: ARRAY_BUFFER, minmax: true }) };
    });
    mesh.weights = morphs.map(() => 0);
    mesh.extras = { targetNames: morphs.map((m) => m.name) };
  }
  w.json.meshes.push(mesh);
  return w.json.meshes.length - 1;
}

/**
 * Builds the glTF document shared by both versions. `orient` maps model-space points (the
 * +Z-facing figure) to the file's space.
 */
function buildGltf(character, orient, extensionName) {
  const json = {
    asset: { version: "2.0", generator: GENERATOR },
    extensionsUsed: [extensionName],
    scene: 0,
    scenes: [{ name: "Scene", nodes: [] }],
    nodes: [],
    meshes: [],
    materials: [
      {
        name: "Body",
        pbrMetallicRoughness: { baseColorFactor: [1, 1, 1, 1], metallicFactor: 0, roughnessFactor: 0.82 },
        alphaMode: "OPAQUE",
        doubleSided: false,
      },
      {
        name: "Face",
        pbrMetallicRoughness: { baseColorFactor: [1, 1, 1, 1], metallicFactor: 0, roughnessFactor: 0.6 },
        alphaMode: "OPAQUE",
        doubleSided: false,
      },
    ],
    skins: [],
    accessors: [],
    bufferViews: [],
    buffers: [],
  };
  const w = new BinWriter(json);

  // Nodes: 0 Body, 1 Face, 2 Armature root, then the bones in skeleton order.
  const boneNode = new Map();
  character.bones.forEach(([name], i) => boneNode.set(name, 3 + i));
  const world = new Map(character.bones.map(([name, , p]) => [name, orient(p)]));
  const jointNames = character.bones.map(([name]) => name);
  const jointIndex = (bone) => {
    const i = jointNames.indexOf(bone);
    if (i < 0) throw new Error(`unknown bone ${bone}`);
    return i;
  };

  const bodyMesh = writeMesh(w, "Body", character.body, jointIndex, orient, [], 0);
  const faceMesh = writeMesh(w, "Face", character.face, jointIndex, orient, character.morphs, 1);
  json.nodes.push({ name: "Body", mesh: bodyMesh, skin: 0 });
  json.nodes.push({ name: "Face", mesh: faceMesh, skin: 0 });
  json.nodes.push({ name: "Armature", children: [boneNode.get("hips")] });
  for (const [name, parent] of character.bones) {
    const p = world.get(name);
    const q = parent ? world.get(parent) : [0, 0, 0];
    const node = { name, translation: [p[0] - q[0], p[1] - q[1], p[2] - q[2]].map((x) => Math.fround(x)) };
    const children = character.bones.filter(([, par]) => par === name).map(([c]) => boneNode.get(c));
    if (children.length) node.children = children;
    json.nodes.push(node);
  }
  json.scenes[0].nodes = [2, 0, 1];

  // Nodes carry translations only, so each inverse bind matrix is a plain translation.
  const ibm = new Float32Array(jointNames.length * 16);
  jointNames.forEach((name, i) => {
    const p = world.get(name);
    ibm.set([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -p[0], -p[1], -p[2], 1], i * 16);
  });
  json.skins.push({
    name: "Armature",
    inverseBindMatrices: w.accessor(ibm, FLOAT, "MAT4", jointNames.length),
    skeleton: boneNode.get("hips"),
    joints: jointNames.map((n) => boneNode.get(n)),
  });

  return { json, w, boneNode, bodyMesh, faceMesh, bodyNode: 0, faceNode: 1 };
}

function toGlb(json, bin) {
  const enc = new TextEncoder();
  let jsonBytes = enc.encode(JSON.stringify(json));
  const jsonPad = (4 - (jsonBytes.length % 4)) % 4;
  const jsonChunk = new Uint8Array(jsonBytes.length + jsonPad);
  jsonChunk.set(jsonBytes);
  jsonChunk.fill(0x20, jsonBytes.length);
  const total = 12 + 8 + jsonChunk.length + 8 + bin.length;
  const out = new Uint8Array(total);
  const dv = new DataView(out.buffer);
  dv.setUint32(0, 0x46546c67, true); // "glTF"
  dv.setUint32(4, 2, true);
  dv.setUint32(8, total, true);
  dv.setUint32(12, jsonChunk.length, true);
  dv.setUint32(16, 0x4e4f534a, true); // "JSON"
  out.set(jsonChunk, 20);
  const o = 20 + jsonChunk.length;
  dv.setUint32(o, bin.length, true);
  dv.setUint32(o + 4, 0x004e4942, true); // "BIN\0"
  out.set(bin, o + 8);
  return out;
}

function finish(g) {
  const bin = g.w.concat();
  g.json.buffers.push({ byteLength: bin.length });
  return toGlb(g.json, bin);
}

const HUMAN_BONES = [
  "hips",
  "spine",
  "chest",
  "neck",
  "head",
  "leftEye",
  "rightEye",
  "leftShoulder",
  "leftUpperArm",
  "leftLowerArm",
  "leftHand",
  "rightShoulder",
  "rightUpperArm",
  "rightLowerArm",
  "rightHand",
  "leftUpperLeg",
  "leftLowerLeg",
  "leftFoot",
  "leftToes",
  "rightUpperLeg",
  "rightLowerLeg",
  "rightFoot",
  "rightToes",
];

/** Height of the eyes above the head bone, where look-at and first-person views sit. */
function eyeOffset(character) {
  const head = character.bones.find(([n]) => n === "head")[2];
  const eye = character.bones.find(([n]) => n === "leftEye")[2];
  return eye[1] - head[1];
}

// VRM 0.x blend shape presets by VRM 1.0 expression name. VRM 0.x has no "surprised" preset,
// so that one is written as a custom group under its own name.
const V0_PRESETS = {
  aa: ["a", "A"],
  ih: ["i", "I"],
  ou: ["u", "U"],
  ee: ["e", "E"],
  oh: ["o", "O"],
  blink: ["blink", "Blink"],
  blinkLeft: ["blink_l", "Blink_L"],
  blinkRight: ["blink_r", "Blink_R"],
  happy: ["joy", "Joy"],
  angry: ["angry", "Angry"],
  sad: ["sorrow", "Sorrow"],
  relaxed: ["fun", "Fun"],
  lookUp: ["lookup", "LookUp"],
  lookDown: ["lookdown", "LookDown"],
  lookLeft: ["lookleft", "LookLeft"],
  lookRight: ["lookright", "LookRight"],
  neutral: ["neutral", "Neutral"],
  surprised: ["unknown", "surprised"],
};

const DEGREE_MAP_V0 = { curve: [0, 0, 0, 1, 1, 1, 1, 0], xRange: 90, yRange: 1 };

/** VRM 0.x: facing -Z, extension "VRM". */
export function writeVrm0(character) {
  const g = buildGltf(character, flip, "VRM");
  const morphIndex = (name) => character.morphs.findIndex((m) => m.name === name);
  const groups = Object.entries(character.expressions).map(([name, binds]) => {
    const [presetName, groupName] = V0_PRESETS[name];
    return {
      name: groupName,
      presetName,
      binds: binds.map(([morph, weight]) => ({ mesh: g.faceMesh, index: morphIndex(morph), weight: weight * 100 })),
      materialValues: [],
      isBinary: false,
    };
  });
  g.json.extensions = {
    VRM: {
      exporterVersion: GENERATOR,
      specVersion: "0.0",
      meta: {
        title: MODEL_NAME,
        version: "1.0",
        author: AUTHOR,
        contactInformation: "",
        reference: "",
        allowedUserName: "Everyone",
        violentUssageName: "Disallow",
        sexualUssageName: "Disallow",
        commercialUssageName: "Allow",
        otherPermissionUrl: "",
        licenseName: "CC0",
        otherLicenseUrl: "",
      },
      humanoid: {
        humanBones: HUMAN_BONES.map((bone) => ({ bone, node: g.boneNode.get(bone), useDefaultValues: true })),
        armStretch: 0.05,
        legStretch: 0.05,
        upperArmTwist: 0.5,
        lowerArmTwist: 0.5,
        upperLegTwist: 0.5,
        lowerLegTwist: 0.5,
        feetSpacing: 0,
        hasTranslationDoF: false,
      },
      firstPerson: {
        firstPersonBone: g.boneNode.get("head"),
        firstPersonBoneOffset: { x: 0, y: Math.fround(eyeOffset(character)), z: 0 },
        meshAnnotations: [
          { mesh: g.bodyMesh, firstPersonFlag: "Auto" },
          { mesh: g.faceMesh, firstPersonFlag: "Auto" },
        ],
        lookAtTypeName: "BlendShape",
        lookAtHorizontalInner: DEGREE_MAP_V0,
        lookAtHorizontalOuter: DEGREE_MAP_V0,
        lookAtVerticalDown: DEGREE_MAP_V0,
        lookAtVerticalUp: DEGREE_MAP_V0,
      },
      blendShapeMaster: { blendShapeGroups: groups },
      secondaryAnimation: { boneGroups: [], colliderGroups: [] },
      materialProperties: g.json.materials.map((m) => ({
        name: m.name,
        shader: "VRM_USE_GLTFSHADER",
        renderQueue: 2000,
        floatProperties: {},
        vectorProperties: {},
        textureProperties: {},
        keywordMap: {},
        tagMap: {},
      })),
    },
  };
  return finish(g);
}

/** VRM 1.0: facing +Z, extension "VRMC_vrm". */
export function writeVrm1(character) {
  const g = buildGltf(character, (p) => p, "VRMC_vrm");
  const morphIndex = (name) => character.morphs.findIndex((m) => m.name === name);
  const preset = {};
  for (const [name, binds] of Object.entries(character.expressions)) {
    preset[name] = {
      morphTargetBinds: binds.map(([morph, weight]) => ({ node: g.faceNode, index: morphIndex(morph), weight })),
      isBinary: false,
      // A smiling closed eye cannot blink; the other moods let the lids blink over them.
      overrideBlink: name === "happy" ? "block" : "none",
      overrideLookAt: "none",
      overrideMouth: "none",
    };
  }
  const range = { inputMaxValue: 90, outputScale: 1 };
  g.json.extensions = {
    VRMC_vrm: {
      specVersion: "1.0",
      meta: {
        name: MODEL_NAME,
        version: "1.0",
        authors: [AUTHOR],
        licenseUrl: "https://vrm.dev/licenses/1.0/",
        avatarPermission: "everyone",
        allowExcessivelyViolentUsage: false,
        allowExcessivelySexualUsage: false,
        commercialUsage: "corporation",
        allowPoliticalOrReligiousUsage: false,
        allowAntisocialOrHateUsage: false,
        creditNotation: "unnecessary",
        allowRedistribution: true,
        modification: "allowModificationRedistribution",
      },
      humanoid: {
        humanBones: Object.fromEntries(HUMAN_BONES.map((bone) => [bone, { node: g.boneNode.get(bone) }])),
      },
      firstPerson: {
        meshAnnotations: [
          { node: g.bodyNode, type: "auto" },
          { node: g.faceNode, type: "auto" },
        ],
      },
      lookAt: {
        offsetFromHeadBone: [0, Math.fround(eyeOffset(character)), 0],
        type: "expression",
        rangeMapHorizontalInner: range,
        rangeMapHorizontalOuter: range,
        rangeMapVerticalDown: range,
        rangeMapVerticalUp: range,
      },
      expressions: { preset, custom: {} },
    },
  };
  return finish(g);
}
