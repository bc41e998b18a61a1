// The listening pose: while the user is being listened to, the head tilts a little to one side
// (a roll of about 6 degrees) and leans slightly toward the viewer; it eases in and out over
// about half a second, so the pose never jumps.
import { SETTLED, smoothing } from "./rig";

/** Head roll (radians) and forward lean at full weight. */
export const LISTEN_TILT = 0.1;
export const LISTEN_LEAN = 0.04;

export class Listening {
  on = false;
  /** 0 (not listening) to 1 (the full pose). */
  weight = 0;

  step(dt: number): void {
    this.weight += ((this.on ? 1 : 0) - this.weight) * smoothing(0.001, dt);
  }

  get settling(): boolean {
    return Math.abs((this.on ? 1 : 0) - this.weight) > SETTLED;
  }
}
