// How the page drives the avatar view. The 3D view (scene.ts) hands back a controller once its
// renderer is running; until then (or when WebGL is unavailable) the page talks to `nullAvatar`,
// which does nothing, so no caller needs to check whether an avatar exists. This module knows
// nothing of the view itself, so the view and every caller can depend on it without a circle.
import type { Emotion } from "../chat/emotion";

export type Phoneme = "aa" | "ih" | "ou" | "ee" | "oh";

export interface AvatarController {
  /** Whether a reply is being voiced (idle motion differs while speaking). */
  setSpeaking(speaking: boolean): void;
  /** Mouth opening target, 0 (closed) to 1. */
  setMouth(value: number): void;
  setPhoneme(phoneme: Phoneme): void;
  setEmotion(emotion: Emotion): void;
  /** Loads a model from an address the web view may fetch; rejects with the load error. */
  loadModel(url: string): Promise<void>;
  loadDefaultModel(): Promise<void>;
  setModelFlip(flipped: boolean): void;
  /** Re-applies the arm pose after one of the arm settings changed. */
  refreshRelaxPose(): void;
}

export const nullAvatar: AvatarController = {
  setSpeaking: () => undefined,
  setMouth: () => undefined,
  setPhoneme: () => undefined,
  setEmotion: () => undefined,
  loadModel: () => Promise.resolve(),
  loadDefaultModel: () => Promise.resolve(),
  setModelFlip: () => undefined,
  refreshRelaxPose: () => undefined,
};

/** Holds the controller the avatar view handed back, or `nullAvatar` while there is none. */
export class AvatarSlot {
  private controller: AvatarController = nullAvatar;

  get(): AvatarController {
    return this.controller;
  }

  set(controller: AvatarController | null): void {
    this.controller = controller ?? nullAvatar;
  }
}
