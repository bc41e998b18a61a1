// What the motion parts need of a loaded avatar, and the small numeric helpers they share. The
// parts work on three.js objects through the narrow `MotionVrm` shape, so tests can drive them
// with a small fake avatar instead of a loaded file.
import type { Object3D } from "three";

/** The humanoid bone names the motion turns. */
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
  expressionManager?: ExpressionManager | null;
  update(delta: number): void;
}

export interface ExpressionManager {
  getExpression(name: string): unknown;
  setValue(name: string, weight: number): void;
  update(): void;
}

export const clamp = (v: number, lo: number, hi: number): number => Math.min(hi, Math.max(lo, v));

/** Fraction of the gap to close in a frame of dt seconds so that c of it is left after 1 s. */
export const smoothing = (c: number, dt: number): number => 1 - Math.pow(c, dt);

/**
 * The fraction to close in a step of dt seconds for an easing tuned as "k of the gap per frame at
 * 60 frames a second": exactly k at 1/60 s, and the same path over time at any other rate.
 */
export const perFrameAt60 = (k: number, dt: number): number => 1 - Math.pow(1 - k, dt * 60);

/** Below this a smoothed value counts as arrived (the full frame rate is no longer needed). */
export const SETTLED = 1e-3;

/** Sets each named expression the avatar has; one that fails is skipped for this frame. */
export function setExpressions(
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
