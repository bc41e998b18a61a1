// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { InputShape, MAX_RECTS, inputRegion, type ShapeRect } from "./input-shape";
import { loadPageMarkup } from "./test-support";

// happy-dom lays nothing out: each element's box is what the test gives it (none by default).
const boxes = new Map<Element, ShapeRect>();
const $ = (selector: string): HTMLElement => {
  const el = document.querySelector<HTMLElement>(selector);
  if (!el) throw new Error(`no ${selector}`);
  return el;
};
const place = (el: Element, x: number, y: number, width: number, height: number): void => {
  boxes.set(el, { x, y, width, height });
};
// What inputRegion adds around every drawn element.
const edged = (x: number, y: number, width: number, height: number): ShapeRect => ({
  x: x - 2,
  y: y - 2,
  width: width + 4,
  height: height + 4,
});

const AVATAR: ShapeRect = { x: 90, y: 40, width: 200, height: 380 };

beforeEach(() => {
  loadPageMarkup();
  vi.spyOn(window, "innerWidth", "get").mockReturnValue(380);
  vi.spyOn(window, "innerHeight", "get").mockReturnValue(520);
  vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
    const b = boxes.get(this) ?? { x: 0, y: 0, width: 0, height: 0 };
    return new DOMRect(b.x, b.y, b.width, b.height);
  });
  // The window as drawn at rest: the log, the composer, one status button, the drag strip.
  place($(".chat-log"), 6, 6, 368, 456);
  place($(".composer"), 6, 474, 368, 40);
  place($("#settings-btn"), 330, 430, 36, 36);
  place($(".window-drag-handle"), 0, 0, 380, 32);
});

afterEach(() => {
  boxes.clear();
  vi.restoreAllMocks();
});

const region = (avatar: ShapeRect | null = AVATAR): ShapeRect[] | null =>
  inputRegion({ doc: document, root: $("#app"), avatarBounds: () => avatar });

describe("inputRegion", () => {
  it("takes the avatar and the drawn controls, not the transparent rest nor the drag strip", () => {
    const rects = region();
    expect(rects).toContainEqual(AVATAR);
    expect(rects).toContainEqual(edged(6, 474, 368, 40));
    expect(rects).toContainEqual(edged(330, 430, 36, 36));
    // The composer's own buttons lie inside it and add nothing.
    expect(rects).toHaveLength(3);
  });

  it("keeps the drag strip while no model is drawn (hidden or not loaded)", () => {
    const strip = { x: 0, y: 0, width: 380, height: 34 };
    expect(region(null)).toContainEqual(strip);
    $("#app").classList.add("hide-vrm");
    const hidden = region();
    expect(hidden).toContainEqual(strip);
    expect(hidden).not.toContainEqual(AVATAR);
  });

  it("clips bubbles to the log's visible area and leaves out those scrolled away", () => {
    const log = $(".chat-log");
    const bubble = (y: number): HTMLElement => {
      const el = document.createElement("div");
      el.className = "msg assistant";
      log.append(el);
      place(el, 20, y, 200, 60);
      return el;
    };
    bubble(-100); // scrolled out above
    bubble(-20); // half out
    bubble(300);
    const rects = region(null);
    expect(rects).toContainEqual({ x: 18, y: 6, width: 204, height: 36 }); // 18..222 x -22..42, cut at the log's top
    expect(rects).toContainEqual(edged(20, 300, 200, 60));
    expect(rects?.some((r) => r.y < 0)).toBe(false);
  });

  it.each([
    ["an open card covers the window", () => $("#settings-overlay").classList.remove("hidden")],
    [
      "more rectangles than the host takes",
      () => {
        for (let i = 0; i <= MAX_RECTS; i++) {
          const el = document.createElement("button");
          $("#app").append(el);
          place(el, (i % 30) * 12, 2 + Math.floor(i / 30) * 12, 8, 8);
        }
      },
    ],
  ])("is the whole window when %s", (_what, arrange) => {
    arrange();
    expect(region()).toBeNull();
  });
});

describe("InputShape", () => {
  it("sends a region once per change, at most once a frame, and again after a failed send", async () => {
    const frames: (() => void)[] = [];
    const sent: (ShapeRect[] | null)[] = [];
    let fail = false;
    const shape = new InputShape(
      { doc: document, root: $("#app"), avatarBounds: () => AVATAR },
      (rects) => {
        sent.push(rects);
        return fail ? Promise.reject("the window is closed") : Promise.resolve(null);
      },
      (run) => frames.push(run),
    );
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const runFrames = async (): Promise<void> => {
      for (const run of frames.splice(0)) run();
      await Promise.resolve();
    };

    shape.schedule();
    shape.schedule();
    expect(frames).toHaveLength(1);
    await runFrames();
    expect(sent).toHaveLength(1);

    shape.schedule(); // nothing moved
    await runFrames();
    expect(sent).toHaveLength(1);

    place($("#settings-btn"), 300, 430, 36, 36);
    fail = true;
    shape.schedule();
    await runFrames();
    expect(sent).toHaveLength(2);
    expect(errors).toHaveBeenCalledTimes(1);

    // The failed region was not taken: the same region is sent again.
    fail = false;
    shape.schedule();
    await runFrames();
    expect(sent).toHaveLength(3);
    expect(sent[2]).toEqual(sent[1]);
  });
});
