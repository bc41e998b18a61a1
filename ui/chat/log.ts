// The chat log: speech bubbles as plain text, notices of failures (set apart from the
// companion's bubbles), the single typing indicator and the empty-log placeholder.
import { openSettings, type Notice } from "./errors";

export type Role = "user" | "assistant";

export const TYPING_TEXT = "入力中...";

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
    // The user going on puts an earlier failure behind them.
    if (role === "user") this.clearFloatingNotice();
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
    // The log lies under the avatar; the latest notice is also shown above it until the next
    // turn, so that it is read whatever the avatar covers. That copy is for the eyes only.
    const layer = this.log.ownerDocument.getElementById("notice-layer");
    if (layer) {
      const shown = this.noticeElement(notice);
      for (const button of shown.querySelectorAll("button")) button.tabIndex = -1;
      layer.replaceChildren(shown);
    }
    return el;
  }

  /** Takes away the latest notice shown above the avatar (its log entry stays). */
  clearFloatingNotice(): void {
    this.log.ownerDocument.getElementById("notice-layer")?.replaceChildren();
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
      credentials === false ? "アカウントからログインしてね。" : "話しかけてね…";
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

/** The send and microphone buttons, switched together; the text input is never disabled. */
export class SendControls {
  constructor(
    private readonly send: HTMLButtonElement,
    private readonly mic: HTMLButtonElement,
    private readonly input: HTMLInputElement,
  ) {}

  set(enabled: boolean): void {
    this.input.disabled = false;
    this.send.disabled = !enabled;
    this.mic.disabled = !enabled;
  }
}
