// The chat log: speech bubbles as plain text, notices of failures (set apart from the
// companion's bubbles), the single typing indicator and the empty-log placeholder.
import { openSettings, type Notice } from "./errors";

export type Role = "user" | "assistant";

export const TYPING_TEXT = "考え中…";

/** Between the conversation of earlier starts and this one (the model is given only the latter). */
export const HISTORY_DIVIDER_TEXT = "ここから新しい会話";

/** A stored message shown again at start. */
export interface HistoryEntry {
  role: Role;
  text: string;
  /** From an earlier start of the app: shown dimmed, above the divider. */
  earlier: boolean;
}

export class ChatLog {
  private typing: HTMLElement | null = null;

  constructor(private readonly log: HTMLElement) {}

  /** Adds a bubble at the end. Text is set as text, so markup in a reply is never interpreted. */
  append(role: Role, text: string): HTMLElement {
    const bubble = this.bubble(role, text);
    this.log.append(bubble);
    this.removePlaceholder();
    this.scrollToEnd();
    return bubble;
  }

  /**
   * Adds a notice at the end: a failure told by the app, not by the companion. It is announced
   * to assistive technology at once and may carry one button (the settings to fix it).
   */
  notice(notice: Notice): HTMLElement {
    const el = this.noticeElement(notice);
    el.setAttribute("role", "alert");
    this.log.append(el);
    this.removePlaceholder();
    this.scrollToEnd();
    return el;
  }

  private noticeElement(notice: Notice): HTMLElement {
    const doc = this.log.ownerDocument;
    const el = doc.createElement("div");
    el.className = "msg notice";
    el.dataset["code"] = notice.code;
    const text = doc.createElement("span");
    text.className = "notice-text";
    text.textContent = notice.text;
    el.append(text);
    if (notice.action) {
      const { label, section } = notice.action;
      const button = doc.createElement("button");
      button.type = "button";
      button.className = "notice-action";
      button.textContent = label;
      button.addEventListener("click", () => openSettings(doc, section));
      el.append(button);
    }
    return el;
  }

  /**
   * Puts the stored conversation above whatever the log already shows (a message sent while it
   * was being read stays below it): earlier starts' messages dimmed, then a divider when this
   * start's conversation follows. Shows the newest end.
   */
  showHistory(entries: readonly HistoryEntry[]): void {
    if (entries.length === 0) return;
    const doc = this.log.ownerDocument;
    const shown: HTMLElement[] = entries.map((entry) => {
      const bubble = this.bubble(entry.role, entry.text);
      bubble.classList.add("history");
      if (entry.earlier) bubble.classList.add("earlier");
      return bubble;
    });
    const lastEarlier = entries.map((e) => e.earlier).lastIndexOf(true);
    if (lastEarlier >= 0) {
      const divider = doc.createElement("div");
      divider.className = "history-divider";
      divider.setAttribute("role", "separator");
      divider.textContent = HISTORY_DIVIDER_TEXT;
      shown.splice(lastEarlier + 1, 0, divider);
    }
    this.log.prepend(...shown);
    this.removePlaceholder();
    this.scrollToEnd();
  }

  /** Replaces a bubble's text (a reply that grows as it arrives) and keeps the end in view. */
  update(bubble: HTMLElement, text: string): void {
    bubble.textContent = text;
    if (bubble.isConnected) this.scrollToEnd();
  }

  showTyping(): void {
    if (this.typing?.isConnected) return;
    this.typing = this.bubble("assistant", TYPING_TEXT);
    this.typing.classList.add("typing");
    this.log.append(this.typing);
    this.removePlaceholder();
    this.scrollToEnd();
  }

  removeTyping(): void {
    this.typing?.remove();
    this.typing = null;
  }

  /**
   * Shows the placeholder on an empty log (its text depends on whether credentials are known to
   * be missing) and removes it once the log holds a bubble.
   */
  refreshPlaceholder(credentials: boolean | undefined): void {
    if (this.log.querySelector(".msg")) {
      this.removePlaceholder();
      return;
    }
    let placeholder = this.log.querySelector<HTMLElement>(".log-empty");
    if (!placeholder) {
      placeholder = this.log.ownerDocument.createElement("div");
      placeholder.className = "log-empty";
      this.log.append(placeholder);
    }
    placeholder.textContent =
      credentials === false ? "アカウント画面からログインしてください。" : "話しかけてね…";
  }

  private removePlaceholder(): void {
    for (const el of this.log.querySelectorAll(".log-empty")) el.remove();
  }

  private bubble(role: Role, text: string): HTMLElement {
    const el = this.log.ownerDocument.createElement("div");
    el.className = `msg ${role}`;
    el.textContent = text;
    return el;
  }

  private scrollToEnd(): void {
    this.log.scrollTop = this.log.scrollHeight;
  }
}

export const SEND_LABEL = "送信";
export const STOP_LABEL = "停止";

/**
 * The send and microphone buttons. Without an account both are off (`set`). While a turn runs
 * the microphone is off; the send button stays usable so that a click does what Enter does,
 * and while the companion answers with nothing typed it is the stop button (`showStop`). The
 * text input is never disabled.
 */
export class SendControls {
  private allowed = true;
  private turns = 0;
  private stop = false;

  constructor(
    private readonly send: HTMLButtonElement,
    private readonly mic: HTMLButtonElement,
    private readonly input: HTMLInputElement,
  ) {}

  /** Whether an account lets the user send. */
  set(enabled: boolean): void {
    this.allowed = enabled;
    this.render();
  }

  /** Marks a turn as running until the returned function is called (once). */
  turnStarted(): () => void {
    this.turns++;
    this.render();
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      this.turns--;
      this.render();
    };
  }

  showStop(stop: boolean): void {
    this.stop = stop;
    this.render();
  }

  private render(): void {
    this.input.disabled = false;
    // Stopping needs no account: whatever is speaking may always be silenced.
    this.send.disabled = !this.allowed && !this.stop;
    this.send.textContent = this.stop ? STOP_LABEL : SEND_LABEL;
    this.send.classList.toggle("stop", this.stop);
    this.mic.disabled = !this.allowed || this.turns > 0;
  }
}

/** Pixels one wheel "line" scrolls, for wheels that count in lines. */
const WHEEL_LINE_PX = 16;

/**
 * The log lets the pointer through to the avatar beneath it (so that a press there drags the
 * window); a wheel turned over an empty part of it would then scroll nothing. Such a wheel
 * scrolls the log. Over an entry the engine scrolls the log itself.
 */
export function wireLogWheel(root: HTMLElement, log: HTMLElement): void {
  root.addEventListener(
    "wheel",
    (event) => {
      if (event.target instanceof Node && log.contains(event.target)) return;
      if (log.closest(".hidden") || getComputedStyle(log).display === "none") return;
      const r = log.getBoundingClientRect();
      const inside =
        event.clientX >= r.left &&
        event.clientX < r.right &&
        event.clientY >= r.top &&
        event.clientY < r.bottom;
      if (!inside) return;
      const lines = event.deltaMode === WheelEvent.DOM_DELTA_LINE;
      const pages = event.deltaMode === WheelEvent.DOM_DELTA_PAGE;
      const scale = lines ? WHEEL_LINE_PX : pages ? log.clientHeight : 1;
      log.scrollTop += event.deltaY * scale;
    },
    { passive: true },
  );
}
