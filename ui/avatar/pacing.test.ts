// The pacing rule and its scheduler, on fake timers with a 60 Hz fake vsync: how many frames a
// simulated second draws in each state, that idle frames sleep on a timer rather than on
// animation frames, that stopped leaves nothing pending, and that a wake draws at once.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FramePacer, IDLE_FPS, paceMode, type PaceHost, type PaceInputs } from "./pacing";

const VSYNC_MS = 1000 / 60;

const rest: PaceInputs = {
  documentHidden: false,
  avatarHidden: false,
  overlayOpen: false,
  windowObscured: false,
  hasModel: true,
  animated: true,
  redraw: false,
  loading: false,
  resizing: false,
  speaking: false,
  settling: false,
  pointerMoving: false,
};

/** Timers and a vsync-aligned animation frame on vitest's fake clock, counting each kind. */
function fakeHost() {
  const counts = { frames: 0, timers: 0, pendingFrames: new Set<number>() };
  const host: PaceHost = {
    now: () => Date.now(),
    setTimeout: (cb, ms) => {
      counts.timers += 1;
      return setTimeout(cb, ms) as unknown as number;
    },
    clearTimeout: (h) => clearTimeout(h),
    requestFrame: (cb) => {
      counts.frames += 1;
      const now = Date.now();
      const next = Math.ceil((now + 1) / VSYNC_MS) * VSYNC_MS;
      const handle = setTimeout(() => {
        counts.pendingFrames.delete(handle);
        cb(Date.now());
      }, next - now) as unknown as number;
      counts.pendingFrames.add(handle);
      return handle;
    },
    cancelFrame: (h) => {
      counts.pendingFrames.delete(h);
      clearTimeout(h);
    },
  };
  return { host, counts };
}

function paced(initial: Partial<PaceInputs> = {}) {
  const state: PaceInputs = { ...rest, ...initial };
  const { host, counts } = fakeHost();
  const draws: number[] = [];
  const modes: string[] = [];
  const pacer = new FramePacer(
    host,
    () => paceMode(state),
    (t) => draws.push(t),
    (m) => modes.push(m),
  );
  /** Draws during the next `ms` of simulated time. */
  const count = (ms = 1000): number => {
    const before = draws.length;
    vi.advanceTimersByTime(ms);
    return draws.length - before;
  };
  return { state, pacer, draws, modes, counts, count };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
});
afterEach(() => {
  vi.useRealTimers();
});

describe("pacing rules, counted through the scheduler over one second", () => {
  it.each<[string, Partial<PaceInputs>, "full" | "idle" | "stopped"]>([
    ["at rest (sway and blinks only)", {}, "idle"],
    ["a reply speaking", { speaking: true }, "full"],
    ["an expression or the mouth settling", { settling: true }, "full"],
    ["the pointer moving while the eyes follow it", { pointerMoving: true }, "full"],
    ["a model loading", { loading: true }, "full"],
    ["a model loading with none shown yet", { loading: true, hasModel: false }, "full"],
    ["a resize", { resizing: true }, "full"],
    ["no model and none loading", { hasModel: false }, "stopped"],
    ["a still (FBX) model at rest", { animated: false }, "stopped"],
    ["a change not drawn yet", { redraw: true }, "full"],
    ["avatar hidden (eye button)", { avatarHidden: true, speaking: true }, "stopped"],
    ["minimised (document hidden)", { documentHidden: true, speaking: true }, "stopped"],
    ["an overlay open", { overlayOpen: true, loading: true }, "stopped"],
    ["the window covered", { windowObscured: true, pointerMoving: true }, "stopped"],
  ])("%s: %s", (_label, inputs, mode) => {
    const p = paced(inputs);
    p.pacer.wake();
    const drawn = p.count(1000);
    expect(p.pacer.mode).toBe(mode);
    if (mode === "full") {
      expect(drawn).toBeGreaterThanOrEqual(58);
      expect(drawn).toBeLessThanOrEqual(61);
    } else if (mode === "idle") {
      expect(drawn).toBeGreaterThanOrEqual(IDLE_FPS - 1);
      expect(drawn).toBeLessThanOrEqual(IDLE_FPS + 1);
    } else {
      expect(drawn).toBe(0);
      expect(vi.getTimerCount()).toBe(0);
    }
  });
});

describe("the scheduler", () => {
  it("at the idle rate sleeps on a timer and asks for one animation frame per drawn frame", () => {
    const p = paced();
    p.pacer.wake();
    p.count(100);
    const frames = p.counts.frames;
    const drawn = p.count(2000);
    expect(p.counts.frames - frames).toBe(drawn);
    // Evenly spaced on the vsync: every gap is five 60 Hz frames (83 ms) give or take one.
    const gaps = p.draws.slice(2).map((t, i) => t - p.draws[i + 1]!);
    for (const gap of gaps) {
      expect(gap).toBeGreaterThan(4 * VSYNC_MS - 1);
      expect(gap).toBeLessThan(6 * VSYNC_MS + 1);
    }
  });

  it("stopping cancels what is pending; starting again draws within one vsync", () => {
    const p = paced({ speaking: true });
    p.pacer.wake();
    p.count(500);
    p.state.avatarHidden = true;
    p.pacer.wake();
    expect(vi.getTimerCount()).toBe(0);
    expect(p.count(5000)).toBe(0);
    p.state.avatarHidden = false;
    p.pacer.wake();
    expect(p.count(VSYNC_MS + 1)).toBe(1);
    expect(p.count(1000)).toBeGreaterThanOrEqual(58);
  });

  it("a wake at the idle rate draws at the next vsync, then full while needed, then idle", () => {
    const p = paced();
    p.pacer.wake();
    p.count(1000);
    // Halfway between idle frames, a reply starts.
    p.count(40);
    p.state.speaking = true;
    p.pacer.wake();
    expect(p.count(VSYNC_MS + 1)).toBe(1);
    expect(p.count(1000)).toBeGreaterThanOrEqual(58);
    p.state.speaking = false;
    // The next drawn frame sees the change and goes back to the idle rate.
    p.count(100);
    expect(p.pacer.mode).toBe("idle");
    expect(p.count(1000)).toBeLessThanOrEqual(IDLE_FPS + 1);
    expect(p.modes).toEqual(["idle", "full", "idle"]);
  });

  it("the document hidden with an animation frame pending leaves nothing pending", () => {
    const p = paced({ speaking: true });
    p.pacer.wake();
    expect(p.counts.pendingFrames.size).toBe(1);
    p.state.documentHidden = true;
    p.pacer.wake();
    expect(p.counts.pendingFrames.size).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
    expect(p.pacer.mode).toBe("stopped");
  });

  it("a frame whose drawing throws still schedules the next one", () => {
    const { host } = fakeHost();
    let calls = 0;
    const pacer = new FramePacer(
      host,
      () => "full",
      () => {
        calls += 1;
        if (calls === 1) throw new Error("lost context");
      },
    );
    pacer.wake();
    expect(() => vi.advanceTimersByTime(VSYNC_MS + 1)).toThrow("lost context");
    vi.advanceTimersByTime(1000);
    expect(calls).toBeGreaterThan(50);
    pacer.dispose();
    expect(vi.getTimerCount()).toBe(0);
  });
});
