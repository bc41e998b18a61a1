// Keyboard focus for the page's cards (the account and settings overlays): opening one moves the
// focus into it, Tab and Shift+Tab go round its controls without leaving it, Escape closes the
// card on top, and closing gives the focus back to where it was before. Cards can lie on top of
// each other (the settings card opens over the account card), so the open ones form a stack per
// document and only the top one acts on keys.

import { focusQuietly } from "./dom";

const FOCUSABLE =
  "a[href], button, input, select, textarea, summary, [tabindex]:not([tabindex='-1'])";
const FIELDS = "input, select, textarea";

const stacks = new WeakMap<Document, DialogFocus[]>();
const homes = new WeakMap<Document, HTMLElement>();

/**
 * Where the keyboard goes when a card closes and had nowhere to give it back to (a card opened
 * at start, before anything had the focus): the composer.
 */
export function setFocusHome(el: HTMLElement): void {
  homes.set(el.ownerDocument, el);
}

/** Whether `el` can take the focus now: enabled and drawn (not inside a hidden block). */
function usable(el: HTMLElement): boolean {
  if ((el as HTMLInputElement).disabled) return false;
  return el.getClientRects().length > 0;
}

export class DialogFocus {
  private returnTo: HTMLElement | null = null;

  /** `close` is what Escape does on this card (its close button's action). */
  constructor(
    private readonly dialog: HTMLElement,
    private readonly close: () => void,
  ) {
    const doc = dialog.ownerDocument;
    doc.addEventListener("keydown", (event) => this.onKey(event));
  }

  private get stack(): DialogFocus[] {
    const doc = this.dialog.ownerDocument;
    // A card whose markup was replaced (a page rebuilt in place) no longer counts.
    const stack = (stacks.get(doc) ?? []).filter((card) => card.dialog.isConnected);
    stacks.set(doc, stack);
    return stack;
  }

  private isTop(): boolean {
    return this.stack.at(-1) === this;
  }

  /** The card's controls the keyboard can reach now, in document order. */
  focusables(): HTMLElement[] {
    return [...this.dialog.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(usable);
  }

  /**
   * Call after the card became visible: remembers the focus outside it and moves the focus to
   * its first field (the first control when it has no usable field).
   */
  opened(): void {
    if (this.stack.includes(this)) return;
    const active = this.dialog.ownerDocument.activeElement;
    this.returnTo =
      active instanceof HTMLElement && active !== this.dialog.ownerDocument.body ? active : null;
    this.stack.push(this);
    const controls = this.focusables();
    const first = controls.find((el) => el.matches(FIELDS)) ?? controls[0];
    first?.focus();
  }

  /** Call after the card was hidden: gives the focus back if it was inside the card. */
  closed(): void {
    const stack = this.stack;
    const at = stack.indexOf(this);
    if (at < 0) return;
    stack.splice(at, 1);
    const doc = this.dialog.ownerDocument;
    const active = doc.activeElement;
    const focusWasHere = active === null || active === doc.body || this.dialog.contains(active);
    const target = this.returnTo;
    this.returnTo = null;
    // A card closed from beneath another keeps that card's focus where it is.
    if (!focusWasHere) return;
    const under = stack.at(-1);
    const home = homes.get(doc);
    if (target?.isConnected && usable(target)) focusQuietly(target);
    else if (under) under.focusables()[0]?.focus();
    else if (home && usable(home)) focusQuietly(home);
  }

  private onKey(event: KeyboardEvent): void {
    if (!this.isTop() || event.defaultPrevented) return;
    if (event.key === "Escape") {
      event.preventDefault();
      this.close();
      return;
    }
    if (event.key !== "Tab") return;
    const controls = this.focusables();
    const first = controls[0];
    const last = controls.at(-1);
    if (!first || !last) {
      event.preventDefault();
      return;
    }
    const active = this.dialog.ownerDocument.activeElement;
    const inside = active instanceof HTMLElement && this.dialog.contains(active);
    if (event.shiftKey && (!inside || active === first)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (!inside || active === last)) {
      event.preventDefault();
      first.focus();
    }
  }
}
