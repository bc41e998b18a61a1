// The model file buttons: choose a VRM or FBX file through the window shell's file dialog, or go
// back to the built-in model. Only the desktop app can reach local files, so outside the window
// shell the buttons are disabled.
import type { AvatarController } from "../avatar/controller";
import { convertFileSrc, hasHost, openDialog } from "../host";
import { KEYS, type LocalSettings } from "../local-settings";

export const DIALOG_TITLE = "VRM/FBXモデルを選択";
export const DIALOG_FILTERS = [
  { name: "VRM/FBX", extensions: ["vrm", "fbx"] },
  { name: "All files", extensions: ["*"] },
];

/** The last component of a path (after the last "/" or "\"), or the whole path if that is empty. */
export function fileName(path: string): string {
  const last = path.split(/[/\\]/).pop() ?? "";
  return last === "" ? path : last;
}

export interface ModelFileDeps {
  doc: Document;
  settings: LocalSettings;
  avatar: () => AvatarController;
  /** The facing operation of the settings card (button, storage and avatar together). */
  setModelFlip(on: boolean): void;
}

export class ModelFileControls {
  constructor(private readonly deps: ModelFileDeps) {}

  private show(text: string): void {
    const hint = this.deps.doc.getElementById("model-file-current");
    if (hint) hint.textContent = text;
  }

  /** Boot step 15 (second half). */
  setUp(): { choose: () => Promise<void>; reset: () => Promise<void> } {
    const { doc, settings } = this.deps;
    const chooseButton = doc.getElementById("model-file-choose") as HTMLButtonElement | null;
    const resetButton = doc.getElementById("model-file-reset") as HTMLButtonElement | null;
    const stored = settings.read(KEYS.modelCustomPath);
    this.show(stored === null ? "現在: デフォルト" : `現在: ${fileName(stored)}`);
    const actions = { choose: () => this.choose(), reset: () => this.reset() };
    if (!hasHost()) {
      if (chooseButton) chooseButton.disabled = true;
      if (resetButton) resetButton.disabled = true;
      this.show("現在: デスクトップアプリでのみ変更できます");
      return actions;
    }
    chooseButton?.addEventListener("click", () => void actions.choose());
    resetButton?.addEventListener("click", () => void actions.reset());
    return actions;
  }

  async choose(): Promise<void> {
    let picked: string | string[] | null;
    try {
      picked = await openDialog({ title: DIALOG_TITLE, multiple: false, filters: DIALOG_FILTERS });
    } catch {
      return; // a dialog that fails leaves the current model
    }
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (typeof path !== "string" || path === "") return; // cancelled
    this.deps.settings.write(KEYS.modelCustomPath, path);
    this.show(`現在: ${fileName(path)}`);
    this.deps.setModelFlip(false);
    try {
      await this.deps.avatar().loadModel(convertFileSrc(path));
    } catch {
      // The avatar view shows the load error in its fallback text and keeps the current model.
    }
  }

  async reset(): Promise<void> {
    this.deps.settings.remove(KEYS.modelCustomPath);
    this.show("現在: デフォルト");
    try {
      await this.deps.avatar().loadDefaultModel();
    } catch {
      // As for a chosen file: the avatar view reports it.
    }
  }
}
