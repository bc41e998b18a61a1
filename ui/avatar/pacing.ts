// How often the avatar is drawn. Every drawn frame makes WebKit composite the transparent canvas
// (and, without a GPU, shade every covered pixel on the CPU), which costs far more than the
// avatar's motion code, so frames are drawn only as often as the picture needs: every animation frame while something moves quickly (a reply, an expression or
// pose settling, the eyes following the pointer, a model loading, a resize), a few times a
// second at rest (the slow sway and the blinks), and not at all while nothing of the avatar can
// be seen. The rule is a pure function of what the view and the page report; FramePacer turns
// it into timers and animation frames, with both injected so that tests can drive them.

/** Frames a second at rest. The sway is a few slow sines (periods of 2.6 s and longer), which
 * look smooth at this rate; a blink shows its closed frame at any rate (see blink.ts). */
export const IDLE_FPS = 12;
/** How long a resize keeps the full rate, so the canvas follows the window's edge. */
export const RESIZE_FULL_MS = 300;
/** How long a pointer move over the avatar counts as moving while the eyes follow it. */
export const POINTER_FULL_MS = 200;

// The idle timer wakes this much before the frame is due; the animation frame it asks for then
// lands on the vsync at (or just after) the due time instead of one vsync later.
const VSYNC_SLACK_MS = 8;

export type PaceMode = "full" | "idle" | "stopped";

export interface PaceInputs {
  /** The document is hidden (the window is minimised). */
  documentHidden: boolean;
  /** The avatar layer is switched off (the eye button). */
  avatarHidden: boolean;
  /** An overlay covers the whole window. */
  overlayOpen: boolean;
  /** The host reports the window fully covered by other windows. */
  windowObscured: boolean;
  hasModel: boolean;
  /** The model moves by itself (a VRM avatar); a still model (FBX) changes only when told. */
  animated: boolean;
  /** Something changed (a setting, the size, the page's view of it) that is not drawn yet. */
  redraw: boolean;
  loading: boolean;
  resizing: boolean;
  speaking: boolean;
  /** A motion part is still moving toward its goal (expression, mouth, gaze, arm aim). */
  settling: boolean;
  /** The pointer moved over the avatar recently while the eyes follow it. */
  pointerMoving: boolean;
}

export function paceMode(s: PaceInputs): PaceMode {
  if (s.documentHidden || s.avatarHidden || s.overlayOpen || s.windowObscured) return "stopped";
  if (s.loading || s.resizing || s.redraw) return "full";
  // An empty canvas, or a still model, looks the same until something changes.
  if (!s.hasModel || !s.animated) return "stopped";
  if (s.speaking || s.settling || s.pointerMoving) return "full";
  return "idle";
}

/** The clock, timers and animation frames the pacer uses (the browser's, or a test's). */
export interface PaceHost {
  now(): number;
  setTimeout(callback: () => void, ms: number): number;
  clearTimeout(handle: number): void;
  requestFrame(callback: (timestamp: number) => void): number;
  cancelFrame(handle: number): void;
}

export function browserPaceHost(win: Window): PaceHost {
  return {
    now: () => win.performance.now(),
    setTimeout: (cb, ms) => win.setTimeout(cb, ms),
    clearTimeout: (h) => win.clearTimeout(h),
    requestFrame: (cb) => win.requestAnimationFrame(cb),
    cancelFrame: (h) => win.cancelAnimationFrame(h),
  };
}

/**
 * Draws frames at the rate the current mode asks for. At the full rate each drawn frame asks for
 * the next animation frame; at the idle rate it sleeps on a timer until the next frame is due and
 * then asks for one animation frame (so idle frames stay on the vsync); stopped, nothing is
 * pending at all. `wake()` must be called whenever an input of the mode may have changed.
 */
export class FramePacer {
  private frame: number | null = null;
  private timer: number | null = null;
  private lastDraw = -Infinity;
  private current: PaceMode | null = null;
  private disposed = false;

  constructor(
    private readonly host: PaceHost,
    private readonly decide: () => PaceMode,
    private readonly draw: (timestamp: number) => void,
    private readonly onMode: (mode: PaceMode) => void = () => undefined,
  ) {}

  get mode(): PaceMode {
    return this.current ?? "stopped";
  }

  /** Re-reads the mode; unless stopped, draws at the next animation frame. */
  wake(): void {
    if (this.mode_() === "stopped") {
      this.cancel();
      return;
    }
    this.clearTimer();
    this.requestFrame();
  }

  /** Cancels everything pending for good. */
  dispose(): void {
    this.disposed = true;
    this.cancel();
  }

  private mode_(): PaceMode {
    const mode = this.disposed ? "stopped" : this.decide();
    if (mode !== this.current) {
      this.current = mode;
      this.onMode(mode);
    }
    return mode;
  }

  private readonly onFrame = (timestamp: number): void => {
    this.frame = null;
    if (this.mode_() === "stopped") return;
    try {
      this.draw(timestamp);
    } finally {
      this.lastDraw = this.host.now();
      this.scheduleNext();
    }
  };

  private scheduleNext(): void {
    // Read again: the frame just drawn may have settled what was moving.
    const mode = this.mode_();
    if (mode === "stopped") return;
    if (mode === "full") {
      this.requestFrame();
      return;
    }
    if (this.timer !== null || this.frame !== null) return;
    const due = this.lastDraw + 1000 / IDLE_FPS - VSYNC_SLACK_MS;
    this.timer = this.host.setTimeout(
      () => {
        this.timer = null;
        if (this.mode_() !== "stopped") this.requestFrame();
      },
      Math.max(0, due - this.host.now()),
    );
  }

  private requestFrame(): void {
    if (this.frame === null) this.frame = this.host.requestFrame(this.onFrame);
  }

  private clearTimer(): void {
    if (this.timer !== null) this.host.clearTimeout(this.timer);
    this.timer = null;
  }

  private cancel(): void {
    this.clearTimer();
    if (this.frame !== null) this.host.cancelFrame(this.frame);
    this.frame = null;
  }
}

/** What of the page decides whether the avatar can be seen at all. */
export interface SightInputs {
  documentHidden: boolean;
  avatarHidden: boolean;
  overlayOpen: boolean;
  windowObscured: boolean;
}

export const WINDOW_VISIBILITY_EVENT = "pebblet:window-visibility";
const OVERLAY_IDS = ["settings-overlay", "auth-overlay"] as const;

/**
 * Watches whether the avatar can be seen: the document's visibility, the avatar layer's switch
 * (`hide-vrm` on #app), the full-window overlays and the host's report that the window is
 * covered. Calls `onChange` on every change of any of them.
 */
export class AvatarSight {
  private obscured = false;
  // Looked up once: the pacing reads the sight at every frame.
  private readonly app: HTMLElement | null;
  private readonly overlays: HTMLElement[];

  constructor(
    private readonly doc: Document,
    onChange: () => void,
  ) {
    this.app = doc.getElementById("app");
    this.overlays = OVERLAY_IDS.flatMap((id) => doc.getElementById(id) ?? []);
    const win = doc.defaultView;
    doc.addEventListener("visibilitychange", onChange);
    win?.addEventListener(WINDOW_VISIBILITY_EVENT, (event: Event) => {
      const detail = (event as CustomEvent<{ obscured?: unknown } | null>).detail;
      this.obscured = detail?.obscured === true;
      onChange();
    });
    const Observer = win?.MutationObserver;
    if (!Observer) return;
    const observer = new Observer(onChange);
    for (const el of [this.app ?? [], ...this.overlays].flat()) {
      observer.observe(el, { attributes: true, attributeFilter: ["class"] });
    }
  }

  get inputs(): SightInputs {
    return {
      documentHidden: this.doc.visibilityState === "hidden",
      avatarHidden: this.app?.classList.contains("hide-vrm") === true,
      overlayOpen: this.overlays.some((el) => !el.classList.contains("hidden")),
      windowObscured: this.obscured,
    };
  }
}
