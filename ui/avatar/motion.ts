// The avatar's movement, once per frame before drawing: idle sway that grows while speaking,
// blinking at random intervals, eyes and head following the pointer, a mouth driven by the
// reply's sound level, facial expressions for the reply's emotion, and arms brought down from the
// model's T-pose. Everything works on three.js objects through the narrow `MotionVrm` shape below,
// so tests can drive it with a small fake avatar instead of a loaded file.
import { Euler, Object3D, Quaternion, Vector3 } from "three";
import type { Phoneme } from "../avatar-controller";
import type { Emotion } from "../chat/emotion";

/** The humanoid bone names this module turns. */
export type MotionBoneName =
  | "head"
  | "neck"
  | "chest"
  | "spine"
  | "leftShoulder"
  | "rightShoulder"
  | "leftUpperArm"
  | "rightUpperArm"
  | "leftLowerArm"
  | "rightLowerArm"
  | "leftHand"
  | "rightHand";

/** The part of a three-vrm `VRM` that the motion uses. */
export interface MotionVrm {
  scene: Object3D;
  humanoid?: {
    getNormalizedBoneNode(name: MotionBoneName): Object3D | null;
    getRawBoneNode(name: MotionBoneName): Object3D | null;
    resetNormalizedPose(): void;
    resetRawPose?(): void;
    update(): void;
  } | null;
  expressionManager?: {
    getExpression(name: string): unknown;
    setValue(name: string, weight: number): void;
    update(): void;
  } | null;
  update(delta: number): void;
}

/** The arm settings (relax 0..1, forward 0..1, outward -3..3), read when a frame needs them. */
export interface ArmSettings {
  relax: number;
  forward: number;
  outward: number;
}

export interface MotionOptions {
  /** Uniform 0..1 source for the blink intervals. */
  random?: (() => number) | undefined;
  arms: () => ArmSettings;
  gazeFollow: () => boolean;
}

const clamp = (v: number, lo: number, hi: number): number => Math.min(hi, Math.max(lo, v));

/** Fraction of the gap to close in a frame of dt seconds so that c of it is left after 1 s. */
export const smoothing = (c: number, dt: number): number => 1 - Math.pow(c, dt);

/** Maps a pointer position over the canvas to the gaze target, each axis in -1..1. */
export function pointerTarget(
  clientX: number,
  clientY: number,
  rect: { left: number; top: number; width: number; height: number },
): { x: number; y: number } {
  const w = rect.width > 0 ? rect.width : 1;
  const h = rect.height > 0 ? rect.height : 1;
  return {
    x: clamp(((clientX - rect.left) / w) * 2 - 1, -1, 1),
    y: clamp(((clientY - rect.top) / h) * 2 - 1, -1, 1),
  };
}

const EMOTION_WEIGHT: Record<string, number> = {
  happy: 0.7,
  sad: 0.6,
  angry: 0.6,
  surprised: 0.7,
  confused: 0.45,
};

const PHONEME_SCALE: Record<Phoneme, number> = { aa: 1, ih: 0.9, ou: 0.95, ee: 0.85, oh: 0.95 };
const PHONEMES: Phoneme[] = ["aa", "ih", "ou", "ee", "oh"];

// Expression names, where two spellings are in use both are tried.
const NEUTRAL = ["neutral", "Neutral"] as const;
const RELAXED = ["relaxed", "Relaxed"] as const;
const ANGRY = ["angry", "Angry"] as const;
const SURPRISED = ["surprised", "Surprised"] as const;
const JOY_FUN = ["joy", "Joy", "fun", "Fun"] as const;
const HAPPY = ["happy", "Happy"] as const;
const SORROW = ["sorrow", "Sorrow"] as const;
const SAD = ["sad", "Sad"] as const;
const EYES_OPEN = ["blinkLeft", "blinkRight", "eyeClosed"] as const;

type ExpressionManager = NonNullable<MotionVrm["expressionManager"]>;

/** Sets each named expression the avatar has; one that fails is skipped for this frame. */
function setExpressions(
  em: ExpressionManager,
  names: string | readonly string[],
  value: number,
): void {
  if (typeof names === "string") {
    setExpression(em, names, value);
    return;
  }
  for (const name of names) setExpression(em, name, value);
}

function setExpression(em: ExpressionManager, name: string, value: number): void {
  try {
    if (em.getExpression(name)) em.setValue(name, value);
  } catch {
    // Ignored for this frame.
  }
}

const ARM_BONES = [
  "leftShoulder",
  "rightShoulder",
  "leftUpperArm",
  "rightUpperArm",
  "leftLowerArm",
  "rightLowerArm",
  "leftHand",
  "rightHand",
] as const satisfies readonly MotionBoneName[];

// Relaxed pose (Euler X, Y, Z per arm bone, in ARM_BONES order); the signs suit avatars whose own
// front is -Z, like the built-in VRM 0.x model.
const RELAX_POSE: readonly (readonly [number, number, number])[] = [
  [0, 0, 0.25],
  [0, 0, -0.25],
  [0.12, 0, 0.75],
  [0.12, 0, -0.75],
  [0.16, 0, 0.18],
  [0.16, 0, -0.18],
  [0.04, 0, 0.05],
  [0.04, 0, -0.05],
];

const SWAY_BONES = ["spine", "chest", "neck", "head"] as const satisfies readonly MotionBoneName[];
type SwayBone = (typeof SWAY_BONES)[number];

export const BLINK_CLOSE_S = 0.06;
export const BLINK_OPEN_S = 0.08;
export const MOUTH_CAP = 0.55;

export class AvatarMotion {
  speaking = false;
  mouthTarget = 0;
  mouthLevel = 0;
  phoneme: Phoneme = "aa";
  emotion: Emotion = "neutral";
  emotionWeight = 0;
  /** The blink value of the last frame, 0 (open) to 1 (closed). */
  blinkValue = 0;
  /** The mouth goal of the last frame (before smoothing). */
  mouthGoal = 0;
  pointerX = 0;
  pointerY = 0;
  private targetX = 0;
  private targetY = 0;
  private sinceBlink = 0;
  private blinkPhase = 0;
  private blinking = false;
  private nextBlink: number;
  private readonly random: () => number;

  private sway = new Map<SwayBone, { bone: Object3D; rest: Euler }>();
  private armBones: (Object3D | null)[] | null = null;
  private armBase: Quaternion[] = ARM_BONES.map(() => new Quaternion());
  /** On for user models: the arms are aimed downward each frame instead of the fixed pose. */
  autoArm = false;

  // Scratch objects, allocated once and reused every frame.
  private readonly euler = new Euler();
  private readonly armOffsets = new Float64Array(8);
  private readonly quat = new Quaternion();
  private readonly quat2 = new Quaternion();
  private readonly quat3 = new Quaternion();
  private readonly v1 = new Vector3();
  private readonly v2 = new Vector3();
  private readonly vRoot = new Vector3();
  private readonly vX = new Vector3();
  private readonly vZ = new Vector3();
  private readonly vToward = new Vector3();
  private readonly vSide = new Vector3();
  private readonly vUpper = new Vector3();
  private readonly vLower = new Vector3();

  constructor(private readonly options: MotionOptions) {
    this.random = options.random ?? Math.random;
    this.nextBlink = this.drawInterval();
  }

  private drawInterval(): number {
    return 2.5 + this.random() * 2.5;
  }

  setSpeaking(speaking: boolean): void {
    this.speaking = speaking;
  }

  setMouth(value: number): void {
    this.mouthTarget = Number.isFinite(value) ? clamp(value, 0, 1) : 0;
  }

  setPhoneme(phoneme: Phoneme): void {
    if (PHONEMES.includes(phoneme)) this.phoneme = phoneme;
  }

  setEmotion(emotion: Emotion): void {
    this.emotion = emotion;
  }

  setPointerTarget(x: number, y: number): void {
    this.targetX = clamp(x, -1, 1);
    this.targetY = clamp(y, -1, 1);
  }

  /** Takes the sway bones of a newly loaded avatar and their rotations as the rest pose. */
  attach(vrm: MotionVrm): void {
    this.sway.clear();
    try {
      for (const name of SWAY_BONES) {
        const bone = vrm.humanoid?.getNormalizedBoneNode(name) ?? null;
        if (bone) this.sway.set(name, { bone, rest: bone.rotation.clone() });
      }
    } catch {
      this.sway.clear();
    }
  }

  /** Forgets every bone reference (the model was removed). */
  detach(): void {
    this.sway.clear();
    this.armBones = null;
    this.autoArm = false;
  }

  /**
   * Sets up the arm pose: the fixed relaxed pose for the built-in model, the automatic downward
   * aim for user models (whose arm axes are unknown), nothing when relax is 0.
   */
  setupRelaxPose(vrm: MotionVrm, userModel: boolean): void {
    const r = this.options.arms().relax;
    if (!(r > 0)) {
      this.armBones = null;
      this.autoArm = false;
      return;
    }
    if (userModel) {
      this.autoArm = true;
      this.armBones = null;
      return;
    }
    this.autoArm = false;
    const humanoid = vrm.humanoid;
    const normalised = ARM_BONES.map((name) => humanoid?.getNormalizedBoneNode(name) ?? null);
    const allNormalised = normalised.every((b) => b !== null);
    try {
      if (allNormalised) {
        humanoid?.resetNormalizedPose();
      } else {
        humanoid?.resetNormalizedPose();
        humanoid?.resetRawPose?.();
      }
    } catch {
      // A pose reset that fails leaves the bones where they are; the pose below still applies.
    }
    const k = allNormalised ? 1 : 1.8;
    const bones = ARM_BONES.map(
      (name, i) => normalised[i] ?? humanoid?.getRawBoneNode(name) ?? null,
    );
    bones.forEach((bone, i) => {
      const [x, y, z] = RELAX_POSE[i]!;
      bone?.rotation.set(x * r * k, y * r * k, z * r * k);
      if (bone) this.armBase[i]!.copy(bone.quaternion);
      else this.armBase[i]!.identity();
    });
    this.armBones = bones;
    try {
      humanoid?.update();
    } catch {
      // The pose is copied to the skeleton on the next avatar update anyway.
    }
  }

  /** One frame: t is the seconds since the view started, dt the capped frame step. */
  update(vrm: MotionVrm, t: number, dt: number, camera: Object3D): void {
    vrm.scene.position.y = 0;

    const following = this.options.gazeFollow();
    if (following) {
      const s = smoothing(0.001, dt);
      this.pointerX += (this.targetX - this.pointerX) * s;
      this.pointerY += (this.targetY - this.pointerY) * s;
    }
    const a = this.speaking ? 1 : 0.35;

    this.applySway(t, a, following);
    const opening = this.stepMouth(t);
    this.stepBlink(dt);
    this.applyExpressions(vrm, dt, opening, following);

    vrm.update(dt);

    const r = this.options.arms().relax;
    if (this.autoArm) this.autoArmStep(vrm, dt, camera);
    else if (this.armBones && r > 0) this.swayArms(t, dt, a, r);
  }

  private applySway(t: number, a: number, following: boolean): void {
    const spine = this.sway.get("spine");
    if (spine) {
      spine.bone.rotation.x = spine.rest.x + Math.sin(0.8 * t) * 0.025 * a;
      spine.bone.rotation.y = spine.rest.y + Math.sin(0.6 * t) * 0.02;
    }
    const chest = this.sway.get("chest");
    if (chest) chest.bone.rotation.x = chest.rest.x + Math.sin(1.2 * t) * 0.03 * a;
    const neck = this.sway.get("neck");
    if (neck) neck.bone.rotation.y = neck.rest.y + Math.sin(0.55 * t) * 0.05;
    const head = this.sway.get("head");
    if (head) {
      let x = Math.sin(2.4 * t) * 0.035 * a;
      let y = Math.sin(1.3 * t) * 0.06;
      if (following) {
        x -= this.pointerY * 0.1;
        y += this.pointerX * 0.14;
      }
      head.bone.rotation.x = head.rest.x + x;
      head.bone.rotation.y = head.rest.y + y;
    }
  }

  /** Moves the smoothed mouth level and returns the opening used for the vowel shapes. */
  private stepMouth(t: number): number {
    if (this.speaking) {
      // A speaking mouth never rests closed, even in silence or while audio is being prepared.
      const wobble = 0.08 + Math.abs(Math.sin(16 * t)) * 0.18;
      this.mouthGoal = Math.max(this.mouthTarget, wobble);
      this.mouthLevel += (this.mouthGoal - this.mouthLevel) * 0.22;
    } else {
      this.mouthGoal = 0;
      this.mouthLevel += (0 - this.mouthLevel) * 0.35;
    }
    return clamp(this.mouthLevel, 0, MOUTH_CAP);
  }

  private stepBlink(dt: number): void {
    this.sinceBlink += dt;
    if (!this.blinking && this.sinceBlink >= this.nextBlink) {
      this.blinking = true;
      this.blinkPhase = 0;
    }
    if (!this.blinking) {
      this.blinkValue = 0;
      return;
    }
    this.blinkPhase += dt;
    if (this.blinkPhase <= BLINK_CLOSE_S) {
      this.blinkValue = this.blinkPhase / BLINK_CLOSE_S;
    } else if (this.blinkPhase <= BLINK_CLOSE_S + BLINK_OPEN_S) {
      this.blinkValue = 1 - (this.blinkPhase - BLINK_CLOSE_S) / BLINK_OPEN_S;
    } else {
      this.blinking = false;
      this.sinceBlink = 0;
      this.nextBlink = this.drawInterval();
      this.blinkValue = 0;
    }
  }

  private applyExpressions(vrm: MotionVrm, dt: number, opening: number, following: boolean): void {
    const target = EMOTION_WEIGHT[this.emotion] ?? 0;
    this.emotionWeight += (target - this.emotionWeight) * smoothing(0.01, dt);
    const em = vrm.expressionManager;
    if (!em) return;
    const m = this.emotionWeight;
    const e = this.emotion;
    const set = (names: string | readonly string[], value: number): void =>
      setExpressions(em, names, value);
    const gx = following ? this.pointerX : 0;
    const gy = following ? this.pointerY : 0;

    set(NEUTRAL, 1 - Math.min(1, m));
    set(RELAXED, e === "confused" ? m : 0);
    set(ANGRY, e === "angry" ? 1 : 0);
    set(SURPRISED, e === "surprised" ? m : 0);
    // Happy and sad raise the standard expressions with the emotion weight, so that the built-in
    // models (whose VRM 0.x joy/sorrow arrive under the 1.0 names) show them; models that keep
    // custom joy/fun/sorrow expressions get those too.
    set(JOY_FUN, e === "happy" ? 1 : 0);
    set(HAPPY, e === "happy" ? m : 0);
    set(SORROW, e === "sad" ? 1 : 0);
    set(SAD, e === "sad" ? m : 0);
    // VRM's lookLeft/lookRight are the character's own sides. Facing the viewer, its left is the
    // viewer's right, so a pointer on the viewer's right (gx > 0) raises lookLeft: the eyes turn
    // toward the pointer.
    set("lookLeft", Math.max(0, gx) * 0.7);
    set("lookRight", Math.max(0, -gx) * 0.7);
    set("lookUp", Math.max(0, -gy) * 0.6);
    set("lookDown", Math.max(0, gy) * 0.6);
    set("blink", this.blinkValue);
    set(EYES_OPEN, 0);
    for (const p of PHONEMES) {
      set(p, this.phoneme === p ? opening * PHONEME_SCALE[p] : 0);
    }
    try {
      em.update();
    } catch {
      // Ignored for this frame.
    }
  }

  /** Relaxed pose: each held bone eases toward its base orientation plus a small sway. */
  private swayArms(t: number, dt: number, a: number, r: number): void {
    const bones = this.armBones;
    if (!bones) return;
    const s = smoothing(0.001, dt);
    const A = Math.sin(0.9 * t) * 0.08 * a * r;
    const B = Math.sin(1.1 * t + 0.6) * 0.05 * a * r;
    // X and Z per bone, in ARM_BONES order (left, right alternating; the right mirrors Z).
    const o = this.armOffsets;
    o[0] = 0.02 * r;
    o[1] = 0.06 * r + A;
    o[2] = 0.03 * r + A;
    o[3] = 0.04 * r;
    o[4] = B;
    o[5] = 0.02 * r;
    o[6] = 0.6 * B;
    o[7] = 0.01 * r;
    bones.forEach((bone, i) => {
      if (!bone) return;
      const pair = i >> 1;
      const x = o[pair * 2]!;
      const z = (i % 2 === 0 ? 1 : -1) * o[pair * 2 + 1]!;
      this.quat.setFromEuler(this.euler.set(x, 0, z));
      this.quat2.copy(this.armBase[i]!).multiply(this.quat);
      bone.quaternion.slerp(this.quat2, s);
    });
  }

  /** User models: aims each upper and lower arm down and a little outward and forward. */
  autoArmStep(vrm: MotionVrm, dt: number, camera: Object3D): void {
    const { relax: r, forward, outward } = this.options.arms();
    if (!(r > 0)) return;
    const b = smoothing(0.001, dt) * r;
    const humanoid = vrm.humanoid;
    const bone = (name: MotionBoneName): Object3D | null =>
      humanoid?.getNormalizedBoneNode(name) ?? humanoid?.getRawBoneNode(name) ?? null;

    const root = vrm.scene;
    root.updateWorldMatrix(true, false);
    root.getWorldQuaternion(this.quat3);
    this.vX.set(1, 0, 0).applyQuaternion(this.quat3);
    this.vZ.set(0, 0, 1).applyQuaternion(this.quat3);
    camera.getWorldPosition(this.v1);
    root.getWorldPosition(this.vRoot);
    this.vToward.subVectors(this.v1, this.vRoot).setY(0);
    if (this.vToward.lengthSq() < 1e-6) this.vToward.copy(this.vZ);
    else this.vToward.normalize();

    const o = clamp(outward, -3, 3);
    const u = clamp(o, 0, 1.4);
    const f = clamp(forward, 0, 0.6);
    const lowerOut = u * 0.45;
    const lowerFwd = f * 0.55;
    const q = clamp(0.05 + o * 0.05, 0, 0.15);

    for (const side of ["left", "right"] as const) {
      const upper = bone(side === "left" ? "leftUpperArm" : "rightUpperArm");
      const lower = bone(side === "left" ? "leftLowerArm" : "rightLowerArm");
      const hand = bone(side === "left" ? "leftHand" : "rightHand");
      // Outward is -X of the root for the left arm of a figure whose own front is -Z (VRM 0.x)
      // but +X for one whose front is +Z (VRM 1.0). Which side the arm actually hangs on decides,
      // so that no model gets its arms pushed into its body.
      let sign = side === "left" ? -1 : 1;
      if (upper) {
        upper.getWorldPosition(this.v1);
        const across = this.v1.sub(this.vRoot).dot(this.vX);
        if (Math.abs(across) > 1e-4) sign = Math.sign(across);
      }
      this.vSide.copy(this.vX).multiplyScalar(sign);
      this.armTarget(this.vUpper, u, f, q);
      this.armTarget(this.vLower, lowerOut, lowerFwd, q);
      this.aim(upper, lower, this.vUpper, b);
      if (lower && hand) this.aim(lower, hand, this.vLower, b * 0.18);
    }
  }

  /** Down, plus the side and toward-camera parts, with the minimum forward and outward parts. */
  private armTarget(out: Vector3, side: number, forward: number, minOutward: number): void {
    out
      .set(0, -1, 0)
      .addScaledVector(this.vSide, side)
      .addScaledVector(this.vToward, forward)
      .normalize();
    const along = out.dot(this.vToward);
    if (along < 0.03) out.addScaledVector(this.vToward, 0.03 - along);
    const outwards = out.dot(this.vSide);
    if (outwards < minOutward) out.addScaledVector(this.vSide, minOutward - outwards);
    out.normalize();
  }

  /** Turns a bone so that the direction to its child moves toward `target` by `fraction`. */
  private aim(bone: Object3D | null, child: Object3D | null, target: Vector3, fraction: number) {
    if (!bone || !child || !bone.parent) return;
    bone.getWorldPosition(this.v1);
    child.getWorldPosition(this.v2);
    this.v2.sub(this.v1);
    if (this.v2.lengthSq() < 1e-8) return;
    this.v2.normalize();
    this.quat.setFromUnitVectors(this.v2, target);
    bone.getWorldQuaternion(this.quat2);
    this.quat.multiply(this.quat2); // desired world orientation
    bone.parent.getWorldQuaternion(this.quat3);
    this.quat3.invert().multiply(this.quat); // desired local orientation
    bone.quaternion.slerp(this.quat3, clamp(fraction, 0, 1));
  }
}
