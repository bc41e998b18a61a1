import { describe, expect, it } from "vitest";
import { nullAvatar } from "./controller";
import { frameStats } from "./frame-stats";

describe("frameStats", () => {
  it("records nothing unless the flag is exactly true", () => {
    for (const flag of [undefined, false, 1, "true"]) {
      const scope: Record<string, unknown> = { __pebbletMeasureFrames: flag };
      expect(frameStats(nullAvatar, scope)).toBeNull();
      expect(scope.__pebbletFrameStats).toBeUndefined();
    }
  });

  it("keeps one record across frames once asked", () => {
    const scope = { __pebbletMeasureFrames: true };
    const first = frameStats(nullAvatar, scope);
    expect(first).toEqual({ frames: 0, motionMs: 0, renderMs: 0, avatar: nullAvatar });
    first!.frames += 1;
    expect(frameStats(nullAvatar, scope)).toBe(first);
  });
});
