// The page-wide UI state. Every change also tells the avatar whether a reply is being voiced and
// whether the user is being listened to (its listening pose), and is mirrored on the root
// element's `data-state` so that styles and tests can see it.
import type { AvatarController } from "./avatar/controller";

export type UiState = "idle" | "typing" | "listening" | "thinking" | "speaking";

export class UiStateStore {
  private value: UiState = "idle";

  constructor(
    private readonly avatar: () => AvatarController,
    private readonly root: HTMLElement | null = null,
  ) {}

  get(): UiState {
    return this.value;
  }

  set(next: UiState): void {
    this.value = next;
    if (this.root) this.root.dataset["state"] = next;
    const avatar = this.avatar();
    avatar.setSpeaking(next === "speaking");
    avatar.setListening?.(next === "listening");
  }
}
