// The reply pipeline shared by the chat turn and the proactive turn: asks the host for the
// companion's reply, shows it and speaks it. Streamed (the default), the reply bubble grows
// with every piece the host sends and each sentence is spoken as soon as it is complete; classic,
// the whole reply is awaited and spoken at once. A turn claims the voice when it starts; anything that starts later (a newer
// turn, a recording, a stop) voids the claim, and a reply whose claim is void, or that would play
// while the microphone is open, is still shown but never played. Without this a reply whose
// speech was still being synthesised could start playing over a newer reply or into an open
// microphone, where it would be recorded and transcribed as the user's own words.
import { detectEmotion, type Emotion } from "../chat/emotion";
import { SentenceCutter } from "../chat/sentences";
import {
  cancelTextStream,
  decodeBase64,
  generateTtsAudio,
  sendTextMessage,
  streamTextMessage,
} from "../commands";
import { canListen, errorText, listen } from "../host";
import { SpeechQueue } from "./speech-queue";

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
  /** Starts decoding `bytes` ahead of their play(), if the player can. */
  prepare?(bytes: Uint8Array): void;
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

  /** Readies `bytes` to sound at once when their turn comes (decoded while another plays). */
  prepare(bytes: Uint8Array): void {
    this.player.prepare?.(bytes);
  }

  /** Whether a reply under `claim` may be voiced now. */
  mayPlay(claim: VoiceClaim): boolean {
    return claim === this.claims && !this.recordingOpen();
  }

  /**
   * Plays `bytes` if `claim` still holds, asking again at the moment the sound would start (the
   * audio is decoded in between); `onStart` is called as it starts. Resolves false when nothing
   * was played.
   */
  async play(claim: VoiceClaim, bytes: Uint8Array, onStart?: () => void): Promise<boolean> {
    if (!this.mayPlay(claim)) return false;
    return this.player.play(bytes, () => {
      const may = this.mayPlay(claim);
      if (may) onStart?.();
      return may;
    });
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

/** The moments of a turn that the latency display reports. */
export interface TurnMarks {
  /** The reply has begun to arrive (its first piece, or the whole reply). */
  firstText(): void;
  /** The first sound of the reply has started. */
  firstSound(): void;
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
  onSound?: () => void,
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
  await voice.play(claim, bytes, onSound);
}

/** The chat log as the pipeline uses it. */
export interface ReplyLog {
  append(role: "assistant", text: string): HTMLElement;
  /** Replaces a bubble's text (the reply grows as it arrives). */
  update(bubble: HTMLElement, text: string): void;
  removeTyping(): void;
}

export interface ReplyPipelineDeps {
  log: ReplyLog;
  state: { set(state: "speaking"): void };
  voice: ReplyVoice;
  avatar: () => { setEmotion(emotion: Emotion): void };
  /** Whether replies are streamed and spoken sentence by sentence (a local setting). */
  streamed: () => boolean;
  /** A fresh stream id; unique ones from a counter unless a test passes its own. */
  newStreamId?: () => string;
  /** Where a skipped sentence is reported; the console unless a test passes its own. */
  warn?: (message: string) => void;
  /** Told each time `busy` may have changed (the composer's stop button follows it). */
  onBusyChange?: () => void;
}

export interface ReplyRequest {
  /** What is sent to the model: the user's words or the proactive prompt. */
  text: string;
  claim: VoiceClaim;
  /** When a whole (classic) reply is shown. */
  timing: ReplyTiming;
  /** The reply has begun to arrive. */
  onReplyBegins?: () => void;
  marks?: TurnMarks;
}

/** One streamed reply in flight. */
interface StreamRun {
  id: string;
  received: string;
  bubble: HTMLElement | null;
  queue: SpeechQueue;
  /** Cut off by a barge-in; `kept` is then the part that was spoken. */
  interrupted: boolean;
  kept: string;
  /** The host has answered the stream command. */
  settled: boolean;
}

let streamCounter = 0;

/** A stream id the host accepts (1 to 64 of A-Z, a-z, 0-9, "_" and "-"), unique in this page. */
export function newStreamId(): string {
  streamCounter++;
  return `r${Date.now().toString(36)}-${streamCounter}`;
}

/** A "chat_stream" event's piece of the stream `id`, or null for any other event. */
function pieceOf(payload: unknown, id: string): string | null {
  if (typeof payload !== "object" || payload === null) return null;
  const event = payload as { stream_id?: unknown; kind?: unknown; text?: unknown };
  if (event.stream_id !== id || event.kind !== "piece" || typeof event.text !== "string") {
    return null;
  }
  return event.text;
}

export class ReplyPipeline {
  private readonly streams = new Set<StreamRun>();
  /** Classic replies between their request and the end of their speech. */
  private classicInFlight = 0;

  constructor(private readonly deps: ReplyPipelineDeps) {}

  /** True while a streamed reply is arriving (or, arrived, is still being spoken). */
  get streaming(): boolean {
    return this.streams.size > 0;
  }

  /** True while a reply is being asked for, arriving or spoken. */
  get busy(): boolean {
    return this.streams.size > 0 || this.classicInFlight > 0;
  }

  /**
   * Asks for the reply to `request.text`, shows it and speaks it under its claim; resolves with
   * the reply as stored (after a barge-in, the part that was spoken) once its speech has ended.
   * Rejects with the request's failure (no reply bubble is left), or after the whole reply was
   * shown and the rest spoken, with the first failure of its speech.
   */
  reply(request: ReplyRequest): Promise<string> {
    // Without events from the host the pieces could never arrive.
    return this.deps.streamed() && canListen() ? this.streamed(request) : this.classic(request);
  }

  /**
   * Barge-in: stops the sound at once, drops every sentence not yet spoken and cancels the
   * streams in flight; each reply bubble keeps only what was spoken (the host stores that much).
   */
  interrupt(): void {
    for (const run of this.streams) this.cut(run);
    this.deps.voice.stop();
  }

  private async classic(request: ReplyRequest): Promise<string> {
    const { log, state, voice, avatar } = this.deps;
    this.classicInFlight++;
    this.deps.onBusyChange?.();
    try {
      const reply = await sendTextMessage(request.text);
      request.onReplyBegins?.();
      request.marks?.firstText();
      const emotion = detectEmotion(reply);
      avatar().setEmotion(emotion);
      await speakReply({ log, state, voice }, request.claim, reply, emotion, request.timing, () =>
        request.marks?.firstSound(),
      );
      return reply;
    } finally {
      this.classicInFlight--;
      this.deps.onBusyChange?.();
    }
  }

  private async streamed(request: ReplyRequest): Promise<string> {
    const { log, state, voice, avatar } = this.deps;
    const warn = this.deps.warn ?? ((message: string) => console.warn(message));
    const id = (this.deps.newStreamId ?? newStreamId)();
    const cutter = new SentenceCutter();
    let emotion: Emotion | null = null;
    let speechFailure: { reason: unknown } | null = null;
    const queue = new SpeechQueue({
      // Each sentence is decoded as soon as its speech is in, while the one before still plays.
      synthesize: async (text, mood) => {
        const bytes = await synthesize(text, mood);
        voice.prepare(bytes);
        return bytes;
      },
      play: (bytes, onStart) => voice.play(request.claim, bytes, onStart),
      stop: () => voice.stop(),
      mayContinue: () => voice.mayPlay(request.claim),
      onStart: (index) => {
        if (index > 0) return;
        state.set("speaking");
        request.marks?.firstSound();
      },
      onError: (text, reason) => {
        warn(`Pebblet: the speech of "${text}" failed and was skipped: ${errorText(reason)}`);
        speechFailure ??= { reason };
      },
    });
    const run: StreamRun = {
      id,
      received: "",
      bubble: null,
      queue,
      interrupted: false,
      kept: "",
      settled: false,
    };

    const judge = (text: string): Emotion => {
      const next = detectEmotion(text);
      if (next !== emotion) {
        emotion = next;
        avatar().setEmotion(next);
      }
      return next;
    };
    const take = (piece: string): void => {
      run.received += piece;
      if (run.bubble) {
        log.update(run.bubble, run.received);
      } else {
        log.removeTyping();
        run.bubble = log.append("assistant", run.received);
        request.onReplyBegins?.();
        request.marks?.firstText();
      }
      // The mood of the text so far; a sentence is spoken in the mood it was judged in.
      const mood = judge(run.received);
      for (const sentence of cutter.push(piece)) queue.push(sentence.text, mood, sentence.end);
    };

    this.streams.add(run);
    this.deps.onBusyChange?.();
    const unsubscribe = listen("chat_stream", (payload) => {
      const piece = pieceOf(payload, id);
      if (piece !== null && !run.interrupted && !run.settled) take(piece);
    });
    try {
      let stored: string;
      try {
        stored = await streamTextMessage(request.text, id);
      } catch (reason) {
        if (run.interrupted) return this.settleInterrupted(run);
        // A failed turn shows no reply: what had arrived goes, and so does its speech.
        queue.drop();
        run.bubble?.remove();
        throw reason;
      } finally {
        run.settled = true;
        unsubscribe();
      }
      if (run.interrupted) return this.settleInterrupted(run);

      if (run.received === "" && stored !== "") take(stored);
      if (!run.bubble) {
        log.removeTyping();
        run.bubble = log.append("assistant", stored);
        request.onReplyBegins?.();
        request.marks?.firstText();
      } else if (stored !== run.received) {
        log.update(run.bubble, stored);
      }
      const mood = judge(stored);
      for (const sentence of cutter.flush()) queue.push(sentence.text, mood, sentence.end);
      queue.close();
      await queue.done;
      if (run.interrupted) return this.settleInterrupted(run);
      // The reply was shown and the rest spoken; the failure is still the turn's to report.
      const failure = speechFailure as { reason: unknown } | null;
      if (failure) throw failure.reason;
      return stored;
    } finally {
      this.streams.delete(run);
      this.deps.onBusyChange?.();
    }
  }

  /** Cuts `run` off where its speech has got to. */
  private cut(run: StreamRun): void {
    if (run.interrupted) return;
    run.interrupted = true;
    const spokenEnd = run.queue.drop();
    run.kept = run.received.slice(0, spokenEnd).trim();
    if (run.bubble) {
      if (run.kept === "") run.bubble.remove();
      else this.deps.log.update(run.bubble, run.kept);
    }
    // The host stores the kept part and ends the stream; one that has already ended stays as
    // it was stored.
    if (!run.settled) cancelTextStream(run.id, run.kept).catch(() => undefined);
  }

  private settleInterrupted(run: StreamRun): string {
    this.deps.log.removeTyping();
    return run.kept;
  }
}
