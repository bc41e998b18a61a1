// Facial expressions for the emotion of the last reply: its weight eases toward the emotion's
// strength, and the matching expressions (under every spelling in use) take it.
import type { Emotion } from "../../chat/emotion";
import { SETTLED, setExpressions, smoothing, type ExpressionManager } from "./rig";

const EMOTION_WEIGHT: Record<string, number> = {
  happy: 0.7,
  sad: 0.6,
  angry: 0.6,
  surprised: 0.7,
  confused: 0.45,
};

// Expression names, where two spellings are in use both are tried.
const NEUTRAL = ["neutral", "Neutral"] as const;
const RELAXED = ["relaxed", "Relaxed"] as const;
const ANGRY = ["angry", "Angry"] as const;
const SURPRISED = ["surprised", "Surprised"] as const;
const JOY_FUN = ["joy", "Joy", "fun", "Fun"] as const;
const HAPPY = ["happy", "Happy"] as const;
const SORROW = ["sorrow", "Sorrow"] as const;
const SAD = ["sad", "Sad"] as const;

export class Expressions {
  emotion: Emotion = "neutral";
  weight = 0;

  private get target(): number {
    return EMOTION_WEIGHT[this.emotion] ?? 0;
  }

  /** Eases the weight toward the current emotion's strength over dt seconds. */
  step(dt: number): void {
    this.weight += (this.target - this.weight) * smoothing(0.01, dt);
  }

  /** Whether the weight is still on its way to the emotion's strength. */
  get settling(): boolean {
    return Math.abs(this.target - this.weight) > SETTLED;
  }

  write(em: ExpressionManager): void {
    const m = this.weight;
    const e = this.emotion;
    setExpressions(em, NEUTRAL, 1 - Math.min(1, m));
    setExpressions(em, RELAXED, e === "confused" ? m : 0);
    setExpressions(em, ANGRY, e === "angry" ? 1 : 0);
    setExpressions(em, SURPRISED, e === "surprised" ? m : 0);
    // Happy and sad raise the standard expressions with the emotion weight, so that the built-in
    // models (whose VRM 0.x joy/sorrow arrive under the 1.0 names) show them; models that keep
    // custom joy/fun/sorrow expressions get those too.
    setExpressions(em, JOY_FUN, e === "happy" ? 1 : 0);
    setExpressions(em, HAPPY, e === "happy" ? m : 0);
    setExpressions(em, SORROW, e === "sad" ? 1 : 0);
    setExpressions(em, SAD, e === "sad" ? m : 0);
  }
}
