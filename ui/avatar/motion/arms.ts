// The arm pose that brings the arms down from the model's T-pose: a fixed relaxed pose with a
// gentle sway for the built-in model, and for user models (whose arm axes are unknown) a
// downward aim, a little outward and forward, renewed every frame.
import { Euler, Quaternion, Vector3, type Object3D } from "three";
import { clamp, perFrameAt60, smoothing, type MotionBoneName, type MotionVrm } from "./rig";

/** The arm settings (relax 0..1, forward 0..1, outward -3..3), read when a frame needs them. */
export interface ArmSettings {
  relax: number;
  forward: number;
  outward: number;
}

/**
 * Below this turn (radians) still to make, the automatic aim counts as arrived. Not zero: the aim
 * keeps following the slow sway of the chest it hangs from, a few thousandths of a radian behind.
 */
const AIM_SETTLED = 0.005;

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

export class ArmPose {
  /** On for user models: the arms are aimed downward each frame instead of the fixed pose. */
  autoArm = false;
  private armBones: (Object3D | null)[] | null = null;
  /** The largest turn (radians) an arm bone still had to make at the last automatic aim. */
  private aimGap = 0;
  private readonly armBase: Quaternion[] = ARM_BONES.map(() => new Quaternion());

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

  constructor(private readonly arms: () => ArmSettings) {}

  /** Whether the automatic aim is still turning the arms toward their pose. */
  get settling(): boolean {
    return this.autoArm && this.aimGap > AIM_SETTLED;
  }

  /** Forgets the arm bones (the model was removed). */
  detach(): void {
    this.armBones = null;
    this.autoArm = false;
  }

  /**
   * Sets up the arm pose: the fixed relaxed pose for the built-in model, the automatic downward
   * aim for user models, nothing when relax is 0.
   */
  setup(vrm: MotionVrm, userModel: boolean): void {
    const r = this.arms().relax;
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

  /** One frame, after the avatar's own update: a is the sway amplitude (larger while speaking). */
  step(vrm: MotionVrm, t: number, dt: number, a: number, camera: Object3D): void {
    const r = this.arms().relax;
    if (this.autoArm) this.autoArmStep(vrm, dt, camera);
    else if (this.armBones && r > 0) this.swayArms(t, dt, a, r);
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
    this.aimGap = 0;
    const { relax: r, forward, outward } = this.arms();
    if (!(r > 0)) return;
    // Fractions tuned per 1/60 s frame (the relax setting scales them), made time-based.
    const b60 = smoothing(0.001, 1 / 60) * r;
    const upperFraction = perFrameAt60(clamp(b60, 0, 1), dt);
    const lowerFraction = perFrameAt60(clamp(b60 * 0.18, 0, 1), dt);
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
      this.aim(upper, lower, this.vUpper, upperFraction);
      if (lower && hand) this.aim(lower, hand, this.vLower, lowerFraction);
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
    this.aimGap = Math.max(this.aimGap, bone.quaternion.angleTo(this.quat3));
    bone.quaternion.slerp(this.quat3, clamp(fraction, 0, 1));
  }
}
