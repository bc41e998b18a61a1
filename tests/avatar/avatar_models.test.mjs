// The built-in avatar files as the avatar view uses them: both models load through three.js's
// glTF loader with the three-vrm plugin, without warnings, with the humanoid bones, the
// expressions the motion code sets, the right VRM version and facing, skinning that bends the
// arms, and the icon. The files are generated afresh twice to prove the output never varies;
// when PEBBLET_AVATAR_DIR names the build's copy, that copy must be the same bytes.

import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { inflateSync } from "node:zlib";

import * as THREE from "three";
import { GLTFLoader } from "three/examples/jsm/loaders/GLTFLoader.js";
import { VRMLoaderPlugin, VRMUtils } from "@pixiv/three-vrm";
import validator from "gltf-validator";

import { generate } from "../../tools/avatar/generate.mjs";

const FILES = ["model.vrm", "ai.vrm", "icon.png"];
const MIB = 1024 * 1024;

// Bones the motion code turns, plus those the VRM formats require and the eyes.
const BONES = [
  "hips",
  "spine",
  "chest",
  "neck",
  "head",
  "leftEye",
  "rightEye",
  "leftShoulder",
  "rightShoulder",
  "leftUpperArm",
  "rightUpperArm",
  "leftLowerArm",
  "rightLowerArm",
  "leftHand",
  "rightHand",
  "leftUpperLeg",
  "rightUpperLeg",
  "leftLowerLeg",
  "rightLowerLeg",
  "leftFoot",
  "rightFoot",
];

// Expression names the motion code writes and that must move the face.
const MOVING_EXPRESSIONS = [
  "aa",
  "ih",
  "ou",
  "ee",
  "oh",
  "blink",
  "blinkLeft",
  "blinkRight",
  "happy",
  "sad",
  "angry",
  "relaxed",
  "surprised",
  "lookUp",
  "lookDown",
  "lookLeft",
  "lookRight",
];

const MODELS = [
  // front: the direction the face looks in the file; left: the sign of x on the figure's left.
  { file: "model.vrm", metaVersion: "0", extension: "VRM", front: -1, left: -1 },
  { file: "ai.vrm", metaVersion: "1", extension: "VRMC_vrm", front: 1, left: 1 },
];

let dirA;
let dirB;

before(() => {
  dirA = mkdtempSync(join(tmpdir(), "pebblet-avatar-a-"));
  dirB = mkdtempSync(join(tmpdir(), "pebblet-avatar-b-"));
  generate(dirA);
  generate(dirB);
});

after(() => {
  rmSync(dirA, { recursive: true, force: true });
  rmSync(dirB, { recursive: true, force: true });
});

const bytes = (dir, file) => new Uint8Array(readFileSync(join(dir, file)));

/** Loads a VRM file the way the avatar view does, collecting console warnings meanwhile. */
async function loadVrm(file) {
  const data = bytes(dirA, file);
  const warnings = [];
  const original = console.warn;
  console.warn = (...args) => warnings.push(args.join(" "));
  try {
    const loader = new GLTFLoader();
    loader.register((parser) => new VRMLoaderPlugin(parser));
    const gltf = await loader.parseAsync(data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength), "");
    return { gltf, vrm: gltf.userData.vrm, warnings };
  } finally {
    console.warn = original;
  }
}

function faceMesh(vrm) {
  let face = null;
  vrm.scene.traverse((o) => {
    if (o.isSkinnedMesh && o.morphTargetInfluences?.length) face = o;
  });
  assert.ok(face, "a skinned mesh with morph targets");
  return face;
}

/** Skinned, morphed positions of the vertices bound only to `boneName`'s raw bone. */
function verticesOf(vrm, mesh, boneName) {
  vrm.scene.updateMatrixWorld(true);
  mesh.skeleton.update();
  const bone = vrm.humanoid.getRawBoneNode(boneName);
  const joint = mesh.skeleton.bones.indexOf(bone);
  const si = mesh.geometry.attributes.skinIndex;
  const sw = mesh.geometry.attributes.skinWeight;
  const out = [];
  for (let i = 0; i < si.count; i++) {
    if (si.getX(i) === joint && sw.getX(i) > 0.999) {
      out.push(mesh.localToWorld(mesh.getVertexPosition(i, new THREE.Vector3())));
    }
  }
  assert.ok(out.length > 0, `vertices bound to ${boneName}`);
  return out;
}

function box(points) {
  return new THREE.Box3().setFromPoints(points);
}

function centroid(points) {
  const c = new THREE.Vector3();
  for (const p of points) c.add(p);
  return c.divideScalar(points.length);
}

describe("generated files", () => {
  test("are deterministic, and the build's copy matches a fresh generation", () => {
    for (const file of FILES) assert.deepEqual(bytes(dirA, file), bytes(dirB, file), file);
    const built = process.env.PEBBLET_AVATAR_DIR;
    if (built) {
      for (const file of FILES) {
        assert.ok(existsSync(join(built, file)), `${file} in ${built} (build the pebblet_avatar target first)`);
        assert.deepEqual(bytes(built, file), bytes(dirA, file), `${file} is stale in ${built}`);
      }
    }
  });

  for (const { file, extension } of MODELS) {
    test(`${file} is valid glTF 2.0 binary under 1 MiB`, async () => {
      const data = bytes(dirA, file);
      assert.ok(data.length < MIB, `${file} has ${data.length} bytes`);
      assert.equal(new TextDecoder().decode(data.subarray(0, 4)), "glTF");
      const report = await validator.validateBytes(data, { maxIssues: 100 });
      const problems = report.issues.messages.filter(
        (m) => m.severity <= 1 && !(m.code === "INVALID_EXTENSION_NAME_FORMAT" && extension === "VRM"),
      );
      assert.deepEqual(problems, []);
      assert.equal(report.issues.numErrors, 0);
    });
  }

  test("icon.png is a PNG of at least 256x256 that shows the figure inside a rounded square", () => {
    const data = bytes(dirA, "icon.png");
    assert.deepEqual([...data.subarray(0, 8)], [137, 80, 78, 71, 13, 10, 26, 10]);
    const dv = new DataView(data.buffer, data.byteOffset);
    const width = dv.getUint32(16);
    const height = dv.getUint32(20);
    assert.ok(width >= 256 && height >= 256, `${width}x${height}`);
    assert.deepEqual([data[24], data[25]], [8, 6], "8-bit RGBA");
    // Collect IDAT chunks and undo the (unfiltered) scanlines.
    const idat = [];
    for (let o = 8; o < data.length; ) {
      const len = dv.getUint32(o);
      const type = new TextDecoder().decode(data.subarray(o + 4, o + 8));
      if (type === "IDAT") idat.push(data.subarray(o + 8, o + 8 + len));
      o += 12 + len;
    }
    const raw = inflateSync(Buffer.concat(idat));
    const px = (x, y) => {
      const row = y * (width * 4 + 1);
      assert.equal(raw[row], 0, "filter type 0");
      const k = row + 1 + x * 4;
      return [raw[k], raw[k + 1], raw[k + 2], raw[k + 3]];
    };
    assert.equal(px(0, 0)[3], 0, "corner outside the rounded square is transparent");
    assert.equal(px(width - 1, height - 1)[3], 0);
    // Skin, hair and eye colours all appear in the middle of the icon.
    const seen = { skin: 0, hair: 0, dark: 0 };
    for (let y = Math.floor(height * 0.2); y < height * 0.8; y += 2) {
      for (let x = Math.floor(width * 0.2); x < width * 0.8; x += 2) {
        const [r, g, b, a] = px(x, y);
        assert.equal(a, 255);
        if (r > 220 && g > 190 && b > 170 && r > b + 15) seen.skin++;
        if (b > r + 12 && b > g + 20 && r > 120) seen.hair++;
        if (r + g + b < 200) seen.dark++;
      }
    }
    const total = (width * 0.6 * height * 0.6) / 4;
    assert.ok(seen.skin > total * 0.1, `skin ${seen.skin}`);
    assert.ok(seen.hair > total * 0.1, `hair ${seen.hair}`);
    assert.ok(seen.dark > total * 0.005, `eyes ${seen.dark}`);
  });
});

for (const model of MODELS) {
  describe(model.file, () => {
    let loaded;
    before(async () => {
      loaded = await loadVrm(model.file);
    });

    test("loads as a VRM of its version without warnings", () => {
      const { gltf, vrm, warnings } = loaded;
      assert.deepEqual(warnings, []);
      assert.ok(vrm, "gltf.userData.vrm");
      assert.equal(vrm.meta.metaVersion, model.metaVersion);
      assert.ok(gltf.parser.json.extensionsUsed.includes(model.extension));
      if (model.metaVersion === "1") {
        assert.equal(gltf.parser.json.extensions.VRMC_vrm.specVersion, "1.0");
        assert.equal(vrm.meta.licenseUrl, "https://vrm.dev/licenses/1.0/");
        assert.ok(vrm.meta.name && vrm.meta.authors.length > 0);
      } else {
        assert.equal(gltf.parser.json.extensions.VRM.specVersion, "0.0");
        assert.ok(vrm.meta.title && vrm.meta.author);
      }
      assert.ok(vrm.lookAt, "look-at");
      assert.ok(vrm.firstPerson, "first person");
    });

    test("has every humanoid bone, raw and normalised, in a T-pose without rotations", () => {
      const { vrm } = loaded;
      for (const name of BONES) {
        const raw = vrm.humanoid.getRawBoneNode(name);
        assert.ok(raw, `raw ${name}`);
        assert.ok(vrm.humanoid.getNormalizedBoneNode(name), `normalised ${name}`);
        assert.ok(raw.quaternion.equals(new THREE.Quaternion()), `${name} has no rest rotation`);
      }
      vrm.scene.updateMatrixWorld(true);
      const y = (n) => vrm.humanoid.getRawBoneNode(n).getWorldPosition(new THREE.Vector3()).y;
      const hand = vrm.humanoid.getRawBoneNode("leftHand").getWorldPosition(new THREE.Vector3());
      assert.ok(Math.abs(hand.y - y("leftUpperArm")) < 1e-6, "arms straight out");
      assert.ok(y("head") > y("neck") && y("neck") > y("chest") && y("chest") > y("spine") && y("spine") > y("hips"));
      assert.ok(y("leftFoot") < y("leftLowerLeg") && y("leftLowerLeg") < y("leftUpperLeg"));
    });

    test("has the expressions the motion code sets, and each one moves the face", () => {
      const { vrm } = loaded;
      const em = vrm.expressionManager;
      assert.ok(em.getExpression("neutral"), "neutral");
      const face = faceMesh(vrm);
      for (const name of MOVING_EXPRESSIONS) {
        assert.ok(em.getExpression(name), name);
        for (const other of MOVING_EXPRESSIONS) em.setValue(other, 0);
        em.setValue(name, 1);
        em.update();
        assert.ok(
          face.morphTargetInfluences.some((w) => w > 0.99),
          `${name} drives a morph target`,
        );
      }
      for (const other of MOVING_EXPRESSIONS) em.setValue(other, 0);
      em.update();
    });

    test(`faces ${model.front > 0 ? "+Z" : "-Z"} with its left side on ${model.left > 0 ? "+X" : "-X"}`, () => {
      const { vrm } = loaded;
      const face = faceMesh(vrm);
      const head = vrm.humanoid.getRawBoneNode("head").getWorldPosition(new THREE.Vector3());
      const leftEye = box(verticesOf(vrm, face, "leftEye")).getCenter(new THREE.Vector3());
      const rightEye = box(verticesOf(vrm, face, "rightEye")).getCenter(new THREE.Vector3());
      assert.ok((leftEye.z - head.z) * model.front > 0.1, `eyes in front of the head (${leftEye.z})`);
      assert.ok(leftEye.x * model.left > 0.03 && rightEye.x * model.left < -0.03);
      const arm = vrm.humanoid.getRawBoneNode("leftUpperArm").getWorldPosition(new THREE.Vector3());
      assert.ok(arm.x * model.left > 0.05, "left arm on the figure's left");
      // three-vrm's look-at agrees about the front.
      assert.ok(vrm.lookAt.faceFront.z * model.front > 0.99);
      if (model.metaVersion === "0") {
        // Half a turn (what three-vrm's rotateVRM0 or the app's flip does) turns it to +Z.
        VRMUtils.rotateVRM0(vrm);
        vrm.scene.updateMatrixWorld(true);
        const turned = box(verticesOf(vrm, face, "leftEye")).getCenter(new THREE.Vector3());
        assert.ok(turned.z > 0.1);
        vrm.scene.rotation.y = 0;
        vrm.scene.updateMatrixWorld(true);
      }
    });

    test("looking left moves the eyes to the figure's left; blinkLeft closes only that eye", () => {
      const { vrm } = loaded;
      const em = vrm.expressionManager;
      const face = faceMesh(vrm);
      const eyes = () => ({
        left: box(verticesOf(vrm, face, "leftEye")),
        right: box(verticesOf(vrm, face, "rightEye")),
      });
      const rest = eyes();
      em.setValue("lookLeft", 1);
      em.update();
      const looked = eyes();
      const shift = looked.left.getCenter(new THREE.Vector3()).x - rest.left.getCenter(new THREE.Vector3()).x;
      assert.ok(shift * model.left > 0.005, `lookLeft shifts the eyes by ${shift}`);
      em.setValue("lookLeft", 0);
      em.setValue("blinkLeft", 1);
      em.update();
      const blinked = eyes();
      const h = (b) => b.max.y - b.min.y;
      assert.ok(h(blinked.left) < h(rest.left) * 0.45, "left eye closed");
      assert.ok(Math.abs(h(blinked.right) - h(rest.right)) < 1e-6, "right eye open");
      em.setValue("blinkLeft", 0);
      em.update();
    });

    test("the skin holds the figure at rest and the relaxed arm angles bring the hands down", () => {
      const { vrm } = loaded;
      const body = [];
      vrm.scene.traverse((o) => {
        if (o.isSkinnedMesh && !o.morphTargetInfluences?.length) body.push(o);
      });
      assert.equal(body.length, 1);
      const mesh = body[0];
      // At rest every bone's world matrix undoes its inverse bind matrix: the figure stands as
      // modelled.
      vrm.scene.updateMatrixWorld(true);
      for (const meshWithSkin of [mesh, faceMesh(vrm)]) {
        meshWithSkin.skeleton.bones.forEach((bone, i) => {
          const m = bone.matrixWorld.clone().multiply(meshWithSkin.skeleton.boneInverses[i]);
          const err = m.elements.reduce((s, e, k) => s + Math.abs(e - (k % 5 === 0 ? 1 : 0)), 0);
          assert.ok(err < 1e-5, `inverse bind matrix of ${bone.name}`);
        });
      }
      const restHand = centroid(verticesOf(vrm, mesh, "leftHand"));
      const restBone = vrm.humanoid.getRawBoneNode("leftHand").getWorldPosition(new THREE.Vector3());
      const reach = restHand.distanceTo(restBone);
      const shoulderY = vrm.humanoid.getRawBoneNode("leftUpperArm").getWorldPosition(new THREE.Vector3()).y;
      // The angles the app applies to the built-in model's normalised bones (made for a figure
      // facing -Z; mirrored for the +Z-facing one).
      const m = model.front < 0 ? 1 : -1;
      const pose = {
        leftShoulder: [0, 0, 0.25 * m],
        rightShoulder: [0, 0, -0.25 * m],
        leftUpperArm: [0.12 * m, 0, 0.75 * m],
        rightUpperArm: [0.12 * m, 0, -0.75 * m],
        leftLowerArm: [0.16 * m, 0, 0.18 * m],
        rightLowerArm: [0.16 * m, 0, -0.18 * m],
        leftHand: [0.04 * m, 0, 0.05 * m],
        rightHand: [0.04 * m, 0, -0.05 * m],
      };
      for (const [name, [x, y, z]] of Object.entries(pose)) {
        vrm.humanoid.getNormalizedBoneNode(name).rotation.set(x, y, z);
      }
      vrm.update(0);
      const posedHand = centroid(verticesOf(vrm, mesh, "leftHand"));
      const handBone = vrm.humanoid.getRawBoneNode("leftHand").getWorldPosition(new THREE.Vector3());
      assert.ok(posedHand.y < shoulderY - 0.12, `hand lowered to ${posedHand.y}`);
      const moved = posedHand.distanceTo(handBone);
      assert.ok(Math.abs(moved - reach) < 0.002, `hand vertices move with the hand bone (${reach} -> ${moved})`);
      assert.ok(posedHand.x * model.left > 0.08, "hand stays at the figure's side");
      assert.ok((posedHand.z - restHand.z) * model.front > 0, "hands come forward");
      vrm.humanoid.resetNormalizedPose();
      vrm.update(0);
    });

    test("survives the view's clean-ups without warnings", () => {
      const { gltf, vrm } = loaded;
      const warnings = [];
      const original = console.warn;
      console.warn = (...args) => warnings.push(args.join(" "));
      try {
        VRMUtils.removeUnnecessaryVertices(gltf.scene);
        VRMUtils.combineSkeletons(gltf.scene);
        vrm.update(1 / 60);
      } finally {
        console.warn = original;
      }
      assert.deepEqual(warnings, []);
      assert.ok(vrm.humanoid.getRawBoneNode("head"));
    });
  });
}
