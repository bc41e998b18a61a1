// The settings card's conversation model section: which OpenAI-compatible service the desktop's
// local proxy talks to (a preset or any address), its API key and model names, and a button that
// asks the host to try it. The address and model names live in the configuration copy and are
// saved whole like every other setting; the key goes straight to the host's keyring and is never
// shown again, put into the copy or kept in the page's storage.
import {
  checkModelService,
  getModelServiceStatus,
  setModelServiceKey,
  type ModelCheckKind,
  type ModelServiceStatus,
} from "../commands";
import {
  OPENAI_CHAT_MODEL,
  OPENAI_TRANSCRIPTION_MODEL,
  PRESET_URLS,
  isModelPreset,
  isRecord,
  type ModelPreset,
  type ModelService,
  type QuilloConfig,
} from "../config-record";
import { maybeById } from "../dom";
import { errorText, hasHost } from "../host";

/** The event (on `document`) that opens the settings card at a section, e.g. from a notice. */
export const OPEN_SETTINGS_EVENT = "pebblet:open-settings";
export const MODEL_SERVICE_SECTION = "model-service";

/** One sentence per outcome of "接続を確認". */
export const CHECK_TEXT: Readonly<Record<ModelCheckKind, string>> = {
  ok: "接続できました。",
  not_set: "アドレスとモデル名を入力してください。",
  unreachable: "サービスに接続できません。アドレスと、サーバーが起動しているかを確認してください。",
  key_refused: "APIキーが受け付けられませんでした。キーを確認してください。",
  model_unknown: "このモデル名はサービスにありません。モデル名を確認してください。",
  failed: "接続を確認できませんでした。しばらくしてからもう一度試してください。",
};

export const MODEL_TEXT = {
  urlBlank: "サービスのアドレスを入力してください。",
  urlInvalid: "http:// か https:// で始まるアドレスを入力してください。",
  chatBlank: "会話に使うモデル名を入力してください。",
  keyStored: "保存済み（変更するときだけ入力）",
  keyOpenAi: "sk-…",
  keyOptional: "必要なときだけ入力",
  keySaved: "APIキーを保存しました。",
  keyRemoved: "APIキーを削除しました。",
  keyFailed: "APIキーを保存できませんでした。キーリングが使えるか確認してください。",
  checking: "確認しています…",
  fixFirst: "入力欄の誤りを直してから確認してください。",
  noHost: "デスクトップアプリでのみ使えます",
  localChatPlaceholder: "例: qwen2.5:7b",
  localTranscriptionPlaceholder: "例: whisper-1",
} as const;

/** The message beside the address field for `text`, or null when it may be saved. */
export function baseUrlError(text: string): string | null {
  const trimmed = text.trim();
  if (trimmed === "") return MODEL_TEXT.urlBlank;
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return MODEL_TEXT.urlInvalid;
  }
  if ((url.protocol !== "http:" && url.protocol !== "https:") || url.hostname === "") {
    return MODEL_TEXT.urlInvalid;
  }
  return null;
}

const sameUrl = (a: string, b: string): boolean =>
  a.trim().replace(/\/+$/, "") === b.trim().replace(/\/+$/, "");

/**
 * The record after the user picks `preset`. OpenAI brings its address and suggested models; a
 * local server brings its usual address and keeps model names the user typed (the OpenAI
 * suggestions are not the user's and would only fail there); "custom" keeps everything.
 */
export function withPreset(current: ModelService, preset: ModelPreset): ModelService {
  if (preset === "custom") return { ...current, preset };
  if (preset === "openai") {
    return {
      ...current,
      preset,
      base_url: PRESET_URLS.openai,
      chat_model: OPENAI_CHAT_MODEL,
      transcription_model: OPENAI_TRANSCRIPTION_MODEL,
    };
  }
  const typed = (name: string, suggestion: string): string => (name === suggestion ? "" : name);
  return {
    ...current,
    preset,
    base_url: PRESET_URLS[preset],
    chat_model: typed(current.chat_model, OPENAI_CHAT_MODEL),
    transcription_model: typed(current.transcription_model, OPENAI_TRANSCRIPTION_MODEL),
  };
}

/** The preset after the address was edited by hand: a preset's own address keeps it. */
export function presetAfterUrlEdit(preset: ModelPreset, url: string): ModelPreset {
  return preset !== "custom" && sameUrl(url, PRESET_URLS[preset]) ? preset : "custom";
}

export interface ModelServiceElements {
  section: HTMLElement;
  envNote: HTMLElement;
  appliesNote: HTMLElement;
  preset: HTMLSelectElement;
  url: HTMLInputElement;
  urlError: HTMLElement;
  key: HTMLInputElement;
  keyDelete: HTMLButtonElement;
  keyMessage: HTMLElement;
  chat: HTMLInputElement;
  chatError: HTMLElement;
  transcription: HTMLInputElement;
  check: HTMLButtonElement;
  status: HTMLElement;
}

export interface ModelServiceDeps {
  /** The page's configuration copy, saved whole after each change. */
  config: { get(): QuilloConfig | null; save(): Promise<void> };
  /** Shows the settings card (it calls `refresh` as it opens). */
  open(): void;
}

/** Until the host has answered: nothing stored, nothing in the environment, settings in use. */
const UNKNOWN_STATUS: ModelServiceStatus = { has_key: false, env_override: false, applies: true };

export class ModelServiceSection {
  private status: ModelServiceStatus = UNKNOWN_STATUS;
  /** The configuration and key saves under way, in order; a check waits for them. */
  private pending: Promise<unknown> = Promise.resolve();
  private checking = false;
  /** The latest status request. */
  private loading: Promise<void> = Promise.resolve();
  private keyBusy = false;
  /** Numbers the status requests; an answer older than the one shown is dropped. */
  private sent = 0;
  private shown = 0;

  constructor(
    private readonly els: ModelServiceElements,
    private readonly deps: ModelServiceDeps,
  ) {}

  /** The section of the page in `doc`, or null when the page has none. */
  static find(doc: Document, deps: ModelServiceDeps): ModelServiceSection | null {
    const input = (id: string): HTMLInputElement | null => maybeById(doc, id, HTMLInputElement);
    const el = (id: string): HTMLElement | null => maybeById(doc, id, HTMLElement);
    const els = {
      section: el("model-service-section"),
      envNote: el("model-env-note"),
      appliesNote: el("model-applies-note"),
      preset: maybeById(doc, "model-preset", HTMLSelectElement),
      url: input("model-base-url"),
      urlError: el("model-base-url-error"),
      key: input("model-api-key"),
      keyDelete: maybeById(doc, "model-key-delete", HTMLButtonElement),
      keyMessage: el("model-key-message"),
      chat: input("model-chat"),
      chatError: el("model-chat-error"),
      transcription: input("model-transcription"),
      check: maybeById(doc, "model-check", HTMLButtonElement),
      status: el("model-check-status"),
    };
    if (Object.values(els).some((e) => e === null)) return null;
    return new ModelServiceSection(els as ModelServiceElements, deps);
  }

  private get record(): ModelService | null {
    return this.deps.config.get()?.model_service ?? null;
  }

  /** Fills the fields from the configuration copy and wires them and the opening event. */
  wire(doc: Document): void {
    const { els } = this;
    const record = this.record;
    if (record) this.show(record);
    this.validate();
    els.preset.addEventListener("change", () => this.choosePreset(els.preset.value));
    // "change" comes on Enter and when the field is left: each edit saves once.
    els.url.addEventListener("change", () => this.editUrl());
    els.chat.addEventListener("change", () => this.editModels());
    els.transcription.addEventListener("change", () => this.editModels());
    els.key.addEventListener("change", () => void this.storeKey(els.key.value.trim()));
    els.key.addEventListener("input", () => this.sayKey(""));
    els.keyDelete.addEventListener("click", () => void this.storeKey(""));
    els.check.addEventListener("click", () => void this.check());
    doc.addEventListener(OPEN_SETTINGS_EVENT, (event) => {
      const detail: unknown = (event as CustomEvent<unknown>).detail;
      if (isRecord(detail) && detail["section"] === MODEL_SERVICE_SECTION) {
        void this.reveal();
      }
    });
    this.applyStatus();
  }

  /** Asks the host whether a key is stored and which settings are in force. */
  refresh(): Promise<void> {
    this.loading = this.load();
    return this.loading;
  }

  private async load(): Promise<void> {
    if (!hasHost()) return;
    const ticket = ++this.sent;
    try {
      this.takeStatus(ticket, await getModelServiceStatus());
    } catch (reason) {
      // The fields stay usable; the next opening asks again.
      console.warn("Pebblet: model service status unavailable:", errorText(reason));
    }
  }

  /**
   * Opens the card at this section with the focus on its first field (known to be usable once the
   * host has said whether the environment's settings are in force).
   */
  async reveal(): Promise<void> {
    this.deps.open();
    this.els.section.scrollIntoView?.({ block: "start" });
    await this.loading;
    // With the environment in force every field is locked: the note saying so takes the focus
    // (it can be focused, not tabbed to), and the next Tab reaches "接続を確認".
    if (this.els.preset.disabled) this.els.envNote.focus();
    else this.els.preset.focus();
  }

  /** Runs "接続を確認" on what is saved, once the saves under way have ended. */
  async check(): Promise<void> {
    if (this.checking || !hasHost()) return;
    if (this.validate()) {
      this.say(MODEL_TEXT.fixFirst, "error");
      return;
    }
    this.checking = true;
    this.els.check.disabled = true;
    this.say(MODEL_TEXT.checking, "");
    try {
      await this.pending;
      const result = await checkModelService();
      this.say(CHECK_TEXT[result.kind], result.kind === "ok" ? "ok" : "error");
    } catch (reason) {
      console.warn("Pebblet: model service check failed:", errorText(reason));
      this.say(CHECK_TEXT.failed, "error");
    } finally {
      this.checking = false;
      this.els.check.disabled = false;
    }
  }

  private choosePreset(value: string): void {
    const record = this.record;
    if (!record || !isModelPreset(value)) return;
    // A preset brings its own address; "custom" keeps the field as it is, even an address typed
    // but refused (the saved one stays until it is corrected).
    this.save(withPreset(record, value), value !== "custom");
    if (value === "custom") this.els.url.focus();
  }

  private editUrl(): void {
    const record = this.record;
    const url = this.els.url.value.trim();
    this.els.url.value = url;
    if (this.validate() || !record) return;
    const preset = presetAfterUrlEdit(record.preset, url);
    this.save({ ...record, preset, base_url: url }, true);
  }

  private editModels(): void {
    const record = this.record;
    const chat = this.els.chat.value.trim();
    const transcription = this.els.transcription.value.trim();
    this.validate();
    if (!record) return;
    this.save({ ...record, chat_model: chat, transcription_model: transcription }, false);
  }

  /**
   * Puts `next` into the copy, shows it and saves the whole copy. Unless `showUrl`, the address
   * field keeps what it holds (an address typed but refused is not thrown away).
   */
  private save(next: ModelService, showUrl: boolean): void {
    const cfg = this.deps.config.get();
    if (!cfg) return;
    cfg.model_service = next;
    this.show(next, !showUrl);
    this.validate();
    // The last check's answer was about the settings before this change.
    this.say("", "");
    void this.after(() => this.deps.config.save());
  }

  /** Stores `key` in the keyring ("" removes it); the field is emptied once it is stored. */
  private async storeKey(key: string): Promise<void> {
    if (this.keyBusy || !hasHost() || (key === "" && !this.status.has_key)) return;
    this.keyBusy = true;
    this.applyStatus();
    const ticket = ++this.sent;
    const stored = this.after(() => setModelServiceKey(key));
    try {
      this.takeStatus(ticket, await stored);
      this.els.key.value = "";
      this.sayKey(key === "" ? MODEL_TEXT.keyRemoved : MODEL_TEXT.keySaved);
      this.say("", "");
    } catch (reason) {
      // The typed key stays in the field, so that it can be sent again.
      console.warn("Pebblet: the API key was not stored:", errorText(reason));
      this.sayKey(MODEL_TEXT.keyFailed, true);
    } finally {
      this.keyBusy = false;
      this.applyStatus();
    }
  }

  /** Runs `step` after the saves already under way; a check waits for all of them. */
  private after<T>(step: () => Promise<T>): Promise<T> {
    const run = this.pending.then(step);
    this.pending = run.catch(() => undefined);
    return run;
  }

  private takeStatus(ticket: number, status: ModelServiceStatus): void {
    if (ticket < this.shown) return;
    this.shown = ticket;
    this.status = status;
    this.applyStatus();
  }

  /** The fields from `record`; with `keepUrl` the address field keeps what was typed. */
  private show(record: ModelService, keepUrl = false): void {
    const { els } = this;
    els.preset.value = record.preset;
    if (!keepUrl) els.url.value = record.base_url;
    els.chat.value = record.chat_model;
    els.transcription.value = record.transcription_model;
    const openai = record.preset === "openai";
    els.chat.placeholder = openai ? `例: ${OPENAI_CHAT_MODEL}` : MODEL_TEXT.localChatPlaceholder;
    els.transcription.placeholder = openai
      ? `例: ${OPENAI_TRANSCRIPTION_MODEL}`
      : MODEL_TEXT.localTranscriptionPlaceholder;
    this.applyStatus();
  }

  /** Shows the messages beside the fields; true when the address may not be saved. */
  private validate(): boolean {
    const urlError = baseUrlError(this.els.url.value);
    mark(this.els.url, this.els.urlError, urlError);
    mark(
      this.els.chat,
      this.els.chatError,
      this.els.chat.value.trim() === "" ? MODEL_TEXT.chatBlank : null,
    );
    return urlError !== null;
  }

  /** Notes, the key field and which controls may be used, from the host's status. */
  private applyStatus(): void {
    const { els, status } = this;
    const host = hasHost();
    els.envNote.classList.toggle("hidden", !status.env_override);
    els.appliesNote.classList.toggle("hidden", status.env_override || status.applies);
    const locked = status.env_override;
    for (const control of [els.preset, els.url, els.chat, els.transcription]) {
      control.disabled = locked;
    }
    els.key.disabled = locked || !host || this.keyBusy;
    els.keyDelete.disabled = locked || this.keyBusy;
    els.keyDelete.classList.toggle("hidden", !status.has_key);
    els.key.placeholder = !host
      ? MODEL_TEXT.noHost
      : status.has_key
        ? MODEL_TEXT.keyStored
        : this.record?.preset === "openai"
          ? MODEL_TEXT.keyOpenAi
          : MODEL_TEXT.keyOptional;
    els.check.disabled = !host || this.checking;
  }

  private say(text: string, tone: "ok" | "error" | ""): void {
    this.els.status.textContent = text;
    this.els.status.classList.toggle("ok", tone === "ok");
    this.els.status.classList.toggle("error", tone === "error");
  }

  private sayKey(text: string, error = false): void {
    this.els.keyMessage.textContent = text;
    this.els.keyMessage.classList.toggle("error", error);
  }
}

/** Shows `message` beside `field` (none when null) and marks the field for assistive tools. */
function mark(field: HTMLInputElement, beside: HTMLElement, message: string | null): void {
  beside.textContent = message ?? "";
  if (message) field.setAttribute("aria-invalid", "true");
  else field.removeAttribute("aria-invalid");
}
