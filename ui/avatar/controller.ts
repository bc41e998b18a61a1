// How the page drives the avatar view. The 3D view (scene.ts) hands back a controller once its
// renderer is running; until then the slot remembers what it was told, and when WebGL is
// unavailable the page talks to `nullAvatar`, which does nothing, so no caller needs to check
// whether an avatar exists. This module knows nothing of the view itself, so the view and every
// caller can depend on it without a circle.
import type { Emotion } from "../chat/emotion";

export type Phoneme = "aa" | "ih" | "ou" | "ee" | "oh";

/** A rectangle in CSS pixels. */
export interface ScreenBox {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface AvatarController {
  /** Whether a reply is being voiced (idle motion differs while speaking). */
  setSpeaking(speaking: boolean): void;
  /**
   * Whether the user is being listened to (the avatar takes a listening pose). Optional so that
   * stand-in controllers written before the pose existed still fit.
   */
  setListening?(listening: boolean): void;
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
  /**
   * Where the model is drawn, relative to the avatar's canvas; null (or absent, for a controller
   * that draws nothing) when no model is shown.
   */
  screenBounds?(): ScreenBox | null;
}

export const nullAvatar: AvatarController = {
  setSpeaking: () => undefined,
  setListening: () => undefined,
  setMouth: () => undefined,
  setPhoneme: () => undefined,
  setEmotion: () => undefined,
  loadModel: () => Promise.resolve(),
  loadDefaultModel: () => Promise.resolve(),
  setModelFlip: () => undefined,
  refreshRelaxPose: () => undefined,
};

/**
 * What the page said to the avatar before its view existed (the view is created once the 3D
 * code has loaded, after the page's start-up): the last speaking and listening state, mouth,
 * vowel and emotion, handed on to the view when it arrives. Loads need no record: a chosen model
 * is stored (and the view loads the stored model when it starts), and the facing and arm settings
 * are read from the controls when the view is created.
 */
class PendingAvatar implements AvatarController {
  private speaking = false;
  private listening = false;
  private mouth = 0;
  private phoneme: Phoneme = "aa";
  private emotion: Emotion = "neutral";

  setSpeaking(speaking: boolean): void {
    this.speaking = speaking;
  }
  setListening(listening: boolean): void {
    this.listening = listening;
  }
  setMouth(value: number): void {
    this.mouth = value;
  }
  setPhoneme(phoneme: Phoneme): void {
    this.phoneme = phoneme;
  }
  setEmotion(emotion: Emotion): void {
    this.emotion = emotion;
  }
  loadModel(): Promise<void> {
    return Promise.resolve();
  }
  loadDefaultModel(): Promise<void> {
    return Promise.resolve();
  }
  setModelFlip(): void {}
  refreshRelaxPose(): void {}

  handOver(to: AvatarController): void {
    to.setEmotion(this.emotion);
    to.setPhoneme(this.phoneme);
    to.setMouth(this.mouth);
    to.setSpeaking(this.speaking);
    to.setListening?.(this.listening);
  }
}

/**
 * Holds the controller the avatar view handed back. Until the view is set, calls are remembered
 * and handed to it when it comes; once the page knows there is none (no WebGL), `nullAvatar`.
 */
export class AvatarSlot {
  private pending: PendingAvatar | null = new PendingAvatar();
  private controller: AvatarController = this.pending!;

  get(): AvatarController {
    return this.controller;
  }

  set(controller: AvatarController | null): void {
    const pending = this.pending;
    this.pending = null;
    this.controller = controller ?? nullAvatar;
    if (controller) pending?.handOver(controller);
  }
}
