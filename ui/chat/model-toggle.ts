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
    this.button.title = visible ? "モデル表示: ON" : "モデル表示: OFF";
    this.root.classList.toggle("hide-vrm", !visible);
    this.settings.writeFlag(KEYS.modelVisible, visible);
  }

  /** Every start shows the model (the stored flag is written, never read); clicks toggle. */
  restoreAndWire(): void {
    this.set(true);
    this.button.addEventListener("click", () => this.set(!this.visible));
  }
}
