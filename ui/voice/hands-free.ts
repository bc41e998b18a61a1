// Hands-free listening: the microphone stays open and a voice activity detector (Silero VAD,
// running in the page) finds where the user's speech begins and ends. Speech that has gone on
// for about 200 ms is reported at once (the point where a playing reply is cut off); when the
// speech ends, the whole utterance is handed over as a 16 kHz WAV file for transcription. Bursts
// too short to be speech (a click, a cough) are dropped.
//
// The detector and its model (several megabytes of WebAssembly) are loaded only when hands-free
// listening is switched on, so the page's start-up does not pay for them.
import "./hands-free.css";
import { errorText } from "../host";
import type { DetectorCallbacks, VoiceDetector } from "./vad-types";
import { encodeWav } from "./wav";

export type { DetectorCallbacks, VoiceDetector } from "./vad-types";

export interface HandsFreeEvents {
  /** Speech has gone on for at least ~200 ms: the user is talking (barge-in point). */
  onSpeechStart(): void;
  /** One whole utterance, as a 16 kHz mono 16-bit WAV file. */
  onUtterance(wav: Uint8Array): void;
  /** The detector gave up (no microphone, model failed to load): the text for the user. */
  onError(text: string): void;
}

/**
 * What the microphone button shows: "off"; "starting" while the microphone and the detector are
 * being opened; "listening" for speech; "hearing" while the user speaks; "paused" while a
 * push-to-talk recording has the microphone.
 */
export type HandsFreeState = "off" | "starting" | "listening" | "hearing" | "paused";

export interface HandsFreePlatform {
  getUserMedia(constraints: MediaStreamConstraints): Promise<MediaStream>;
  /** Loads the detector and starts it on `stream`. */
  loadDetector(stream: MediaStream, callbacks: DetectorCallbacks): Promise<VoiceDetector>;
  /** Shows the listening state (on the microphone button). */
  show(state: HandsFreeState): void;
}

/**
 * The microphone as a conversation needs it: the device's echo cancellation keeps the companion's
 * own voice from the speakers out of what the detector hears (or every reply would interrupt
 * itself), and noise suppression and gain control keep quiet rooms and distant speakers alike.
 */
export const HANDS_FREE_CONSTRAINTS: MediaStreamConstraints = {
  audio: {
    channelCount: 1,
    echoCancellation: true,
    noiseSuppression: true,
    autoGainControl: true,
  },
};

const OFF = "ハンズフリー会話をオフにしました";

/**
 * The text for a microphone that cannot be opened, by the platform's reason; the reason itself
 * goes to the console.
 */
export function micFailureText(reason: unknown): string {
  const name = errorName(reason);
  console.warn(`Pebblet: opening the microphone failed: ${name} ${errorText(reason)}`);
  if (name === "NotAllowedError" || name === "SecurityError") {
    return `マイクの使用が許可されていないので${OFF}。このアプリにマイクの使用を許可してください。`;
  }
  if (name === "NotFoundError" || name === "OverconstrainedError") {
    return `マイクが見つからないので${OFF}。マイクをつないでからもう一度オンにしてください。`;
  }
  return `マイクを開けなかったので${OFF}。マイクの接続と使用の許可を確かめてください。`;
}

/**
 * The text for a detector (model, WebAssembly runtime, audio worklet) that fails to load; the
 * reason goes to the console.
 */
export function detectorFailureText(reason: unknown): string {
  const detail = errorText(reason) || errorName(reason) || "unknown error";
  console.warn(`Pebblet: loading the voice detector failed: ${detail}`);
  return `音声検出を読み込めなかったので${OFF}。マイクボタンで話しかけてください。`;
}

export const MIC_LOST_TEXT = `マイクが切断されたので${OFF}。マイクをつないでからもう一度オンにしてください。`;

function errorName(reason: unknown): string {
  if (typeof reason === "object" && reason !== null && "name" in reason) {
    const { name } = reason;
    if (typeof name === "string" && name !== "Error") return name;
  }
  return "";
}

/** A failure in the page's own handler must not break the detector, nor vanish. */
function deliver(call: () => void): void {
  try {
    call();
  } catch (reason) {
    queueMicrotask(() => {
      throw reason;
    });
  }
}

function releaseStream(stream: MediaStream): void {
  for (const track of stream.getTracks()) track.stop();
}

/** Loads the detector's chunk (vad-web, onnxruntime-web) on first use. */
async function loadVadDetector(
  stream: MediaStream,
  callbacks: DetectorCallbacks,
): Promise<VoiceDetector> {
  const { createVadDetector } = await import("./vad-detector");
  return createVadDetector(stream, callbacks);
}

/** The microphone button's tooltip in each state. */
export const HANDS_FREE_TITLES: Record<Exclude<HandsFreeState, "off">, string> = {
  starting: "ハンズフリー会話を準備しています…",
  listening: "ハンズフリー会話: 話しかけてね",
  hearing: "ハンズフリー会話: 聞いています",
  paused: "ハンズフリー会話: 録音中はお休み",
};

/** Marks #mic-btn with `data-hands-free` (styled by hands-free.css) and a tooltip. */
function showOnMicButton(state: HandsFreeState): void {
  const button = globalThis.document?.getElementById("mic-btn");
  if (!button) return;
  if (state === "off") {
    delete button.dataset["handsFree"];
    button.removeAttribute("title");
  } else {
    button.dataset["handsFree"] = state;
    button.title = HANDS_FREE_TITLES[state];
  }
}

export const browserHandsFree: HandsFreePlatform = {
  getUserMedia: (constraints) => {
    if (!globalThis.navigator?.mediaDevices?.getUserMedia) {
      return Promise.reject(
        Object.assign(new Error("microphone capture is not available"), {
          name: "NotSupportedError",
        }),
      );
    }
    return navigator.mediaDevices.getUserMedia(constraints);
  },
  loadDetector: loadVadDetector,
  show: showOnMicButton,
};

interface Session {
  stream: MediaStream;
  detector: VoiceDetector | null;
  /** Whether the current stretch of speech was confirmed (reported by onSpeechStart). */
  speaking: boolean;
}

export class HandsFree {
  private readonly platform: HandsFreePlatform;
  private session: Session | null = null;
  /** The start in progress, which stop() abandons. */
  private starting: Promise<void> | null = null;
  /** Bumped by every stop(): a start that finds another generation gave up meanwhile. */
  private generation = 0;
  private paused = false;
  private state: HandsFreeState = "off";

  constructor(
    private readonly events: HandsFreeEvents,
    platform: HandsFreePlatform = browserHandsFree,
  ) {
    this.platform = platform;
  }

  /** True while the microphone is open and utterances are delivered (started, not paused). */
  get listening(): boolean {
    return this.session?.detector != null && !this.paused;
  }

  /** True from start() until stop() or a failure, paused or not. */
  get active(): boolean {
    return this.starting !== null || this.session !== null;
  }

  /** What the microphone button shows. */
  get shown(): HandsFreeState {
    return this.state;
  }

  /**
   * Opens the microphone, loads the detector and listens. Never rejects: a failure is reported
   * through onError and leaves hands-free listening off. A second call while on does nothing.
   */
  start(): Promise<void> {
    if (this.starting) return this.starting;
    if (this.session) return Promise.resolve();
    const generation = this.generation;
    this.starting = this.open(generation).finally(() => {
      if (this.generation === generation) this.starting = null;
    });
    return this.starting;
  }

  /** Releases the microphone and frees the detector; also abandons a start in progress. */
  stop(): void {
    this.generation++;
    this.starting = null;
    const session = this.session;
    this.session = null;
    if (session) this.close(session);
    this.setState("off");
  }

  /** Stops delivering speech (a push-to-talk recording is open); speech in progress is dropped. */
  pause(): void {
    if (this.paused) return;
    this.paused = true;
    const session = this.session;
    if (session) {
      session.speaking = false;
      if (session.detector) void session.detector.pause().catch(() => undefined);
    }
    if (this.active) this.setState("paused");
  }

  resume(): void {
    if (!this.paused) return;
    this.paused = false;
    const session = this.session;
    if (session?.detector) {
      void session.detector
        .resume()
        .catch((reason: unknown) => this.fail(detectorFailureText(reason)));
    }
    if (session?.detector) this.setState("listening");
    else if (this.active) this.setState("starting");
  }

  private async open(generation: number): Promise<void> {
    this.setState("starting");
    let stream: MediaStream;
    try {
      stream = await this.platform.getUserMedia(HANDS_FREE_CONSTRAINTS);
    } catch (reason) {
      if (this.generation === generation) this.giveUp(micFailureText(reason));
      return;
    }
    if (this.generation !== generation) {
      releaseStream(stream);
      return;
    }
    const session: Session = { stream, detector: null, speaking: false };
    this.session = session;
    for (const track of stream.getTracks()) {
      track.addEventListener(
        "ended",
        () => {
          if (this.session === session) this.fail(MIC_LOST_TEXT);
        },
        { once: true },
      );
    }
    let detector: VoiceDetector;
    try {
      detector = await this.platform.loadDetector(stream, this.callbacks(session));
    } catch (reason) {
      if (this.session === session) this.fail(detectorFailureText(reason));
      return;
    }
    if (this.session !== session) {
      // Stopped (or the microphone lost) while the detector was loading.
      void detector.destroy().catch(() => undefined);
      return;
    }
    session.detector = detector;
    if (this.paused) {
      await detector.pause().catch(() => undefined);
      this.setState("paused");
    } else {
      this.setState("listening");
    }
  }

  private callbacks(session: Session): DetectorCallbacks {
    const current = (): boolean => this.session === session && !this.paused;
    return {
      onSpeechStart: () => {
        if (!current()) return;
        session.speaking = true;
        this.setState("hearing");
        deliver(() => this.events.onSpeechStart());
      },
      onSpeechEnd: (audio) => {
        const confirmed = session.speaking;
        session.speaking = false;
        if (!current()) return;
        this.setState("listening");
        // Only speech that was reported as started is an utterance; an end without a start
        // (the detector's segment began before a resume) is dropped like a misfire.
        if (!confirmed || audio.length === 0) return;
        const wav = encodeWav(audio);
        deliver(() => this.events.onUtterance(wav));
      },
      onMisfire: () => {
        session.speaking = false;
        if (current()) this.setState("listening");
      },
    };
  }

  /** Ends a running session on a failure and tells the user. */
  private fail(text: string): void {
    this.stop();
    this.events.onError(text);
  }

  /** A start failed before a session existed. */
  private giveUp(text: string): void {
    this.starting = null;
    this.setState("off");
    deliver(() => this.events.onError(text));
  }

  private close(session: Session): void {
    releaseStream(session.stream);
    if (session.detector) void session.detector.destroy().catch(() => undefined);
  }

  private setState(state: HandsFreeState): void {
    if (state === this.state) return;
    this.state = state;
    this.platform.show(state);
  }
}
