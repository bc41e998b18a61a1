// The reply pipeline shared by the chat turn and the proactive turn: shows the companion's reply
// and speaks it. A turn claims the voice when it starts; anything that starts later (a newer
// turn, a recording, a stop) voids the claim, and a reply whose claim is void, or that would play
// while the microphone is open, is still shown but never played. Without this a reply whose
// speech was still being synthesised could start playing over a newer reply or into an open
// microphone, where it would be recorded and transcribed as the user's own words.
import type { Emotion } from "../chat/emotion";
import { decodeBase64, generateTtsAudio } from "../commands";

/** A turn's claim on the voice; a later claim or stop voids it. */
export type VoiceClaim = number & { readonly __brand: "VoiceClaim" };

/** What the pipeline needs of the speech player (voice/playback.ts). */
export interface ReplyPlayer {
  /**
   * Plays `bytes` and resolves when the sound has ended or was stopped; `mayStart` is asked
   * just before the sound starts. Resolves false when it never started.
   */
  play(bytes: Uint8Array, mayStart: () => boolean): Promise<boolean>;
  /** Stops the reply now playing, if any, and closes the avatar's mouth. */
  stop(): void;
}

/** Who may speak now: the turn holding the newest claim, and only while no recording is open. */
export class ReplyVoice {
  private claims = 0;

  constructor(
    private readonly player: ReplyPlayer,
    /** True while a recording is being opened or is open. */
    private readonly recordingOpen: () => boolean,
  ) {}

  /** Stops the reply now playing and voids every claim: a new turn or a recording begins. */
  stop(): void {
    this.claims++;
    this.player.stop();
  }

  /** Stops the reply now playing and claims the voice for a new turn. */
  claim(): VoiceClaim {
    this.stop();
    return this.claims as VoiceClaim;
  }

  /** Whether a reply under `claim` may be voiced now. */
  mayPlay(claim: VoiceClaim): boolean {
    return claim === this.claims && !this.recordingOpen();
  }

  /**
   * Plays `bytes` if `claim` still holds, asking again at the moment the sound would start (the
   * audio is decoded in between). Resolves false when nothing was played.
   */
  async play(claim: VoiceClaim, bytes: Uint8Array): Promise<boolean> {
    if (!this.mayPlay(claim)) return false;
    return this.player.play(bytes, () => this.mayPlay(claim));
  }
}

/**
 * When the reply's bubble appears: "with-speech" once its speech is ready (the chat turn, whose
 * typing indicator covers the synthesis), "before-speech" before its speech is requested (the
 * proactive turn, whose avatar speaking motion covers the synthesis).
 */
export type ReplyTiming = "with-speech" | "before-speech";

export interface ReplyDeps {
  log: {
    append(role: "assistant", text: string): unknown;
    removeTyping(): void;
  };
  state: { set(state: "speaking"): void };
  voice: ReplyVoice;
}

/** The reply's speech in `emotion`'s voice, as audio file bytes. */
async function synthesize(reply: string, emotion: Emotion): Promise<Uint8Array> {
  const audio = await generateTtsAudio(reply, emotion);
  return decodeBase64(audio.audio_base64);
}

/**
 * Shows `reply` (replacing the typing indicator) and speaks it under `claim`, waiting until the
 * speech has ended or was stopped. The UI state becomes "speaking" only for a reply that may
 * still be voiced. A synthesis or playback failure rejects, always after the reply is shown, so
 * that a reply the host has stored is never missing from the log.
 */
export async function speakReply(
  deps: ReplyDeps,
  claim: VoiceClaim,
  reply: string,
  emotion: Emotion,
  timing: ReplyTiming,
): Promise<void> {
  const { log, state, voice } = deps;
  const show = (): void => {
    log.removeTyping();
    log.append("assistant", reply);
  };
  const startSpeaking = (): void => {
    if (voice.mayPlay(claim)) state.set("speaking");
  };
  let bytes: Uint8Array;
  if (timing === "before-speech") {
    show();
    startSpeaking();
    bytes = await synthesize(reply, emotion);
  } else {
    try {
      bytes = await synthesize(reply, emotion);
    } catch (reason) {
      show();
      throw reason;
    }
    show();
    startSpeaking();
  }
  await voice.play(claim, bytes);
}
