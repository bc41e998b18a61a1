// The eye button: shows or hides the avatar layer. Hidden, the layer is invisible and lets the
// pointer through to the log; the avatar view then draws nothing (see avatar/pacing.ts).
import { KEYS, type LocalSettings } from "../local-settings";

export class ModelVisibility {
  private visible = true;

  constructor(
    private readonly root: HTMLElement,
    private readonly button: HTMLElement,
    private readonly settings: LocalSettings,
  ) {}

  set(visible: boolean): void {
    this.visible = visible;
    this.button.setAttribute("aria-pressed", visible ? "true" : "false");
    // The tooltip names what a click does; the pressed state (read out with the button's name
    // "モデルを表示") says what is in force.
    this.button.title = visible ? "モデルを隠す" : "モデルを表示";
    this.root.classList.toggle("hide-vrm", !visible);
    this.settings.writeFlag(KEYS.modelVisible, visible);
  }

  /** Restores the stored choice (shown when none is stored, or it is unreadable); clicks toggle. */
  restoreAndWire(): void {
    this.set(this.settings.readStrictFlag(KEYS.modelVisible) ?? true);
    this.button.addEventListener("click", () => this.set(!this.visible));
  }
}
