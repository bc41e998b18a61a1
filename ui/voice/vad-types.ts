// What hands-free listening needs of a voice activity detector; the real one (vad-detector.ts)
// and the tests' scripted one both provide it.

/** What the detector reports about the audio it is given. */
export interface DetectorCallbacks {
  /** A stretch of speech has lasted the minimum length (about 200 ms). */
  onSpeechStart(): void;
  /** The speech has ended: every sample of it (with a little lead-in), 16 kHz mono in -1..1. */
  onSpeechEnd(audio: Float32Array): void;
  /** Speech began but ended before the minimum length: nothing to hand over. */
  onMisfire(): void;
}

export interface VoiceDetector {
  /** Stops looking at the audio and drops any speech in progress. */
  pause(): Promise<void>;
  resume(): Promise<void>;
  /** Frees the detector; the stream it was given is left to the caller. */
  destroy(): Promise<void>;
}
