// Idle sway of spine, chest, neck and head around their rest pose; the nodding part grows while a
// reply is voiced, the head also turns toward the pointer while gaze following is on, and it
// tilts into the listening pose while the user is listened to.
import type { Euler, Object3D } from "three";
import { LISTEN_LEAN, LISTEN_TILT } from "./listen";
import type { MotionBoneName, MotionVrm } from "./rig";

const SWAY_BONES = ["spine", "chest", "neck", "head"] as const satisfies readonly MotionBoneName[];
type SwayBone = (typeof SWAY_BONES)[number];

export class Sway {
  private readonly bones = new Map<SwayBone, { bone: Object3D; rest: Euler }>();

  /** Takes the sway bones of a newly loaded avatar and their rotations as the rest pose. */
  attach(vrm: MotionVrm): void {
    this.bones.clear();
    try {
      for (const name of SWAY_BONES) {
        const bone = vrm.humanoid?.getNormalizedBoneNode(name) ?? null;
        if (bone) this.bones.set(name, { bone, rest: bone.rotation.clone() });
      }
    } catch {
      this.bones.clear();
    }
  }

  detach(): void {
    this.bones.clear();
  }

  /**
   * Turns the bones for time t (seconds) with nodding amplitude a; `gaze` is the smoothed
   * pointer position when the head follows it, else null; `listening` is the weight of the
   * listening pose, 0 to 1.
   */
  apply(t: number, a: number, gaze: { x: number; y: number } | null, listening = 0): void {
    const spine = this.bones.get("spine");
    if (spine) {
      spine.bone.rotation.x = spine.rest.x + Math.sin(0.8 * t) * 0.025 * a;
      spine.bone.rotation.y = spine.rest.y + Math.sin(0.6 * t) * 0.02;
    }
    const chest = this.bones.get("chest");
    if (chest) chest.bone.rotation.x = chest.rest.x + Math.sin(1.2 * t) * 0.03 * a;
    const neck = this.bones.get("neck");
    if (neck) neck.bone.rotation.y = neck.rest.y + Math.sin(0.55 * t) * 0.05;
    const head = this.bones.get("head");
    if (head) {
      let x = Math.sin(2.4 * t) * 0.035 * a;
      let y = Math.sin(1.3 * t) * 0.06;
      if (gaze) {
        x -= gaze.y * 0.1;
        y += gaze.x * 0.14;
      }
      head.bone.rotation.x = head.rest.x + x + listening * LISTEN_LEAN;
      head.bone.rotation.y = head.rest.y + y;
      head.bone.rotation.z = head.rest.z + listening * LISTEN_TILT;
    }
  }
}
