// Gaze: the pointer's position over the avatar, smoothed, which the eyes (look expressions) and
// the head (sway.ts) follow while gaze following is on.
import { SETTLED, clamp, setExpressions, smoothing, type ExpressionManager } from "./rig";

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

export class Gaze {
  /** The smoothed pointer position. */
  x = 0;
  y = 0;
  private targetX = 0;
  private targetY = 0;

  setTarget(x: number, y: number): void {
    this.targetX = clamp(x, -1, 1);
    this.targetY = clamp(y, -1, 1);
  }

  /** Moves the smoothed position toward the pointer; only while following. */
  step(dt: number): void {
    const s = smoothing(0.001, dt);
    this.x += (this.targetX - this.x) * s;
    this.y += (this.targetY - this.y) * s;
  }

  /** Whether the smoothed position is still on its way to the pointer. */
  get settling(): boolean {
    return Math.abs(this.targetX - this.x) > SETTLED || Math.abs(this.targetY - this.y) > SETTLED;
  }

  write(em: ExpressionManager, following: boolean): void {
    const gx = following ? this.x : 0;
    const gy = following ? this.y : 0;
    // VRM's lookLeft/lookRight are the character's own sides. Facing the viewer, its left is the
    // viewer's right, so a pointer on the viewer's right (gx > 0) raises lookLeft: the eyes turn
    // toward the pointer.
    setExpressions(em, "lookLeft", Math.max(0, gx) * 0.7);
    setExpressions(em, "lookRight", Math.max(0, -gx) * 0.7);
    setExpressions(em, "lookUp", Math.max(0, -gy) * 0.6);
    setExpressions(em, "lookDown", Math.max(0, gy) * 0.6);
  }
}
