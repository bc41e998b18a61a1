import { Object3D, PerspectiveCamera, Quaternion, Vector3 } from "three";
import { describe, expect, it } from "vitest";
import type { ArmSettings } from "./arms";
import { pointerTarget } from "./gaze";
import { LISTEN_LEAN, LISTEN_TILT } from "./listen";
import { IDLE_FPS } from "../pacing";
import { AvatarMotion } from "./motion";
import type { MotionBoneName, MotionVrm } from "./rig";

// A small stand-in avatar: a real three.js bone hierarchy (front -Z, so the figure's left at -X, as
// in the built-in VRM 0.x model) and an expression manager that records every value set.
interface FakeVrm extends MotionVrm {
  values: Map<string, number>;
  bones: Map<MotionBoneName, Object3D>;
  updates: number;
}

function fakeVrm(
  opts: { missingNormalised?: MotionBoneName[]; expressions?: string[] } = {},
): FakeVrm {
  const scene = new Object3D();
  const bones = new Map<MotionBoneName, Object3D>();
  const add = (name: MotionBoneName, parent: Object3D, x: number, y: number): Object3D => {
    const b = new Object3D();
    b.name = name;
    b.position.set(x, y, 0);
    parent.add(b);
    bones.set(name, b);
    return b;
  };
  const hips = new Object3D();
  hips.position.y = 0.9;
  scene.add(hips);
  const spine = add("spine", hips, 0, 0.1);
  const chest = add("chest", spine, 0, 0.15);
  const neck = add("neck", chest, 0, 0.2);
  add("head", neck, 0, 0.08);
  for (const [side, sx] of [
    ["left", -1],
    ["right", 1],
  ] as const) {
    const shoulder = add(`${side}Shoulder`, chest, 0.05 * sx, 0.15);
    const upper = add(`${side}UpperArm`, shoulder, 0.08 * sx, 0);
    const lower = add(`${side}LowerArm`, upper, 0.22 * sx, 0);
    add(`${side}Hand`, lower, 0.2 * sx, 0);
  }
  const missing = new Set(opts.missingNormalised ?? []);
  const names = opts.expressions ?? [
    "neutral",
    "happy",
    "sad",
    "angry",
    "relaxed",
    "surprised",
    "aa",
    "ih",
    "ou",
    "ee",
    "oh",
    "blink",
    "blinkLeft",
    "blinkRight",
    "lookLeft",
    "lookRight",
    "lookUp",
    "lookDown",
  ];
  const known = new Set(names);
  const vrm: FakeVrm = {
    scene,
    bones,
    values: new Map(),
    updates: 0,
    humanoid: {
      getNormalizedBoneNode: (name) => (missing.has(name) ? null : (bones.get(name) ?? null)),
      getRawBoneNode: (name) => bones.get(name) ?? null,
      resetNormalizedPose: () => {
        for (const b of bones.values()) b.quaternion.identity();
      },
      update: () => undefined,
    },
    expressionManager: {
      getExpression: (name) => (known.has(name) ? {} : null),
      setValue: (name, weight) => void vrm.values.set(name, weight),
      update: () => undefined,
    },
    update: () => void vrm.updates++,
  };
  return vrm;
}

interface Setup {
  motion: AvatarMotion;
  vrm: FakeVrm;
  camera: PerspectiveCamera;
  arms: ArmSettings;
  gaze: { on: boolean };
  /** Runs frames of dt seconds from the current time; returns the time reached. */
  run(seconds: number, dt?: number, each?: (t: number) => void): number;
}

function setup(
  opts: {
    random?: () => number;
    arms?: Partial<ArmSettings>;
    vrm?: FakeVrm;
  } = {},
): Setup {
  const arms: ArmSettings = { relax: 1, forward: 0.18, outward: 0.22, ...opts.arms };
  const gaze = { on: false };
  const motion = new AvatarMotion({
    random: opts.random ?? (() => 0),
    arms: () => arms,
    gazeFollow: () => gaze.on,
  });
  const vrm = opts.vrm ?? fakeVrm();
  motion.attach(vrm);
  const camera = new PerspectiveCamera();
  camera.position.set(0, 1.35, 2.2);
  let t = 0;
  return {
    motion,
    vrm,
    camera,
    arms,
    gaze,
    run(seconds, dt = 1 / 60, each) {
      const frames = Math.round(seconds / dt);
      for (let i = 0; i < frames; i++) {
        t += dt;
        motion.update(vrm, t, dt, camera);
        each?.(t);
      }
      return t;
    },
  };
}

const value = (vrm: FakeVrm, name: string): number | undefined => vrm.values.get(name);

describe("idle sway", () => {
  it.each([
    ["idle", false, 0.035 * 0.35],
    ["speaking", true, 0.035],
  ])("%s: the head nods up to its amplitude and turns at most 0.06", (_label, speaking, nod) => {
    const s = setup();
    s.motion.setSpeaking(speaking);
    const head = s.vrm.bones.get("head")!;
    let maxX = 0;
    let maxY = 0;
    s.run(10, 1 / 120, () => {
      maxX = Math.max(maxX, Math.abs(head.rotation.x));
      maxY = Math.max(maxY, Math.abs(head.rotation.y));
    });
    expect(maxX).toBeLessThanOrEqual(nod + 1e-9);
    expect(maxX).toBeGreaterThan(nod * 0.98);
    expect(maxY).toBeLessThanOrEqual(0.06 + 1e-9);
    expect(maxY).toBeGreaterThan(0.059);
  });

  it("sways around the rest pose, keeps Z and the root at height 0", () => {
    const vrm = fakeVrm();
    vrm.bones.get("head")!.rotation.set(0.2, -0.1, 0.3);
    vrm.scene.position.y = 0.4;
    const s = setup({ vrm });
    const head = vrm.bones.get("head")!;
    s.run(3);
    expect(Math.abs(head.rotation.x - 0.2)).toBeLessThanOrEqual(0.035 * 0.35 + 1e-9);
    expect(Math.abs(head.rotation.y + 0.1)).toBeLessThanOrEqual(0.06 + 1e-9);
    expect(head.rotation.z).toBeCloseTo(0.3, 12);
    expect(vrm.scene.position.y).toBe(0);
    expect(vrm.updates).toBe(180);
  });
});

describe("listening pose", () => {
  it("the head tilts in within a second while listened to, and back out after", () => {
    const vrm = fakeVrm();
    vrm.bones.get("head")!.rotation.set(0, 0, 0.3);
    const s = setup({ vrm });
    const head = vrm.bones.get("head")!;
    s.run(1);
    expect(head.rotation.z).toBeCloseTo(0.3, 12);

    s.motion.setListening(true);
    s.run(0.1);
    // Eased, not jumped: partway after 0.1 s.
    expect(head.rotation.z - 0.3).toBeGreaterThan(0);
    expect(head.rotation.z - 0.3).toBeLessThan(LISTEN_TILT * 0.9);
    s.run(0.9);
    expect(head.rotation.z - 0.3).toBeCloseTo(LISTEN_TILT, 2);
    // The lean adds to the nod: the head's pitch stays within nod + lean of its rest.
    let minX = Infinity;
    s.run(3, 1 / 60, () => (minX = Math.min(minX, head.rotation.x)));
    expect(minX).toBeGreaterThan(LISTEN_LEAN * 0.99 - 0.035 * 0.35);

    s.motion.setListening(false);
    s.run(1.5);
    expect(head.rotation.z).toBeCloseTo(0.3, 2);
  });
});

describe("blink", () => {
  it("closes in 0.06 s, opens in 0.08 s, and waits 2.5 to 5 s before the next", () => {
    const draws = [0, 1, 0.5];
    const s = setup({ random: () => draws.shift() ?? 0.5 });
    const dt = 0.01;
    const closedAt: number[] = [];
    const samples: [number, number][] = [];
    s.run(12, dt, (t) => {
      samples.push([t, s.motion.blinkValue]);
      if (s.motion.blinkValue === 1 || Math.abs(s.motion.blinkValue - 1) < 1e-9) closedAt.push(t);
    });
    // Blink starts: the first frame with a value above 0 after a frame at 0.
    const starts: number[] = [];
    const ends: number[] = [];
    for (let i = 1; i < samples.length; i++) {
      const [t, v] = samples[i]!;
      const prev = samples[i - 1]![1];
      if (prev === 0 && v > 0) starts.push(t);
      if (prev > 0 && v === 0) ends.push(t);
    }
    // First interval 2.5 (random 0); then 5 (random 1) after the end; then 3.75.
    expect(starts[0]).toBeCloseTo(2.5 + dt, 6);
    expect(closedAt[0]).toBeCloseTo(starts[0]! + 0.05, 6);
    // Back open within 0.14 s of the start.
    expect(ends[0]! - starts[0]!).toBeGreaterThanOrEqual(0.14 - 1e-9);
    expect(ends[0]! - starts[0]!).toBeLessThanOrEqual(0.15 + 1e-9);
    expect(starts[1]! - ends[0]!).toBeCloseTo(5, 1);
    expect(starts[2]! - ends[1]!).toBeCloseTo(3.75, 1);
    expect(value(s.vrm, "blinkLeft")).toBe(0);
    expect(value(s.vrm, "blinkRight")).toBe(0);
  });
});

describe("mouth", () => {
  it("while speaking in silence the goal stays in 0.08..0.26 and the mouth never closes", () => {
    const s = setup();
    s.motion.setSpeaking(true);
    let lo = Infinity;
    let hi = -Infinity;
    let openMin = Infinity;
    s.run(1, 1 / 60); // settle
    s.run(4, 1 / 60, () => {
      lo = Math.min(lo, s.motion.mouthGoal);
      hi = Math.max(hi, s.motion.mouthGoal);
      openMin = Math.min(openMin, value(s.vrm, "aa")!);
    });
    expect(lo).toBeGreaterThanOrEqual(0.08);
    expect(lo).toBeLessThan(0.09);
    expect(hi).toBeLessThanOrEqual(0.26);
    expect(hi).toBeGreaterThan(0.25);
    expect(openMin).toBeGreaterThan(0.05);
  });

  it("a loud target is capped at 0.55 and closes once speaking ends", () => {
    const s = setup();
    s.motion.setSpeaking(true);
    s.motion.setMouth(5); // clamped to 1
    expect(s.motion.mouthTarget).toBe(1);
    s.run(1);
    expect(value(s.vrm, "aa")).toBeCloseTo(0.55, 9);
    s.motion.setSpeaking(false);
    s.run(1);
    expect(value(s.vrm, "aa")!).toBeLessThan(1e-6);
  });

  it("phoneme ih at opening 0.5 sets ih to 0.45 and the other vowels to 0", () => {
    const s = setup();
    s.motion.setSpeaking(true);
    s.motion.setMouth(0.5);
    s.motion.setPhoneme("ih");
    s.run(2);
    expect(value(s.vrm, "ih")).toBeCloseTo(0.45, 6);
    for (const other of ["aa", "ou", "ee", "oh"]) expect(value(s.vrm, other)).toBe(0);
  });

  it.each([
    ["aa", 1],
    ["ou", 0.95],
    ["ee", 0.85],
    ["oh", 0.95],
  ] as const)("phoneme %s scales the opening by %d", (phoneme, scale) => {
    const s = setup();
    s.motion.setSpeaking(true);
    s.motion.setMouth(0.4);
    s.motion.setPhoneme(phoneme);
    s.run(2);
    expect(value(s.vrm, phoneme)).toBeCloseTo(0.4 * scale, 6);
  });
});

describe("gaze", () => {
  it("maps the pointer over the canvas to -1..1 and clamps outside it", () => {
    const rect = { left: 10, top: 20, width: 200, height: 100 };
    expect(pointerTarget(210, 20, rect)).toEqual({ x: 1, y: -1 });
    expect(pointerTarget(110, 70, rect)).toEqual({ x: 0, y: 0 });
    expect(pointerTarget(-500, 900, rect)).toEqual({ x: -1, y: 1 });
  });

  it("following: a pointer at the right edge turns the eyes and the head toward it", () => {
    const s = setup();
    s.gaze.on = true;
    s.motion.setPointerTarget(1, 0);
    const head = s.vrm.bones.get("head")!;
    let maxY = 0;
    s.run(3, 1 / 60, () => (maxY = Math.max(maxY, head.rotation.y)));
    // The character's own left is the viewer's right.
    expect(value(s.vrm, "lookLeft")).toBeGreaterThan(0.69);
    expect(value(s.vrm, "lookLeft")).toBeLessThanOrEqual(0.7);
    expect(value(s.vrm, "lookRight")).toBe(0);
    expect(maxY).toBeGreaterThan(0.06 + 0.13);
    expect(maxY).toBeLessThanOrEqual(0.06 + 0.14 + 1e-9);
  });

  it("following: a pointer at the top raises lookUp and tilts the head up", () => {
    const s = setup();
    s.gaze.on = true;
    s.motion.setPointerTarget(0, -1);
    s.run(3);
    expect(value(s.vrm, "lookUp")).toBeGreaterThan(0.59);
    expect(value(s.vrm, "lookDown")).toBe(0);
  });

  it("not following: all four look expressions stay 0 whatever the pointer did", () => {
    const s = setup();
    s.gaze.on = true;
    s.motion.setPointerTarget(-1, 1);
    s.run(1);
    s.gaze.on = false;
    s.run(1);
    for (const name of ["lookLeft", "lookRight", "lookUp", "lookDown"]) {
      expect(value(s.vrm, name)).toBe(0);
    }
    expect(Math.abs(s.vrm.bones.get("head")!.rotation.y)).toBeLessThanOrEqual(0.06 + 1e-9);
  });
});

describe("expressions", () => {
  it("surprised reaches 0.7 and neutral 0.3 within about a second, and stays", () => {
    const s = setup();
    s.motion.setEmotion("surprised");
    s.run(1);
    expect(value(s.vrm, "surprised")).toBeGreaterThan(0.69);
    expect(value(s.vrm, "neutral")).toBeLessThan(0.31);
    s.run(10);
    expect(value(s.vrm, "surprised")).toBeCloseTo(0.7, 6);
    expect(value(s.vrm, "neutral")).toBeCloseTo(0.3, 6);
  });

  it.each([
    ["happy", { happy: 0.7, sad: 0, angry: 0, relaxed: 0, neutral: 0.3 }],
    ["sad", { happy: 0, sad: 0.6, angry: 0, relaxed: 0, neutral: 0.4 }],
    ["angry", { happy: 0, sad: 0, angry: 1, relaxed: 0, neutral: 0.4 }],
    ["confused", { happy: 0, sad: 0, angry: 0, relaxed: 0.45, neutral: 0.55 }],
    ["neutral", { happy: 0, sad: 0, angry: 0, relaxed: 0, neutral: 1 }],
  ] as const)("%s settles on its weights", (emotion, want) => {
    const s = setup();
    s.motion.setEmotion("surprised");
    s.run(2);
    s.motion.setEmotion(emotion);
    s.run(5);
    for (const [name, v] of Object.entries(want)) expect(value(s.vrm, name)).toBeCloseTo(v, 5);
    expect(value(s.vrm, "surprised")).toBe(0);
  });

  it("writes capitalised and custom joy/fun/sorrow names only where the avatar has them", () => {
    const vrm = fakeVrm({ expressions: ["Neutral", "Joy", "Fun", "Happy", "Sorrow", "aa"] });
    const s = setup({ vrm });
    s.motion.setEmotion("happy");
    s.run(3);
    expect(value(vrm, "Joy")).toBe(1);
    expect(value(vrm, "Fun")).toBe(1);
    expect(value(vrm, "Happy")).toBeCloseTo(0.7, 4);
    expect(value(vrm, "Sorrow")).toBe(0);
    expect(value(vrm, "Neutral")).toBeCloseTo(0.3, 4);
    expect(vrm.values.has("happy")).toBe(false);
    expect(vrm.values.has("blink")).toBe(false);
  });

  it("a model without an expression manager still moves", () => {
    const vrm = fakeVrm();
    vrm.expressionManager = null;
    const s = setup({ vrm });
    s.run(1);
    expect(vrm.bones.get("head")!.rotation.y).not.toBe(0);
  });
});

describe("arm pose", () => {
  it("built-in model: the relaxed pose on the normalised bones, then a gentle sway", () => {
    const s = setup();
    s.motion.setupRelaxPose(s.vrm, false);
    const upper = s.vrm.bones.get("leftUpperArm")!;
    expect(upper.rotation.x).toBeCloseTo(0.12, 9);
    expect(upper.rotation.z).toBeCloseTo(0.75, 9);
    expect(s.vrm.bones.get("rightUpperArm")!.rotation.z).toBeCloseTo(-0.75, 9);
    expect(s.vrm.bones.get("rightHand")!.rotation.z).toBeCloseTo(-0.05, 9);
    const base = upper.quaternion.clone();
    s.run(5);
    // Stays within the small sway of its base orientation.
    expect(upper.quaternion.angleTo(base)).toBeLessThan(0.2);
    expect(upper.quaternion.angleTo(base)).toBeGreaterThan(0.01);
    expect(s.motion.autoArm).toBe(false);
  });

  it("a missing normalised bone: 1.8 times the angles, on the raw bone there", () => {
    const vrm = fakeVrm({ missingNormalised: ["leftUpperArm"] });
    const s = setup({ vrm });
    s.motion.setupRelaxPose(vrm, false);
    expect(vrm.bones.get("leftUpperArm")!.rotation.z).toBeCloseTo(0.75 * 1.8, 9);
    expect(vrm.bones.get("rightShoulder")!.rotation.z).toBeCloseTo(-0.25 * 1.8, 9);
  });

  it("relax 0 leaves the arms where they were and stops all arm motion", () => {
    const s = setup({ arms: { relax: 0 } });
    const upper = s.vrm.bones.get("leftUpperArm")!;
    upper.rotation.set(0.1, 0.2, 0.3);
    const before = upper.quaternion.clone();
    s.motion.setupRelaxPose(s.vrm, false);
    s.run(2);
    expect(upper.quaternion.angleTo(before)).toBeLessThan(1e-6);
  });

  it("user model: the arms are aimed down, in front of the body and not inward", () => {
    const s = setup();
    s.vrm.scene.rotation.y = Math.PI; // front -Z turned to face the camera
    s.motion.setupRelaxPose(s.vrm, true);
    expect(s.motion.autoArm).toBe(true);
    s.run(5);
    const dir = (from: MotionBoneName, to: MotionBoneName): Vector3 => {
      const a = s.vrm.bones.get(from)!.getWorldPosition(new Vector3());
      return s.vrm.bones.get(to)!.getWorldPosition(new Vector3()).sub(a).normalize();
    };
    const left = dir("leftUpperArm", "leftLowerArm");
    const right = dir("rightUpperArm", "rightLowerArm");
    expect(left.y).toBeLessThan(-0.9);
    expect(right.y).toBeLessThan(-0.9);
    // The figure's left is world +X once turned; outward means away from the body's centre.
    expect(left.x).toBeGreaterThan(0);
    expect(right.x).toBeLessThan(0);
    expect(left.z).toBeGreaterThan(0.02); // toward the camera
  });

  it("user model with outward -3: no outward push, only kept from pointing inward", () => {
    const s = setup({ arms: { outward: -3, forward: 0 } });
    s.motion.setupRelaxPose(s.vrm, true);
    s.run(10);
    const a = s.vrm.bones.get("leftUpperArm")!.getWorldPosition(new Vector3());
    const b = s.vrm.bones.get("leftLowerArm")!.getWorldPosition(new Vector3());
    const d = b.sub(a).normalize();
    // Figure's left is -X here (not turned); the side part is about 0, never inward.
    expect(d.x).toBeLessThanOrEqual(1e-3);
    expect(d.x).toBeGreaterThan(-0.05);
    expect(d.y).toBeLessThan(-0.99);
  });

  it("auto pose: the first three 1/60 s steps already move the arms", () => {
    const s = setup();
    s.motion.setupRelaxPose(s.vrm, true);
    const upper = s.vrm.bones.get("leftUpperArm")!;
    for (let i = 0; i < 3; i++) s.motion.autoArmStep(s.vrm, 1 / 60, s.camera);
    expect(upper.quaternion.angleTo(new Quaternion())).toBeGreaterThan(0.1);
  });
});

describe("time-based: the same motion at 60 frames a second and at the idle rate", () => {
  const IDLE_DT = 1 / IDLE_FPS;
  /** Two identical avatars, one stepped at 60 fps and one at the idle rate. */
  const pair = (prepare: (s: Setup) => void = () => undefined): [Setup, Setup] => {
    const fast = setup();
    const slow = setup();
    prepare(fast);
    prepare(slow);
    return [fast, slow];
  };
  const rotations = (s: Setup): number[] =>
    (["spine", "chest", "neck", "head"] as const).flatMap((name) => {
      const r = s.vrm.bones.get(name)!.rotation;
      return [r.x, r.y];
    });

  it("sway rotations after 10 s", () => {
    const [fast, slow] = pair();
    fast.run(10, 1 / 60);
    slow.run(10, IDLE_DT);
    rotations(fast).forEach((v, i) => expect(rotations(slow)[i]).toBeCloseTo(v, 9));
  });

  it.each([0.25, 0.5, 1, 2])("expression weight and gaze %s s after they were set", (seconds) => {
    const [fast, slow] = pair((s) => {
      s.gaze.on = true;
      s.motion.setEmotion("surprised");
      s.motion.setPointerTarget(1, -0.5);
    });
    fast.run(seconds, 1 / 60);
    slow.run(seconds, IDLE_DT);
    expect(slow.motion.emotionWeight).toBeCloseTo(fast.motion.emotionWeight, 9);
    expect(slow.motion.pointerX).toBeCloseTo(fast.motion.pointerX, 9);
    expect(slow.motion.pointerY).toBeCloseTo(fast.motion.pointerY, 9);
  });

  it.each([1 / IDLE_FPS, 0.25, 0.5])("mouth level %s s after a reply ends", (seconds) => {
    const [fast, slow] = pair((s) => {
      s.motion.setSpeaking(true);
      s.motion.setMouth(0.5);
      s.run(1, 1 / 60); // the reply itself is always drawn at the full rate
      s.motion.setSpeaking(false);
    });
    expect(slow.motion.mouthLevel).toBe(fast.motion.mouthLevel);
    fast.run(seconds, 1 / 60);
    slow.run(seconds, IDLE_DT);
    expect(slow.motion.mouthLevel).toBeCloseTo(fast.motion.mouthLevel, 9);
  });

  it("blinks: same times, and each blink shows the eyes closed at least once at the idle rate", () => {
    const closed = (s: Setup, dt: number): number[] => {
      const at: number[] = [];
      s.run(30, dt, (t) => {
        if (s.motion.blinkValue === 1) at.push(t);
      });
      return at;
    };
    const [fast, slow] = pair();
    const fastClosed = closed(fast, 1 / 60);
    const slowClosed = closed(slow, IDLE_DT);
    // random() = 0: a blink every 2.5 s plus its 0.14 s.
    expect(fastClosed.length).toBeGreaterThanOrEqual(10);
    expect(slowClosed).toHaveLength(fastClosed.length);
    slowClosed.forEach((t, i) => expect(Math.abs(t - fastClosed[i]!)).toBeLessThan(2 * IDLE_DT));
  });

  it("the built-in arm pose sways the same", () => {
    const [fast, slow] = pair((s) => s.motion.setupRelaxPose(s.vrm, false));
    fast.run(6, 1 / 60);
    slow.run(6, IDLE_DT);
    for (const name of ["leftUpperArm", "rightLowerArm"] as const) {
      const a = fast.vrm.bones.get(name)!.quaternion;
      expect(slow.vrm.bones.get(name)!.quaternion.angleTo(a)).toBeLessThan(0.01);
    }
  });

  it("the automatic arm aim arrives at the same pose and then reports itself settled", () => {
    const [fast, slow] = pair((s) => s.motion.setupRelaxPose(s.vrm, true));
    fast.run(0.5, 1 / 60);
    slow.run(0.5, IDLE_DT);
    const upper = (s: Setup) => s.vrm.bones.get("leftUpperArm")!.quaternion;
    expect(upper(slow).angleTo(upper(fast))).toBeLessThan(0.05);
    expect(fast.motion.settling).toBe(true);
    fast.run(10, 1 / 60);
    slow.run(10, IDLE_DT);
    expect(upper(slow).angleTo(upper(fast))).toBeLessThan(1e-3);
    expect(fast.motion.settling).toBe(false);
    expect(slow.motion.settling).toBe(false);
  });
});

describe("settling (what keeps the full frame rate)", () => {
  it.each<[string, (s: Setup) => void]>([
    ["an emotion easing in", (s) => s.motion.setEmotion("happy")],
    ["the listening pose tilting in", (s) => s.motion.setListening(true)],
    [
      "the mouth closing after a reply",
      (s) => {
        s.motion.setSpeaking(true);
        s.motion.setMouth(1);
        s.run(0.5);
        s.motion.setSpeaking(false);
      },
    ],
    [
      "the eyes catching up with the pointer",
      (s) => {
        s.gaze.on = true;
        s.motion.setPointerTarget(1, 1);
      },
    ],
  ])("%s: settling, then settled within 2 s", (_label, start) => {
    const s = setup();
    s.run(0.1);
    expect(s.motion.settling).toBe(false);
    start(s);
    s.run(1 / 60);
    expect(s.motion.settling).toBe(true);
    s.run(2);
    expect(s.motion.settling).toBe(false);
  });

  it("a pointer move with gaze following off needs nothing", () => {
    const s = setup();
    s.motion.setPointerTarget(1, 1);
    s.run(1 / 60);
    expect(s.motion.settling).toBe(false);
  });
});
