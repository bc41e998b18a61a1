// Speech playback: plays a reply's audio through one audio graph kept for the page's life, at
// the user's volume, while a level meter turns the sound into mouth movement for the avatar.
import type { AvatarController, Phoneme } from "../avatar/controller";
import { KEYS, NUMBERS, clamp, type LocalSettings } from "../local-settings";
import { decodePcmWav } from "./wav";

export const FFT_SIZE = 1024;
export const SMOOTHING = 0.7;
/** Silence after the last reply before the audio context is suspended. */
export const SUSPEND_AFTER_MS = 2000;
const PHONEMES: readonly Phoneme[] = ["aa", "ih", "ou", "ee", "oh"];

/** Mouth opening for one frame of time-domain samples (bytes, 128 = silence). */
export function mouthLevel(samples: Uint8Array): number {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (const s of samples) {
    const v = (s - 128) / 128;
    sum += v * v;
  }
  const rms = Math.sqrt(sum / samples.length);
  const level = clamp((rms - 0.015) * 11, 0, 1);
  return Math.min(0.55, Math.sqrt(level));
}

/** The mouth shape: cycles every 120 ms while the mouth is open, else "aa". */
export function phonemeFor(mouth: number, nowMs: number): Phoneme {
  if (mouth <= 0.08) return "aa";
  return PHONEMES[Math.floor(nowMs / 120) % PHONEMES.length] ?? "aa";
}

/**
 * The sound of an audio file: PCM WAV (what speech engines answer) read directly, anything else
 * through the browser's decoder.
 */
function decode(context: AudioContext, bytes: Uint8Array): Promise<AudioBuffer> {
  const pcm = decodePcmWav(bytes);
  if (pcm && typeof context.createBuffer === "function") {
    try {
      const length = pcm.channels[0]?.length ?? 0;
      const buffer = context.createBuffer(pcm.channels.length, Math.max(1, length), pcm.sampleRate);
      pcm.channels.forEach((samples, c) => buffer.copyToChannel(samples, c));
      return Promise.resolve(buffer);
    } catch {
      // A rate or size the context refuses: the browser's decoder may still manage.
    }
  }
  // decodeAudioData detaches the buffer it is given; decode a copy.
  return context.decodeAudioData(bytes.slice().buffer);
}

export interface PlaybackPlatform {
  createContext(): AudioContext;
  requestFrame(callback: () => void): number;
  cancelFrame(handle: number): void;
  now(): number;
}

const browserPlatform: PlaybackPlatform = {
  createContext: () => new AudioContext(),
  requestFrame: (cb) => requestAnimationFrame(cb),
  cancelFrame: (h) => cancelAnimationFrame(h),
  now: () => performance.now(),
};

export class SpeechPlayer {
  private context: AudioContext | null = null;
  private gain: GainNode | null = null;
  private stopCurrent: (() => void) | null = null;
  // Bumped by every stop, so a playback still decoding when it is stopped never starts.
  private generation = 0;
  private volume: number = NUMBERS.volume.fallback;
  private muted = false;
  private slider: HTMLInputElement | null = null;
  private muteButton: HTMLButtonElement | null = null;
  private suspendTimer: ReturnType<typeof setTimeout> | null = null;
  // A suspension still under way; a new reply waits for it before resuming the context.
  private suspending: Promise<void> | null = null;
  // Sounds decoded ahead of their turn (the next sentences of a reply), each taken by its play.
  private readonly decoded = new WeakMap<Uint8Array, Promise<AudioBuffer>>();

  constructor(
    private readonly avatar: () => AvatarController,
    private readonly settings: LocalSettings,
    private readonly platform: PlaybackPlatform = browserPlatform,
  ) {}

  /**
   * Starts decoding `bytes` now, so that their play() starts the sound without decoding first: a
   * reply spoken sentence by sentence then has no gap of a decode between its sentences. A
   * decoding failure is reported by that play(). A suspended audio context is resumed meanwhile
   * too (it takes a while to come back), and suspended again if the sound never plays.
   */
  prepare(bytes: Uint8Array): void {
    if (this.decoded.has(bytes)) return;
    const context = (this.context ??= this.platform.createContext());
    const decoding = decode(context, bytes);
    decoding.catch(() => undefined);
    this.decoded.set(bytes, decoding);
    if (context.state === "suspended" && !this.suspending && !this.stopCurrent) {
      this.cancelSuspend();
      context.resume().catch(() => undefined);
      this.scheduleSuspend();
    }
  }

  /**
   * Plays `bytes` (an audio file) and resolves when it ends or is stopped; rejects on failure.
   * `mayStart` is asked once the audio is decoded, just before the sound starts: a caller whose
   * reply was superseded meanwhile, or that must not play into an open microphone, says no.
   * Resolves false when the sound never started.
   */
  async play(bytes: Uint8Array, mayStart: () => boolean = () => true): Promise<boolean> {
    this.stop();
    this.cancelSuspend();
    const generation = this.generation;
    const context = (this.context ??= this.platform.createContext());
    if (this.suspending) await this.suspending;
    if (context.state === "suspended") await context.resume();
    if (!this.gain) {
      this.gain = context.createGain();
      this.gain.gain.value = this.currentGain();
      this.gain.connect(context.destination);
    }
    const decoding = this.decoded.get(bytes) ?? decode(context, bytes);
    this.decoded.delete(bytes);
    const buffer = await decoding;
    if (generation !== this.generation || !mayStart()) return false;

    const source = context.createBufferSource();
    source.buffer = buffer;
    const analyser = context.createAnalyser();
    analyser.fftSize = FFT_SIZE;
    analyser.smoothingTimeConstant = SMOOTHING;
    source.connect(analyser);
    // The analyser sits before the gain, so the mouth follows the sound even when muted.
    analyser.connect(this.gain);

    const ended = new Promise<void>((resolve) => {
      source.addEventListener("ended", () => resolve(), { once: true });
    });
    const stopMeter = this.startMeter(analyser);
    const stop = (): void => {
      stopMeter();
      try {
        source.stop();
      } catch {
        // Already stopped or never started.
      }
    };
    this.stopCurrent = stop;
    try {
      source.start();
    } catch (error) {
      this.stop();
      throw error;
    }
    await ended;
    // Only this playback's own stop: a newer reply may already be playing.
    if (this.stopCurrent === stop) this.stop();
    return true;
  }

  /** Stops the reply now playing, if any, and closes the mouth. */
  stop(): void {
    this.generation++;
    const stop = this.stopCurrent;
    this.stopCurrent = null;
    stop?.();
    this.avatar().setMouth(0);
    this.scheduleSuspend();
  }

  /**
   * A running audio context keeps WebKit's audio thread rendering silence for as long as the page
   * lives (a steady few per cent of a core, even minimised), so it is suspended once nothing has
   * played for a moment; the next reply resumes it before it starts.
   */
  private scheduleSuspend(): void {
    this.cancelSuspend();
    if (!this.context) return;
    this.suspendTimer = setTimeout(() => {
      this.suspendTimer = null;
      const context = this.context;
      if (!context || this.stopCurrent || context.state !== "running") return;
      const done = context
        .suspend()
        .catch(() => undefined)
        .finally(() => {
          if (this.suspending === done) this.suspending = null;
        });
      this.suspending = done;
    }, SUSPEND_AFTER_MS);
  }

  private cancelSuspend(): void {
    if (this.suspendTimer !== null) clearTimeout(this.suspendTimer);
    this.suspendTimer = null;
  }

  setVolume(value: number): void {
    const v = clamp(Number.isFinite(value) ? value : NUMBERS.volume.fallback, 0, 1);
    this.volume = v;
    if (this.gain) this.gain.gain.value = this.currentGain();
    if (this.slider) this.slider.value = String(Math.round(v * 100));
    this.settings.writeNumber(KEYS.volume, v);
  }

  setMute(on: boolean): void {
    this.muted = on;
    if (this.gain) this.gain.gain.value = this.currentGain();
    if (this.muteButton) {
      this.muteButton.textContent = on ? "ミュート: ON" : "ミュート: OFF";
      this.muteButton.setAttribute("aria-pressed", on ? "true" : "false");
    }
    this.settings.writeFlag(KEYS.mute, on);
  }

  isMuted(): boolean {
    return this.muted;
  }

  getVolume(): number {
    return this.volume;
  }

  /** Restores volume and mute from local settings (writing them back normalised) and wires them. */
  restoreAndWire(slider: HTMLInputElement | null, muteButton: HTMLButtonElement | null): void {
    this.slider = slider;
    this.muteButton = muteButton;
    this.setVolume(this.settings.readNumber(NUMBERS.volume));
    this.setMute(this.settings.readFlag(KEYS.mute));
    slider?.addEventListener("input", () => this.setVolume(Number(slider.value) / 100));
    muteButton?.addEventListener("click", () => this.setMute(!this.muted));
  }

  private currentGain(): number {
    return this.muted ? 0 : this.volume;
  }

  private startMeter(analyser: AnalyserNode): () => void {
    const samples = new Uint8Array(analyser.fftSize);
    let handle: number | null = null;
    const frame = (): void => {
      analyser.getByteTimeDomainData(samples);
      const mouth = mouthLevel(samples);
      const avatar = this.avatar();
      avatar.setMouth(mouth);
      avatar.setPhoneme(phonemeFor(mouth, this.platform.now()));
      handle = this.platform.requestFrame(frame);
    };
    handle = this.platform.requestFrame(frame);
    return () => {
      if (handle !== null) this.platform.cancelFrame(handle);
      handle = null;
    };
  }
}
