// Window dragging: the frameless window is moved by pressing on the avatar, on an empty part of
// the window or on the drag strip along the top.
import { currentWindow } from "./host";

/** Presses inside these stay with the control under the pointer. */
const NO_DRAG =
  "button, input, textarea, select, label, a, dialog, .chat, .modal, .composer, .overlay";

function startDrag(event: Event): void {
  event.preventDefault();
  currentWindow.startDragging().catch(() => {
    // Outside the window shell, or the shell refused: the window just stays where it is.
  });
}

export function wireDragging(root: HTMLElement, strip: HTMLElement | null): void {
  root.addEventListener("pointerdown", (event) => {
    if (event.button !== 0) return;
    const target = event.target instanceof Element ? event.target : null;
    // The strip has its own handlers; starting twice would ask the shell twice.
    if (target?.closest(".window-drag-handle")) return;
    if (target?.closest(NO_DRAG)) return;
    startDrag(event);
  });
  if (!strip) return;
  const fromStrip = (event: Event): void => {
    if ("button" in event && typeof event.button === "number" && event.button !== 0) return;
    startDrag(event);
  };
  strip.addEventListener("pointerdown", fromStrip);
  // Pointer events cover these in current engines; they stay for engines that send only them.
  // A handled pointerdown prevents the mouse press that would follow it.
  strip.addEventListener("mousedown", fromStrip);
  strip.addEventListener("touchstart", fromStrip, { passive: false });
}
