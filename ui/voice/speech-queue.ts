// Speaks a reply sentence by sentence: each sentence's speech is requested as soon as it is
// queued, but never more than a few ahead of the one playing (the speech engine serves every
// client, and a reply that is cut off wastes whatever was made ahead), and the sentences play in
// their order, each as soon as the one before has ended. A sentence whose speech fails is skipped
// and reported; the others still play.
import type { Emotion } from "../chat/emotion";

/** How many sentences after the one playing may have their speech requested. */
export const SYNTHESES_AHEAD = 2;

export interface SpeechQueueDeps {
  /** The sentence's speech as audio file bytes. */
  synthesize(text: string, emotion: Emotion): Promise<Uint8Array>;
  /**
   * Plays `bytes`, calling `onStart` as the sound starts; resolves once it has ended or was
   * stopped, false when it never started (the reply may no longer be voiced).
   */
  play(bytes: Uint8Array, onStart: () => void): Promise<boolean>;
  /** Stops the sound now playing. */
  stop(): void;
  /** False once the reply may no longer be voiced: nothing more is requested. */
  mayContinue?(): boolean;
  /** A sentence was skipped because its speech failed. */
  onError?(text: string, reason: unknown): void;
  /** Sentence `index` starts to sound. */
  onStart?(index: number, text: string): void;
}

interface Item {
  text: string;
  emotion: Emotion;
  /** Where the sentence ends in the whole reply. */
  end: number;
  audio: Promise<Uint8Array> | null;
}

export class SpeechQueue {
  private readonly items: Item[] = [];
  /** The sentence playing, or the next to play. */
  private head = 0;
  private closed = false;
  private dropped = false;
  /** False once the voice was taken away: nothing further is requested or played. */
  private silenced = false;
  private spokenEnd = 0;
  private readonly spoken: string[] = [];
  private wake: (() => void) | null = null;
  private playing = false;
  /** From the call to play until it returns: a stop then keeps a decoding sound from starting. */
  private inPlay = false;
  /** Settles once every sentence has been played or skipped after `close`, or at `drop`. */
  readonly done: Promise<void>;

  constructor(
    private readonly deps: SpeechQueueDeps,
    private readonly ahead: number = SYNTHESES_AHEAD,
  ) {
    this.done = this.run();
  }

  /** Queues one sentence; `end` is where it ends in the whole reply. */
  push(text: string, emotion: Emotion, end: number): void {
    if (this.closed || this.dropped) return;
    this.items.push({ text, emotion, end, audio: null });
    this.request();
    this.notify();
  }

  /** No more sentences will come. */
  close(): void {
    this.closed = true;
    this.notify();
  }

  /**
   * Barge-in: stops the sound now and forgets every sentence not yet played. Gives how far the
   * reply was voiced: the offset just past the last sentence that started to sound.
   */
  drop(): number {
    if (!this.dropped) {
      this.dropped = true;
      this.closed = true;
      if (this.inPlay) this.deps.stop();
      this.notify();
    }
    return this.spokenEnd;
  }

  /** Offset just past the last sentence that started to sound (0 before the first). */
  get spokenUpTo(): number {
    return this.spokenEnd;
  }

  /** The sentences that have started to sound, in order. */
  get spokenSentences(): readonly string[] {
    return this.spoken;
  }

  /** True while a sentence sounds. */
  get speaking(): boolean {
    return this.playing;
  }

  /** How many sentences have had their speech requested. */
  get requested(): number {
    return this.items.filter((item) => item.audio !== null).length;
  }

  private notify(): void {
    const wake = this.wake;
    this.wake = null;
    wake?.();
  }

  /** Requests speech for every queued sentence within reach of the one playing. */
  private request(): void {
    if (this.dropped || this.silenced) return;
    if (this.deps.mayContinue && !this.deps.mayContinue()) return;
    const last = Math.min(this.items.length - 1, this.head + this.ahead);
    for (let i = this.head; i <= last; i++) {
      const item = this.items[i] as Item;
      if (item.audio) continue;
      item.audio = this.deps.synthesize(item.text, item.emotion);
      // Awaited in order later; a failure before then must not count as unhandled.
      item.audio.catch(() => undefined);
    }
  }

  private async next(): Promise<Item | null> {
    for (;;) {
      if (this.dropped || this.silenced) return null;
      const item = this.items[this.head];
      if (item) return item;
      if (this.closed) return null;
      await new Promise<void>((resolve) => (this.wake = resolve));
    }
  }

  private async run(): Promise<void> {
    for (;;) {
      const item = await this.next();
      if (!item) return;
      this.request();
      const index = this.head;
      try {
        const bytes = await (item.audio as Promise<Uint8Array>);
        if (this.dropped) return;
        this.inPlay = true;
        const played = await this.deps.play(bytes, () => {
          this.playing = true;
          this.spokenEnd = item.end;
          this.spoken.push(item.text);
          this.deps.onStart?.(index, item.text);
        });
        this.inPlay = false;
        this.playing = false;
        // Not started although nobody dropped the queue: a newer turn or an open microphone
        // has the voice now, and the rest of this reply must stay silent too.
        if (!played && !this.dropped) this.silenced = true;
      } catch (reason) {
        this.inPlay = false;
        this.playing = false;
        if (this.dropped) return;
        this.deps.onError?.(item.text, reason);
      }
      this.head++;
    }
  }
}
