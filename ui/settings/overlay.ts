// The settings overlay's opening and closing: the gear button or Ctrl/Cmd + "," opens it, its
// close button or Escape closes it (Escape closes only the card on top: see dialog-focus.ts).
// Opening moves the keyboard into the card and closing gives it back. Each opening reloads
// the memory section (the host rewrites the profile in the background) and tells `onOpen`;
// closing turns a pending "forget everything" confirmation back.
import type { QuilloConfig } from "../config-record";
import { DialogFocus } from "../dialog-focus";
import { MemorySection } from "./memory-section";

export interface SettingsOverlayOptions {
  /** The page's configuration copy, kept in step with the memory switch. */
  config?: { get(): QuilloConfig | null } | null;
  /** Called each time the card opens (sections that ask the host for fresh state). */
  onOpen?: () => void;
}

export class SettingsOverlay {
  private memorySection: MemorySection | null = null;
  private readonly focus: DialogFocus;

  constructor(
    private readonly overlay: HTMLElement,
    private readonly options: SettingsOverlayOptions = {},
  ) {
    this.focus = new DialogFocus(overlay, () => this.show(false));
  }

  /** The memory section, once `wire` has found it in the page. */
  get memory(): MemorySection | null {
    return this.memorySection;
  }

  isShown(): boolean {
    return !this.overlay.classList.contains("hidden");
  }

  show(shown: boolean): void {
    const was = this.isShown();
    this.overlay.classList.toggle("hidden", !shown);
    this.overlay.setAttribute("aria-hidden", shown ? "false" : "true");
    if (shown && !was) {
      this.focus.opened();
      void this.memorySection?.load();
      this.options.onOpen?.();
    }
    if (!shown && was) {
      this.memorySection?.closed();
      this.focus.closed();
    }
  }

  wire(doc: Document, openButton: HTMLElement | null, closeButton: HTMLElement | null): void {
    this.memorySection = MemorySection.find(doc, { config: this.options.config ?? null });
    this.memorySection?.wire();
    openButton?.addEventListener("click", (event) => {
      event.preventDefault();
      this.show(true);
    });
    closeButton?.addEventListener("click", () => this.show(false));
    doc.addEventListener("keydown", (event) => {
      if ((event.ctrlKey || event.metaKey) && event.key === ",") {
        event.preventDefault();
        this.show(true);
      }
    });
  }
}
