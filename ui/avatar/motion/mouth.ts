// The mouth: a smoothed opening that follows the reply's sound level (the target) while a reply
// is voiced, shaped as the current vowel.
import type { Phoneme } from "../controller";
import { SETTLED, clamp, perFrameAt60, setExpressions, type ExpressionManager } from "./rig";

export const MOUTH_CAP = 0.55;
export const PHONEMES: readonly Phoneme[] = ["aa", "ih", "ou", "ee", "oh"];
const PHONEME_SCALE: Record<Phoneme, number> = { aa: 1, ih: 0.9, ou: 0.95, ee: 0.85, oh: 0.95 };

export class Mouth {
  target = 0;
  level = 0;
  /** The goal of the last frame (before smoothing). */
  goal = 0;
  phoneme: Phoneme = "aa";

  setTarget(value: number): void {
    this.target = Number.isFinite(value) ? clamp(value, 0, 1) : 0;
  }

  setPhoneme(phoneme: Phoneme): void {
    if (PHONEMES.includes(phoneme)) this.phoneme = phoneme;
  }

  /** Moves the smoothed level over dt seconds and returns the opening used for the vowel shapes. */
  step(t: number, dt: number, speaking: boolean): number {
    if (speaking) {
      // A speaking mouth never rests closed, even in silence or while audio is being prepared.
      const wobble = 0.08 + Math.abs(Math.sin(16 * t)) * 0.18;
      this.goal = Math.max(this.target, wobble);
      this.level += (this.goal - this.level) * perFrameAt60(0.22, dt);
    } else {
      this.goal = 0;
      this.level += (0 - this.level) * perFrameAt60(0.35, dt);
    }
    return clamp(this.level, 0, MOUTH_CAP);
  }

  /** Whether the mouth is still closing after a reply (the mouth moves every frame while one plays). */
  get settling(): boolean {
    return this.level > SETTLED;
  }

  /** The current vowel at `opening` (scaled per vowel), every other vowel at 0. */
  write(em: ExpressionManager, opening: number): void {
    for (const p of PHONEMES) {
      setExpressions(em, p, this.phoneme === p ? opening * PHONEME_SCALE[p] : 0);
    }
  }
}
