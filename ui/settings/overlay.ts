// The settings overlay's opening and closing: the gear button or Ctrl/Cmd + "," opens it, its
// close button or Escape closes it. Escape leaves the account overlay alone.

export class SettingsOverlay {
  constructor(private readonly overlay: HTMLElement) {}

  isShown(): boolean {
    return !this.overlay.classList.contains("hidden");
  }

  show(shown: boolean): void {
    this.overlay.classList.toggle("hidden", !shown);
    this.overlay.setAttribute("aria-hidden", shown ? "false" : "true");
  }

  wire(doc: Document, openButton: HTMLElement | null, closeButton: HTMLElement | null): void {
    openButton?.addEventListener("click", (event) => {
      event.preventDefault();
      this.show(true);
    });
    closeButton?.addEventListener("click", () => this.show(false));
    doc.addEventListener("keydown", (event) => {
      if ((event.ctrlKey || event.metaKey) && event.key === ",") {
        event.preventDefault();
        this.show(true);
      } else if (event.key === "Escape" && this.isShown()) {
        event.preventDefault();
        this.show(false);
      }
    });
  }
}
