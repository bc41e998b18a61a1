// The avatar's movement, once per frame before drawing. AvatarMotion composes the parts: idle
// sway that grows while speaking (sway.ts), blinking at random intervals (blink.ts), eyes and
// head following the pointer (gaze.ts), a head tilt while the user is listened to (listen.ts), a
// mouth driven by the reply's sound level (mouth.ts), facial expressions for the reply's emotion
// (expressions.ts) and arms brought down from the model's T-pose (arms.ts). Every part is time-based: it advances by the frame's step, so the
// motion looks the same at any frame rate.
import type { Object3D } from "three";
import type { Emotion } from "../../chat/emotion";
import type { Phoneme } from "../controller";
import { ArmPose, type ArmSettings } from "./arms";
import { Blink } from "./blink";
import { Expressions } from "./expressions";
import { Gaze } from "./gaze";
import { Listening } from "./listen";
import { Mouth } from "./mouth";
import type { MotionVrm } from "./rig";
import { Sway } from "./sway";

export interface MotionOptions {
  /** Uniform 0..1 source for the blink intervals. */
  random?: (() => number) | undefined;
  arms: () => ArmSettings;
  gazeFollow: () => boolean;
}

export class AvatarMotion {
  private speakingFlag = false;
  private readonly sway = new Sway();
  private readonly blink: Blink;
  private readonly gaze = new Gaze();
  private readonly listen = new Listening();
  private readonly mouth = new Mouth();
  private readonly expressions = new Expressions();
  private readonly arms: ArmPose;

  constructor(private readonly options: MotionOptions) {
    this.blink = new Blink(options.random ?? Math.random);
    this.arms = new ArmPose(options.arms);
  }

  // --- inputs ------------------------------------------------------------------------------

  setSpeaking(speaking: boolean): void {
    this.speakingFlag = speaking;
  }

  /** Whether the user is being listened to (the listening pose). */
  setListening(listening: boolean): void {
    this.listen.on = listening;
  }

  setMouth(value: number): void {
    this.mouth.setTarget(value);
  }

  setPhoneme(phoneme: Phoneme): void {
    this.mouth.setPhoneme(phoneme);
  }

  setEmotion(emotion: Emotion): void {
    this.expressions.emotion = emotion;
  }

  setPointerTarget(x: number, y: number): void {
    this.gaze.setTarget(x, y);
  }

  // --- state, for the view and tests -------------------------------------------------------

  get speaking(): boolean {
    return this.speakingFlag;
  }
  get listening(): boolean {
    return this.listen.on;
  }
  /** The weight of the listening pose, 0 to 1. */
  get listeningWeight(): number {
    return this.listen.weight;
  }
  get mouthTarget(): number {
    return this.mouth.target;
  }
  get mouthLevel(): number {
    return this.mouth.level;
  }
  /** The mouth goal of the last frame (before smoothing). */
  get mouthGoal(): number {
    return this.mouth.goal;
  }
  get phoneme(): Phoneme {
    return this.mouth.phoneme;
  }
  get emotion(): Emotion {
    return this.expressions.emotion;
  }
  get emotionWeight(): number {
    return this.expressions.weight;
  }
  /** The blink value of the last frame, 0 (open) to 1 (closed). */
  get blinkValue(): number {
    return this.blink.value;
  }
  get pointerX(): number {
    return this.gaze.x;
  }
  get pointerY(): number {
    return this.gaze.y;
  }
  /**
   * Whether some part is still moving toward its goal and needs the full frame rate: the mouth
   * closing after a reply, an expression easing in or out, the listening pose tilting in or out,
   * the eyes catching up with the pointer (while following), the arms' automatic aim. The idle
   * sway and the blinks do not count.
   */
  get settling(): boolean {
    return (
      (!this.speakingFlag && this.mouth.settling) ||
      this.expressions.settling ||
      this.listen.settling ||
      (this.options.gazeFollow() && this.gaze.settling) ||
      this.arms.settling
    );
  }

  /** On for user models: the arms are aimed downward each frame instead of the fixed pose. */
  get autoArm(): boolean {
    return this.arms.autoArm;
  }
  set autoArm(on: boolean) {
    this.arms.autoArm = on;
  }

  // --- model -------------------------------------------------------------------------------

  /** Takes the sway bones of a newly loaded avatar and their rotations as the rest pose. */
  attach(vrm: MotionVrm): void {
    this.sway.attach(vrm);
  }

  /** Forgets every bone reference (the model was removed). */
  detach(): void {
    this.sway.detach();
    this.arms.detach();
  }

  /**
   * Sets up the arm pose: the fixed relaxed pose for the built-in model, the automatic downward
   * aim for user models (whose arm axes are unknown), nothing when relax is 0.
   */
  setupRelaxPose(vrm: MotionVrm, userModel: boolean): void {
    this.arms.setup(vrm, userModel);
  }

  /** One step of the automatic arm aim (the view runs a few at load so the arms start down). */
  autoArmStep(vrm: MotionVrm, dt: number, camera: Object3D): void {
    this.arms.autoArmStep(vrm, dt, camera);
  }

  // --- frame -------------------------------------------------------------------------------

  /** One frame: t is the seconds since the view started, dt the capped frame step. */
  update(vrm: MotionVrm, t: number, dt: number, camera: Object3D): void {
    vrm.scene.position.y = 0;

    const following = this.options.gazeFollow();
    if (following) this.gaze.step(dt);
    const a = this.speakingFlag ? 1 : 0.35;

    this.listen.step(dt);
    this.sway.apply(t, a, following ? this.gaze : null, this.listen.weight);
    const opening = this.mouth.step(t, dt, this.speakingFlag);
    this.blink.step(dt);
    this.expressions.step(dt);
    const em = vrm.expressionManager;
    if (em) {
      this.expressions.write(em);
      this.gaze.write(em, following);
      this.blink.write(em);
      this.mouth.write(em, opening);
      try {
        em.update();
      } catch {
        // Ignored for this frame.
      }
    }

    vrm.update(dt);
    this.arms.step(vrm, t, dt, a, camera);
  }
}
