// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { wireLogWheel } from "./log";

/** A window with a log 100..300 pixels down, scrolled to 500, an entry in it and the avatar. */
function rig() {
  document.body.innerHTML = `<div id="app"><div id="log"><div class="msg">やあ</div></div>
    <canvas id="avatar"></canvas></div>`;
  const root = document.getElementById("app")!;
  const log = document.getElementById("log")!;
  log.getBoundingClientRect = () => new DOMRect(0, 100, 380, 200);
  Object.defineProperty(log, "clientHeight", { value: 200 });
  log.scrollTop = 500;
  wireLogWheel(root, log);
  return { log, avatar: document.getElementById("avatar")!, entry: log.querySelector(".msg")! };
}

describe("the wheel over the log", () => {
  it.each([
    ["pixels over an empty part of the log", "avatar", 150, WheelEvent.DOM_DELTA_PIXEL, -120, 380],
    ["lines over an empty part of the log", "avatar", 150, WheelEvent.DOM_DELTA_LINE, 3, 548],
    ["a page over an empty part of the log", "avatar", 150, WheelEvent.DOM_DELTA_PAGE, -1, 300],
    ["below the log (the composer's row)", "avatar", 320, WheelEvent.DOM_DELTA_PIXEL, -120, 500],
    ["over an entry: the engine scrolls it", "entry", 150, WheelEvent.DOM_DELTA_PIXEL, -120, 500],
  ] as const)("%s", (_, over, y, deltaMode, deltaY, scrollTop) => {
    const r = rig();
    const wheel = new WheelEvent("wheel", { bubbles: true, deltaMode, deltaY });
    // happy-dom's WheelEvent ignores the pointer position given to it.
    Object.defineProperties(wheel, { clientX: { value: 50 }, clientY: { value: y } });
    r[over].dispatchEvent(wheel);
    expect(r.log.scrollTop).toBe(scrollTop);
  });
});
