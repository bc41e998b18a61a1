// The window's input shape: presses reach the window only where the page draws something a
// person can aim at (the avatar, the chat's bubbles and notices, the buttons, the composer, an
// open card); on the transparent rest they fall through to the desktop or the window below. The
// page knows where those are; the host gives the rectangles to the windowing system.
import type { AvatarController } from "./avatar/controller";
import { setInputRegion, type WindowRegionRect } from "./commands";
import { errorText } from "./host";

export type ShapeRect = WindowRegionRect;

/**
 * What is drawn and takes presses, besides the avatar. Bubbles and the other log entries are
 * clipped to the log's visible area; hidden elements (no box) count for nothing.
 */
const DRAWN = [
  ".chat-log > *",
  ".status-line > *",
  ".composer",
  ".latency-line",
  ".vrm-fallback",
  "button",
  "input",
  "select",
  "textarea",
  "[data-input-shape]",
].join(", ");

/** An open card covers (and dims) the whole window: every press belongs to it. */
const COVERING = ".overlay:not(.hidden)";

/** The host takes at most this many rectangles; beyond it the whole window takes presses. */
export const MAX_RECTS = 64;

/** Margin around drawn elements: a press just beside a button's edge still reaches it. */
const EDGE_PX = 2;

export interface ShapeInputs {
  doc: Document;
  root: HTMLElement;
  /** Where the avatar is drawn (page pixels), or null when no model is shown. */
  avatarBounds: () => ShapeRect | null;
}

function intersect(a: ShapeRect, b: ShapeRect): ShapeRect | null {
  const x = Math.max(a.x, b.x);
  const y = Math.max(a.y, b.y);
  const right = Math.min(a.x + a.width, b.x + b.width);
  const bottom = Math.min(a.y + a.height, b.y + b.height);
  return right > x && bottom > y ? { x, y, width: right - x, height: bottom - y } : null;
}

function contains(outer: ShapeRect, inner: ShapeRect): boolean {
  return (
    inner.x >= outer.x &&
    inner.y >= outer.y &&
    inner.x + inner.width <= outer.x + outer.width &&
    inner.y + inner.height <= outer.y + outer.height
  );
}

function boxOf(el: Element): ShapeRect | null {
  const r = el.getBoundingClientRect();
  if (r.width <= 0 || r.height <= 0) return null;
  return {
    x: r.left - EDGE_PX,
    y: r.top - EDGE_PX,
    width: r.width + 2 * EDGE_PX,
    height: r.height + 2 * EDGE_PX,
  };
}

function invisible(el: Element): boolean {
  const style = el.ownerDocument.defaultView?.getComputedStyle(el);
  return style?.visibility === "hidden" || style?.pointerEvents === "none";
}

/**
 * The window's input region now: the rectangles that take presses, or null for the whole window
 * (an open card, or more rectangles than the host takes). With the avatar hidden or not loaded,
 * the drag strip along the top stays in it, so that the window can still be moved.
 */
export function inputRegion({ doc, root, avatarBounds }: ShapeInputs): ShapeRect[] | null {
  if (root.querySelector(COVERING)) return null;
  const view = doc.defaultView;
  const windowBox: ShapeRect = {
    x: 0,
    y: 0,
    width: view?.innerWidth ?? root.clientWidth,
    height: view?.innerHeight ?? root.clientHeight,
  };
  const logEl = root.querySelector(".chat-log");
  const logRect = logEl?.getBoundingClientRect();
  const logBox: ShapeRect | null = logRect
    ? { x: logRect.left, y: logRect.top, width: logRect.width, height: logRect.height }
    : null;

  const rects: ShapeRect[] = [];
  const add = (rect: ShapeRect | null): void => {
    const inWindow = rect ? intersect(rect, windowBox) : null;
    if (!inWindow) return;
    if (rects.some((r) => contains(r, inWindow))) return;
    rects.push(inWindow);
  };

  const avatar = root.classList.contains("hide-vrm") ? null : avatarBounds();
  add(avatar);
  if (!avatar) {
    const strip = root.querySelector(".window-drag-handle");
    if (strip) add(boxOf(strip));
  }
  for (const el of root.querySelectorAll(DRAWN)) {
    if (invisible(el)) continue;
    let box = boxOf(el);
    // A bubble scrolled out of the log is not drawn.
    if (box && logBox && logEl?.contains(el)) box = intersect(box, logBox);
    add(box);
  }
  return rects.length > MAX_RECTS ? null : rects;
}

/** The avatar's drawn area on the page: its view's bounds moved to where its canvas lies. */
export function avatarOnPage(
  canvas: HTMLElement | null,
  avatar: AvatarController,
): ShapeRect | null {
  const bounds = avatar.screenBounds?.() ?? null;
  if (!bounds || !canvas) return null;
  const at = canvas.getBoundingClientRect();
  return { ...bounds, x: bounds.x + at.left, y: bounds.y + at.top };
}

interface InputShapeMark {
  __pebbletInputRegion?: ShapeRect[] | null;
}

const sameRegion = (a: ShapeRect[] | null, b: ShapeRect[] | null): boolean =>
  JSON.stringify(a) === JSON.stringify(b);

/**
 * Keeps the host's input region in step with the page: recomputed (at most once a frame) after
 * anything in the window changes, and sent only when it differs from the last one sent.
 */
export class InputShape {
  private last: ShapeRect[] | null | undefined;
  private queued = false;
  private failed = false;

  constructor(
    private readonly inputs: ShapeInputs,
    private readonly send: (rects: ShapeRect[] | null) => Promise<unknown> = setInputRegion,
    private readonly nextFrame: (run: () => void) => void = (run) => requestAnimationFrame(run),
  ) {}

  /** Watches the page for changes that move what is drawn; sends the first region. */
  start(): void {
    const { doc, root } = this.inputs;
    const update = (): void => this.schedule();
    new MutationObserver(update).observe(root, {
      subtree: true,
      childList: true,
      characterData: true,
      attributes: true,
      attributeFilter: ["class", "style", "hidden", "open"],
    });
    // Movements that change no attribute: scrolling the log, an animation or transition ending,
    // the window resized.
    root.querySelector(".chat-log")?.addEventListener("scroll", update, { passive: true });
    root.addEventListener("transitionend", update);
    root.addEventListener("animationend", update);
    doc.defaultView?.addEventListener("resize", update);
    this.schedule();
  }

  /** Recomputes the region on the next frame (once, however often it is asked). */
  schedule(): void {
    if (this.queued) return;
    this.queued = true;
    this.nextFrame(() => {
      this.queued = false;
      this.apply();
    });
  }

  /** Recomputes the region now and sends it when it changed. */
  apply(): void {
    const region = inputRegion(this.inputs);
    if (this.last !== undefined && sameRegion(region, this.last)) return;
    this.last = region;
    this.send(region).then(
      () => {
        // The region in force, for the window tests (which wait for it before pressing).
        (globalThis as InputShapeMark).__pebbletInputRegion = region;
      },
      (error: unknown) => {
        // The window then keeps taking presses where it did; nothing the user can act on.
        if (!this.failed)
          console.error("Pebblet: the window's input region was not set:", errorText(error));
        this.failed = true;
        this.last = undefined;
      },
    );
  }
}
