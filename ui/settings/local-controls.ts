// Page-only settings restored at start: each is read from local storage, written back in its
// normalised form, applied, and wired to its control when the page has that control.
import type { AvatarController } from "../avatar/controller";
import { currentWindow, hasHost } from "../host";
import { KEYS, NUMBERS, clamp, type LocalSettings, type NumberSetting } from "../local-settings";

interface Toggle {
  el: HTMLElement | null;
  onText: string;
  offText: string;
}

function showToggle({ el, onText, offText }: Toggle, on: boolean): void {
  if (!el) return;
  el.textContent = on ? onText : offText;
  el.setAttribute("aria-pressed", on ? "true" : "false");
}

export class LocalControls {
  private alwaysOnTop = false;
  private inputOnly = false;
  private flipped: boolean;

  constructor(
    private readonly doc: Document,
    private readonly root: HTMLElement,
    private readonly settings: LocalSettings,
    private readonly avatar: () => AvatarController,
    /** The facing read when the page script loaded. */
    initialFlip: boolean,
    /** The arm values the avatar reads each frame; the sliders change them in place. */
    private readonly arms: ArmValues = { relax: 1, forward: 0.18, outward: 0.22 },
  ) {
    this.flipped = initialFlip;
  }

  /** The model facing now (the button's state). */
  get modelFlip(): boolean {
    return this.flipped;
  }

  private el(id: string): HTMLElement | null {
    return this.doc.getElementById(id);
  }

  setAlwaysOnTop(on: boolean): void {
    this.alwaysOnTop = on;
    showToggle(
      { el: this.el("always-on-top-btn"), onText: "常に前面: ON", offText: "常に前面: OFF" },
      on,
    );
    if (hasHost()) currentWindow.setAlwaysOnTop(on).catch(() => undefined);
    this.settings.writeFlag(KEYS.alwaysOnTop, on);
  }

  setOpacity(value: number): void {
    const v = clamp(value, NUMBERS.opacity.min, NUMBERS.opacity.max);
    this.root.style.setProperty("--window-opacity", String(v));
    const slider = this.el("opacity-slider");
    if (slider instanceof HTMLInputElement) slider.value = String(Math.round(v * 100));
    this.settings.writeNumber(KEYS.opacity, v);
  }

  setInputOnly(on: boolean): void {
    this.inputOnly = on;
    showToggle(
      {
        el: this.el("input-only-toggle-btn"),
        onText: "会話ログを隠す: ON",
        offText: "会話ログを隠す: OFF",
      },
      on,
    );
    this.root.classList.toggle("input-only", on);
    this.settings.writeFlag(KEYS.inputOnly, on);
  }

  setModelFlip(on: boolean): void {
    this.flipped = on;
    showToggle(
      {
        el: this.el("model-flip-toggle"),
        onText: "モデル向き反転: ON",
        offText: "モデル向き反転: OFF",
      },
      on,
    );
    this.settings.writeFlag(KEYS.modelFlip, on);
    this.avatar().setModelFlip(on);
  }

  /** Boot step 5. */
  restoreAlwaysOnTop(): void {
    this.setAlwaysOnTop(this.settings.readStrictFlag(KEYS.alwaysOnTop) === true);
    this.el("always-on-top-btn")?.addEventListener("click", () =>
      this.setAlwaysOnTop(!this.alwaysOnTop),
    );
  }

  /** Boot step 7. */
  restoreOpacity(): void {
    this.setOpacity(this.settings.readNumber(NUMBERS.opacity));
    const slider = this.el("opacity-slider");
    if (slider instanceof HTMLInputElement) {
      slider.addEventListener("input", () => this.setOpacity(Number(slider.value) / 100));
    }
  }

  /** Boot step 8. */
  restoreInputOnly(): void {
    this.setInputOnly(this.settings.readFlag(KEYS.inputOnly));
    this.el("input-only-toggle-btn")?.addEventListener("click", () =>
      this.setInputOnly(!this.inputOnly),
    );
  }

  /** Boot step 10. */
  restoreModelFlip(): void {
    this.setModelFlip(this.flipped);
    this.el("model-flip-toggle")?.addEventListener("click", () => this.setModelFlip(!this.flipped));
  }

  /** Every load of the built-in model: facing on and arm relax 1, with button, slider and store. */
  applyBuiltInModelDefaults(): void {
    this.setModelFlip(true);
    this.arms.relax = 1;
    const slider = this.el("model-arm-relax");
    if (slider instanceof HTMLInputElement) slider.value = "100";
    this.settings.writeNumber(NUMBERS.armRelax.key, 1);
  }

  /** Boot step 11: the arm sliders show their values (read when the script loaded) and store moves. */
  wireArmSliders(values: ArmValues = this.arms): void {
    const sliders: [string, NumberSetting, keyof ArmValues][] = [
      ["model-arm-relax", NUMBERS.armRelax, "relax"],
      ["model-arm-forward", NUMBERS.armAutoForward, "forward"],
      ["model-arm-outward", NUMBERS.armAutoOutward, "outward"],
    ];
    for (const [id, setting, field] of sliders) {
      const slider = this.el(id);
      if (!(slider instanceof HTMLInputElement)) continue;
      slider.value = String(Math.round(values[field] * 100));
      slider.addEventListener("input", () => {
        const v = clamp(Number(slider.value) / 100, setting.min, setting.max);
        slider.value = String(Math.round(v * 100));
        this.settings.writeNumber(setting.key, v);
        values[field] = v;
        this.avatar().refreshRelaxPose();
      });
    }
  }
}

export interface ArmValues {
  relax: number;
  forward: number;
  outward: number;
}

/** The model settings read once, when the page script loads. */
export function readModelSettings(settings: LocalSettings): { flip: boolean; arms: ArmValues } {
  return {
    flip: settings.readFlag(KEYS.modelFlip),
    arms: {
      relax: settings.readNumber(NUMBERS.armRelax),
      forward: settings.readNumber(NUMBERS.armAutoForward),
      outward: settings.readNumber(NUMBERS.armAutoOutward),
    },
  };
}
