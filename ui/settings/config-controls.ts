// The settings card's controls that edit the configuration copy: personality, status, voice and
// gaze following. Each change saves the whole copy at once (the host reads these on its next
// turn); controls are filled once at start and never refreshed from elsewhere.
import type { QuilloConfig } from "../config-record";

export const CUSTOM_TEXT_MAX = 300;

/** A VOICEVOX speaker style id with the name shown and a sample reading shown as a hint. */
export interface Voice {
  id: string;
  label: string;
  sample: string;
}

/** In display order, not sorted by id. */
export const VOICES: readonly Voice[] = [
  { id: "3", label: "ずんだもん", sample: "ずんだもんです" },
  { id: "2", label: "四国めたん", sample: "しこくめたんです" },
  { id: "8", label: "春日部つむぎ", sample: "かすかべつむぎです" },
  { id: "10", label: "雨晴はう", sample: "あめはれはうです" },
  { id: "9", label: "波音リツ", sample: "なみねりつです" },
  { id: "11", label: "玄野武宏", sample: "くろのたけひろです" },
  { id: "12", label: "白上虎太郎", sample: "しらかみこたろうです" },
  { id: "13", label: "青山龍星", sample: "あおやまりゅうせいです" },
  { id: "14", label: "冥鳴ひまり", sample: "めいめいひまりです" },
  { id: "16", label: "九州そら", sample: "きゅうしゅうそらです" },
  { id: "20", label: "もち子さん", sample: "もちのきょうこです" },
  { id: "21", label: "剣崎雌雄", sample: "けんざきめすおです" },
  { id: "23", label: "WhiteCUL", sample: "ほわいとかるです" },
  { id: "27", label: "後鬼", sample: "ごきです" },
  { id: "29", label: "No.7", sample: "ナンバーセブンです" },
  { id: "42", label: "ちび式じい", sample: "ちびしきじいです" },
  { id: "43", label: "櫻歌ミコ", sample: "おうかみこです" },
  { id: "46", label: "小夜/SAYO", sample: "さよです" },
  { id: "47", label: "ナースロボ＿タイプＴ", sample: "なーすろぼ たいぷてぃーです" },
  { id: "51", label: "聖騎士 紅桜", sample: "ほーりーないと べにざくらです" },
  { id: "52", label: "雀松朱司", sample: "わかまつあかしです" },
  { id: "53", label: "麒ヶ島宗麟", sample: "きがしまそうりんです" },
  { id: "54", label: "春歌ナナ", sample: "はるかななです" },
  { id: "55", label: "猫使アル", sample: "ねこつかあるです" },
  { id: "58", label: "猫使ビィ", sample: "ねこつかびぃです" },
];

/** The hint under the voice list for `id`; empty for an id not in the table. */
export function voiceSample(id: string): string {
  const voice = VOICES.find((v) => v.id === id);
  return voice ? `例: ${voice.sample}` : "";
}

/**
 * The custom personality as stored: control characters (line breaks included) removed, trimmed,
 * and cut to 300 UTF-16 units, the way the text area's own length limit counts.
 */
export function cleanCustomText(text: string): string {
  return (
    text
      // eslint-disable-next-line no-control-regex -- control characters are exactly what goes
      .replace(/[\u0000-\u001f\u007f]/g, "")
      .trim()
      .slice(0, CUSTOM_TEXT_MAX)
  );
}

export interface ConfigControlsDeps {
  doc: Document;
  config: { get(): QuilloConfig | null; save(): Promise<void> };
}

export class ConfigControls {
  constructor(private readonly deps: ConfigControlsDeps) {}

  private el<T extends HTMLElement>(id: string, type: abstract new () => T): T | null {
    const el = this.deps.doc.getElementById(id);
    const view = this.deps.doc.defaultView as unknown as Record<string, unknown> | null;
    const ctor = (view?.[type.name] ?? type) as typeof type;
    return el instanceof ctor ? el : null;
  }

  /** Edits the copy (when loaded) and saves it whole. */
  private change(edit: (cfg: QuilloConfig) => void): void {
    const cfg = this.deps.config.get();
    if (!cfg) return;
    edit(cfg);
    void this.deps.config.save();
  }

  /** Boot step 13: the voice list, then personality and status. */
  setUpVoicePersonaStatus(): void {
    this.setUpVoices();
    this.setUpPersonality();
    this.setUpStatus();
  }

  private setUpVoices(): void {
    const select = this.el("voice-select", HTMLSelectElement);
    if (!select) return;
    const sample = this.el("voice-sample", HTMLElement);
    select.replaceChildren(
      ...VOICES.map((v) => {
        const option = this.deps.doc.createElement("option");
        option.value = v.id;
        option.textContent = `${v.label} (${v.id})`;
        return option;
      }),
    );
    const configured = this.deps.config.get()?.tts.voice ?? "3";
    select.value = configured;
    // An id outside the table selects nothing rather than the first voice.
    if (select.value !== configured) select.selectedIndex = -1;
    if (sample) sample.textContent = voiceSample(configured);
    select.addEventListener("change", () => {
      if (sample) sample.textContent = voiceSample(select.value);
      this.change((cfg) => (cfg.tts.voice = select.value));
    });
  }

  private setUpPersonality(): void {
    const select = this.el("personality-select", HTMLSelectElement);
    const wrap = this.el("personality-custom-wrap", HTMLElement);
    const text = this.el("personality-custom", HTMLTextAreaElement);
    const persona = this.deps.config.get()?.persona;
    const showCustom = (preset: string): void => {
      wrap?.classList.toggle("hidden", preset !== "custom");
    };
    const preset = persona?.preset ?? "zundamon";
    if (select) select.value = preset;
    showCustom(preset);
    if (text) text.value = persona?.custom_text ?? "";

    select?.addEventListener("change", () => {
      showCustom(select.value);
      this.change((cfg) => (cfg.persona.preset = select.value));
    });
    text?.addEventListener("input", () => {
      const cleaned = cleanCustomText(text.value);
      if (cleaned !== text.value) text.value = cleaned;
      this.change((cfg) => (cfg.persona.custom_text = cleaned));
    });
  }

  private setUpStatus(): void {
    const select = this.el("status-select", HTMLSelectElement);
    if (!select) return;
    select.value = this.deps.config.get()?.status ?? "working";
    select.addEventListener("change", () => this.change((cfg) => (cfg.status = select.value)));
  }

  /** Boot step 15 (first half): the gaze checkbox; the avatar reads the copy every frame. */
  setUpGaze(): void {
    const box = this.el("gaze-follow", HTMLInputElement);
    if (!box) return;
    box.checked = this.deps.config.get()?.gaze_follow_cursor === true;
    box.addEventListener("change", () =>
      this.change((cfg) => (cfg.gaze_follow_cursor = box.checked)),
    );
  }
}
