// Blinking: the eyes close in 0.06 s and open in 0.08 s, then stay open for a random 2.5 to 5 s.
// Time-based: a step of any length advances the blink by that much.
import { setExpressions, type ExpressionManager } from "./rig";

export const BLINK_CLOSE_S = 0.06;
export const BLINK_OPEN_S = 0.08;

// Per-eye and closed-eye expressions some models carry besides "blink"; held at 0 so that they
// never keep an eye shut.
const EYES_OPEN = ["blinkLeft", "blinkRight", "eyeClosed"] as const;

export class Blink {
  /** The blink value of the last frame, 0 (open) to 1 (closed). */
  value = 0;
  private sinceBlink = 0;
  private phase = 0;
  private blinking = false;
  private nextBlink: number;

  /** `random` is a uniform 0..1 source for the intervals. */
  constructor(private readonly random: () => number) {
    this.nextBlink = this.drawInterval();
  }

  private drawInterval(): number {
    return 2.5 + this.random() * 2.5;
  }

  /** Advances the blink by dt seconds. */
  step(dt: number): void {
    this.sinceBlink += dt;
    let before: number;
    if (!this.blinking) {
      if (this.sinceBlink < this.nextBlink) {
        this.value = 0;
        return;
      }
      // The blink began when the interval ran out, part-way through this step.
      this.blinking = true;
      before = 0;
      this.phase = this.sinceBlink - this.nextBlink;
    } else {
      before = this.phase;
      this.phase += dt;
    }
    if (before < BLINK_CLOSE_S && this.phase >= BLINK_CLOSE_S) {
      // The step that passes the closed point shows the eyes closed, so that a blink shorter
      // than the frame interval (at the idle frame rate) is still seen. A step that also passes
      // the end of the blink ends it on the next step.
      this.value = 1;
    } else if (this.phase <= BLINK_CLOSE_S) {
      this.value = this.phase / BLINK_CLOSE_S;
    } else if (this.phase <= BLINK_CLOSE_S + BLINK_OPEN_S) {
      this.value = 1 - (this.phase - BLINK_CLOSE_S) / BLINK_OPEN_S;
    } else {
      this.blinking = false;
      this.sinceBlink = this.phase - (BLINK_CLOSE_S + BLINK_OPEN_S);
      this.nextBlink = this.drawInterval();
      this.value = 0;
    }
  }

  write(em: ExpressionManager): void {
    setExpressions(em, "blink", this.value);
    setExpressions(em, EYES_OPEN, 0);
  }
}
