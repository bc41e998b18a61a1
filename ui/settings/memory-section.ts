// The settings card's memory section: the short profile the host keeps of the user (and rewrites
// from the talk in the background), shown for reading, editing and wiping, with the switch that
// stops the learning. The profile lives only in the host's store and, while shown, in the text
// area: nothing of it goes into the page's storage. What the user typed is never thrown away by
// a failing command or by a reload of the profile.
import {
  forgetMemory,
  getMemoryProfile,
  setMemoryEnabled,
  setMemoryProfile,
  type MemoryState,
} from "../commands";
import type { QuilloConfig } from "../config-record";
import { maybeById } from "../dom";
import { errorText, hasHost } from "../host";

/** The size bound used until the host has told its own. */
export const DEFAULT_MEMORY_LIMIT = 600;

/** How long "本当に忘れる" waits for its confirmation before turning back into "すべて忘れる". */
export const FORGET_CONFIRM_MS = 5000;

export const MEMORY_TEXT = {
  saved: "保存しました",
  forgotten: "忘れました",
  noHost: "デスクトップアプリでのみ使えます",
  updatedPrefix: "最終更新: ",
} as const;

/** The profile's length as the host measures it: Unicode scalars of the trimmed text. */
export function profileLength(text: string): number {
  return [...text.trim()].length;
}

/**
 * "最終更新: 2025/03/04 14:06" for an RFC 3339 time, in `timeZone` (the local one unless a test
 * names another); "" for null or a time that does not parse.
 */
export function formatUpdatedAt(iso: string | null, timeZone?: string): string {
  if (iso === null) return "";
  const time = new Date(iso);
  if (Number.isNaN(time.getTime())) return "";
  const parts = new Intl.DateTimeFormat("ja-JP", {
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
    ...(timeZone ? { timeZone } : {}),
  }).formatToParts(time);
  const part = (type: Intl.DateTimeFormatPartTypes): string =>
    parts.find((p) => p.type === type)?.value ?? "";
  return `${MEMORY_TEXT.updatedPrefix}${part("year")}/${part("month")}/${part("day")} ${part("hour")}:${part("minute")}`;
}

/** A failed memory command as the status line shows it. */
export const memoryErrorText = (reason: unknown): string => `エラー: ${errorText(reason)}`;

export interface MemoryElements {
  enabled: HTMLInputElement;
  profile: HTMLTextAreaElement;
  count: HTMLElement;
  dirty: HTMLElement;
  save: HTMLButtonElement;
  status: HTMLElement;
  updated: HTMLElement;
  forget: HTMLButtonElement;
  confirm: HTMLElement;
  confirmYes: HTMLButtonElement;
  confirmNo: HTMLButtonElement;
}

export interface MemorySectionDeps {
  /** The page's configuration copy, whose memory.enabled follows the host's answers. */
  config?: { get(): QuilloConfig | null } | null;
}

/** How an answer's profile meets the text area. */
type TextMode =
  /** The text area shows the host's profile. */
  | "replace"
  /** The user's unsaved text stays; otherwise the host's profile is shown. */
  | "keep-unsaved"
  /** The text area is left as it is. */
  | "keep";

export class MemorySection {
  private limit = DEFAULT_MEMORY_LIMIT;
  /** The profile as the host last gave it: the text area differs from it when unsaved. */
  private base = "";
  /** Numbers the commands in the order they were sent; an answer older than one shown is dropped. */
  private sent = 0;
  private shown = 0;
  private saving = false;
  private forgetting = false;
  private confirmTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly els: MemoryElements,
    private readonly deps: MemorySectionDeps = {},
  ) {}

  /** The section of the page in `doc`, or null when the page has none. */
  static find(doc: Document, deps: MemorySectionDeps = {}): MemorySection | null {
    const input = (id: string): HTMLInputElement | null => maybeById(doc, id, HTMLInputElement);
    const button = (id: string): HTMLButtonElement | null => maybeById(doc, id, HTMLButtonElement);
    const el = (id: string): HTMLElement | null => maybeById(doc, id, HTMLElement);
    const els = {
      enabled: input("memory-enabled"),
      profile: maybeById(doc, "memory-profile", HTMLTextAreaElement),
      count: el("memory-count"),
      dirty: el("memory-dirty"),
      save: button("memory-save"),
      status: el("memory-status"),
      updated: el("memory-updated"),
      forget: button("memory-forget"),
      confirm: el("memory-forget-confirm"),
      confirmYes: button("memory-forget-yes"),
      confirmNo: button("memory-forget-no"),
    };
    if (Object.values(els).some((e) => e === null)) return null;
    return new MemorySection(els as MemoryElements, deps);
  }

  /** True while the text area holds text the host has not stored. */
  get unsaved(): boolean {
    return this.els.profile.value !== this.base;
  }

  /** Fills the controls from the configuration copy and wires them. */
  wire(): void {
    const { els } = this;
    els.enabled.checked = this.deps.config?.get()?.memory?.enabled !== false;
    if (!hasHost()) {
      // Outside the window shell there is no store to read or write.
      for (const control of [els.enabled, els.profile, els.save, els.forget]) {
        control.disabled = true;
      }
      this.say(MEMORY_TEXT.noHost);
    }
    els.profile.addEventListener("input", () => {
      this.say("");
      this.refresh();
    });
    els.save.addEventListener("click", () => void this.save());
    els.enabled.addEventListener("change", () => void this.setEnabled(els.enabled.checked));
    els.forget.addEventListener("click", () => this.askForget());
    els.confirmYes.addEventListener("click", () => void this.forget());
    els.confirmNo.addEventListener("click", () => this.cancelForget());
    this.refresh();
  }

  /** Reads the profile from the host (each time the card opens: the host rewrites it). */
  async load(): Promise<void> {
    if (!hasHost()) return;
    // A message from an earlier visit to the card would be stale.
    this.say("");
    const ticket = ++this.sent;
    try {
      this.apply(ticket, await getMemoryProfile(), "keep-unsaved");
    } catch (reason) {
      this.say(memoryErrorText(reason), true);
    }
  }

  /** Stores the text area's text as the profile; refused here too when over the limit. */
  async save(): Promise<void> {
    if (this.saving || !hasHost()) return;
    const text = this.els.profile.value.trim();
    if (profileLength(text) > this.limit) {
      this.refresh();
      return;
    }
    this.saving = true;
    this.refresh();
    const ticket = ++this.sent;
    try {
      const state = await setMemoryProfile(text);
      // Text typed while the save was under way is newer than what was stored: it stays.
      const typedSince = this.els.profile.value.trim() !== text;
      this.apply(ticket, state, typedSince ? "keep" : "replace");
      this.say(MEMORY_TEXT.saved);
    } catch (reason) {
      this.say(memoryErrorText(reason), true);
    } finally {
      this.saving = false;
      this.refresh();
    }
  }

  /** Switches learning on or off; a refusal puts the switch back. */
  async setEnabled(on: boolean): Promise<void> {
    const box = this.els.enabled;
    box.disabled = true;
    const ticket = ++this.sent;
    try {
      this.apply(ticket, await setMemoryEnabled(on), "keep-unsaved");
    } catch (reason) {
      box.checked = !on;
      this.say(memoryErrorText(reason), true);
    } finally {
      box.disabled = false;
    }
  }

  /** First step of forgetting: the button turns into "本当に忘れる" and "やめる" for a while. */
  askForget(): void {
    if (this.forgetting || this.els.forget.disabled) return;
    this.els.forget.classList.add("hidden");
    this.els.confirm.classList.remove("hidden");
    // The safe choice takes the focus, so that a second Enter does not wipe the memory.
    this.els.confirmNo.focus();
    this.stopConfirmTimer();
    this.confirmTimer = setTimeout(() => this.cancelForget(), FORGET_CONFIRM_MS);
  }

  /** Turns the confirmation back into "すべて忘れる" (also when the card closes). */
  cancelForget(): void {
    this.stopConfirmTimer();
    if (this.els.confirm.classList.contains("hidden")) return;
    const hadFocus = this.els.confirm.contains(this.els.confirm.ownerDocument.activeElement);
    this.els.confirm.classList.add("hidden");
    this.els.forget.classList.remove("hidden");
    if (hadFocus) this.els.forget.focus();
  }

  /** Second step: wipes the memory; the text area is emptied only once the host has done it. */
  async forget(): Promise<void> {
    if (this.forgetting) return;
    this.stopConfirmTimer();
    this.forgetting = true;
    this.els.confirmYes.disabled = true;
    this.els.confirmNo.disabled = true;
    const ticket = ++this.sent;
    try {
      const state = await forgetMemory();
      this.apply(ticket, { ...state, profile: "" }, "replace");
      this.say(MEMORY_TEXT.forgotten);
    } catch (reason) {
      this.say(memoryErrorText(reason), true);
    } finally {
      this.forgetting = false;
      this.els.confirmYes.disabled = false;
      this.els.confirmNo.disabled = false;
      this.cancelForget();
      this.refresh();
    }
  }

  /** The card was closed. */
  closed(): void {
    this.cancelForget();
  }

  private stopConfirmTimer(): void {
    if (this.confirmTimer !== null) clearTimeout(this.confirmTimer);
    this.confirmTimer = null;
  }

  /** Shows answer `ticket` unless a later command's answer is already shown. */
  private apply(ticket: number, state: MemoryState, mode: TextMode): void {
    if (ticket < this.shown) return;
    this.shown = ticket;
    const keep = mode === "keep" || (mode === "keep-unsaved" && this.unsaved);
    this.base = state.profile;
    if (!keep) this.els.profile.value = state.profile;
    this.limit = state.limit;
    this.els.enabled.checked = state.enabled;
    this.els.updated.textContent = formatUpdatedAt(state.updated_at);
    // The host wrote memory.enabled into its configuration; the page's copy follows, so that its
    // next save of the whole copy keeps the value.
    const cfg = this.deps.config?.get();
    if (cfg) {
      const memory = (cfg.memory as Partial<QuilloConfig["memory"]> | undefined) ?? {};
      cfg.memory = { ...memory, enabled: state.enabled } as QuilloConfig["memory"];
    }
    this.refresh();
  }

  private say(text: string, error = false): void {
    this.els.status.textContent = text;
    this.els.status.classList.toggle("error", error);
  }

  /** The count, the over-limit marking, the unsaved marker and the save button. */
  private refresh(): void {
    const { els } = this;
    const length = profileLength(els.profile.value);
    const over = length > this.limit;
    els.count.textContent = `${length} / ${this.limit}`;
    els.count.classList.toggle("over", over);
    if (over) els.profile.setAttribute("aria-invalid", "true");
    else els.profile.removeAttribute("aria-invalid");
    els.dirty.classList.toggle("hidden", !this.unsaved);
    els.save.disabled = !hasHost() || this.saving || over;
  }
}
