// Opt-in timing of the avatar's frames for the benchmarks: when a benchmark sets
// `window.__pebbletMeasureFrames = true`, each drawn frame adds its motion and render times to
// `window.__pebbletFrameStats` (and leaves the controller there so that speaking can be driven,
// and the pacing mode). Frames the pacing skips are not counted.
// Without the flag nothing is recorded and the frame pays one property read.
import type { AvatarController } from "./controller";
import type { PaceMode } from "./pacing";

export interface FrameStats {
  frames: number;
  motionMs: number;
  renderMs: number;
  avatar: AvatarController;
  /** The pacing mode now ("stopped": nothing is drawn), kept current while the record exists. */
  mode?: PaceMode;
}

interface MeasureGlobal {
  __pebbletMeasureFrames?: boolean;
  __pebbletFrameStats?: FrameStats;
}

/** The record to add this frame's times to, or null when nobody asked for them. */
export function frameStats(
  avatar: AvatarController,
  scope: object = globalThis,
): FrameStats | null {
  const g = scope as MeasureGlobal;
  if (g.__pebbletMeasureFrames !== true) return null;
  g.__pebbletFrameStats ??= { frames: 0, motionMs: 0, renderMs: 0, avatar };
  return g.__pebbletFrameStats;
}
