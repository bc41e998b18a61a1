// Voice capture: the microphone button records the user's speech, the host transcribes it and the
// transcript goes through the same chat turn as typed text. The button is a toggle: no
// hold-to-talk, no time limit, no silence detection.
import { chatNotice, logFailure, noticeFor } from "../chat/errors";
import type { ChatLog } from "../chat/log";
import { stopSpeaking } from "../commands";
import { errorText } from "../host";
import type { UiStateStore } from "../ui-state";
import { answerSpeech } from "./transcript-turn";

export { BASE64_SLICE, EMPTY_TRANSCRIPT_TEXT, base64OfBytes } from "./transcript-turn";

/** Tried in this order; WebKitGTK supports none of them and records audio/mp4. */
export const PREFERRED_TYPES = [
  "audio/webm;codecs=opus",
  "audio/ogg;codecs=opus",
  "audio/webm",
  "audio/ogg",
] as const;

/**
 * Shows on the microphone button whether it records: pressed, it draws its stop square instead
 * of the microphone (both are drawn icons in the page; an emoji glyph depends on the fonts).
 */
export function showRecording(button: HTMLElement, recording: boolean): void {
  button.setAttribute("aria-pressed", recording ? "true" : "false");
}
export const EMPTY_RECORDING_TEXT =
  "録音に声が入っていませんでした。もう一度マイクボタンを押して話してください。";

/** The first preferred type the recorder supports, or null to leave the choice to it. */
export function preferredMimeType(isSupported: (type: string) => boolean): string | null {
  return PREFERRED_TYPES.find((type) => isSupported(type)) ?? null;
}

/** The recording's type: the recorder's own, else the preferred one, else "audio/webm". */
export function recordingType(recorderType: string, preferred: string | null): string {
  return recorderType || preferred || "audio/webm";
}

/** The type sent to the host: without parameters, or "audio/webm" if nothing is left. */
export function sentMimeType(type: string): string {
  const base = type.split(";")[0]?.trim() ?? "";
  return base === "" ? "audio/webm" : base;
}

/** How long a new recorder may take to report that it runs. */
export const START_WAIT_MS = 2000;

/**
 * False when an MP4 recording holds no media data: no `mdat` box with a payload among its
 * top-level boxes. WebKitGTK's recorder delivers exactly that (a container header alone) when it
 * is stopped before its pipeline has run; sent on, it would be transcribed as silence or rejected
 * by the service as a broken file. Waiting for the "start" event avoids it; this check is the
 * safety net.
 */
export function mp4HasMediaData(bytes: Uint8Array): boolean {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let offset = 0;
  while (offset + 8 <= bytes.length) {
    let size = view.getUint32(offset);
    let header = 8;
    const type = String.fromCharCode(...bytes.subarray(offset + 4, offset + 8));
    if (size === 1) {
      if (offset + 16 > bytes.length) return false;
      size = Number(view.getBigUint64(offset + 8));
      header = 16;
    } else if (size === 0) {
      size = bytes.length - offset; // the box runs to the end of the file
    }
    if (size < header) return false; // not a box structure at all
    if (type === "mdat") return Math.min(size, bytes.length - offset) > header;
    offset += size;
  }
  return false;
}

/** True when the recording plainly holds no audio and must not be sent as speech. */
export function isEmptyRecording(bytes: Uint8Array, type: string): boolean {
  if (bytes.length === 0) return true;
  const base = sentMimeType(type);
  if (base === "audio/mp4" || base === "video/mp4") return !mp4HasMediaData(bytes);
  return false;
}

export interface CapturePlatform {
  getUserMedia(constraints: MediaStreamConstraints): Promise<MediaStream>;
  isTypeSupported(type: string): boolean;
  createRecorder(stream: MediaStream, options?: MediaRecorderOptions): MediaRecorder;
}

export const browserCapture: CapturePlatform = {
  getUserMedia: (constraints) => {
    // Missing outside a secure context or without media support; reported like a refusal.
    if (!globalThis.navigator?.mediaDevices?.getUserMedia) {
      return Promise.reject(new Error("NotSupportedError: microphone capture is not available"));
    }
    return navigator.mediaDevices.getUserMedia(constraints);
  },
  isTypeSupported: (type) =>
    typeof MediaRecorder !== "undefined" && MediaRecorder.isTypeSupported(type),
  createRecorder: (stream, options) => new MediaRecorder(stream, options),
};

export interface CaptureDeps {
  button: HTMLButtonElement;
  state: UiStateStore;
  log: ChatLog;
  /** Stops the reply now playing and keeps any reply still being prepared from playing. */
  speech: { stop(): void };
  /** The chat turn with the transcript; resolves when the turn has ended. */
  turn(text: string): Promise<void>;
  account: { gate(): Promise<void> };
  platform?: CapturePlatform;
}

interface Recording {
  stream: MediaStream;
  recorder: MediaRecorder;
}

/** Text of a failure from getUserMedia or the recorder: its name and message where it has them. */
function mediaErrorText(reason: unknown): string {
  if (typeof reason === "object" && reason !== null && "name" in reason) {
    const { name } = reason;
    const message = errorText(reason);
    if (typeof name === "string" && name !== "" && name !== "Error" && !message.includes(name)) {
      return message ? `${name}: ${message}` : name;
    }
  }
  return errorText(reason);
}

export class VoiceCapture {
  private recording: Recording | null = null;
  // A click while the microphone is being opened is ignored: a second start would open (and
  // leak) another stream, and there is nothing to stop yet.
  private starting = false;
  private readonly platform: CapturePlatform;
  /** Each recording's handling, from its stop to the end of its chat turn (tests wait on them). */
  readonly pending: Promise<void>[] = [];

  constructor(private readonly deps: CaptureDeps) {
    this.platform = deps.platform ?? browserCapture;
  }

  wire(): void {
    this.deps.button.addEventListener("click", () => void this.toggle());
  }

  isRecording(): boolean {
    return this.recording !== null && this.recording.recorder.state !== "inactive";
  }

  /** True from the click that starts a recording until it stops: no reply may play meanwhile. */
  isCapturing(): boolean {
    return this.starting || this.recording !== null;
  }

  async toggle(): Promise<void> {
    if (this.isRecording()) {
      this.stop();
      return;
    }
    if (this.starting) return;
    this.starting = true;
    try {
      await this.start();
    } finally {
      this.starting = false;
    }
  }

  private async start(): Promise<void> {
    const { state, log, speech, button } = this.deps;
    speech.stop();
    try {
      await stopSpeaking();
    } catch (reason) {
      log.notice(chatNotice(reason, "stopping the speech"));
      return;
    }
    state.set("listening");

    let stream: MediaStream;
    try {
      stream = await this.platform.getUserMedia({ audio: true });
    } catch (reason) {
      state.set("idle");
      micFailed(log, reason);
      return;
    }

    const preferred = preferredMimeType((t) => this.platform.isTypeSupported(t));
    let recorder: MediaRecorder;
    try {
      recorder = preferred
        ? this.platform.createRecorder(stream, { mimeType: preferred })
        : this.platform.createRecorder(stream);
    } catch (reason) {
      releaseStream(stream);
      state.set("idle");
      micFailed(log, reason);
      return;
    }
    const chunks: Blob[] = [];
    recorder.addEventListener("dataavailable", (event: BlobEvent) => {
      if (event.data && event.data.size > 0) chunks.push(event.data);
    });
    recorder.addEventListener("stop", () => {
      // A recorder may end by itself (its track ended, a recording error): then nobody pressed
      // stop, so the button and the microphone are reset here.
      if (this.recording?.recorder === recorder) this.stop();
      this.pending.push(this.finished(recorder, chunks, preferred));
    });
    // A microphone that goes away (unplugged, its permission revoked) ends its track; the
    // recording is then stopped as if the button had been pressed, keeping what was recorded.
    let trackEnded = false;
    for (const track of stream.getTracks()) {
      track.addEventListener(
        "ended",
        () => {
          trackEnded = true;
          if (this.recording?.stream === stream) this.stop();
        },
        { once: true },
      );
    }
    try {
      recorder.start(); // no time slice: the data arrives as one chunk when it stops
    } catch (reason) {
      releaseStream(stream);
      state.set("idle");
      micFailed(log, reason);
      return;
    }
    // WebKitGTK's recorder writes no samples until its pipeline runs, which it reports with the
    // "start" event; a stop before that yields an MP4 header alone. So the recording counts as
    // started (and can be stopped) only from that event on; the time limit covers a recorder
    // that never reports it.
    await new Promise<void>((resolve) => {
      recorder.addEventListener("start", () => resolve(), { once: true });
      setTimeout(resolve, START_WAIT_MS);
    });
    if (trackEnded || recorder.state === "inactive") {
      // Ended while it was starting: its stop event handles whatever was recorded.
      if (recorder.state !== "inactive") recorder.stop();
      releaseStream(stream);
      return;
    }
    this.recording = { stream, recorder };
    showRecording(button, true);
  }

  /** Stops the recorder and releases the microphone at once; the stop event handles the audio. */
  stop(): void {
    const current = this.recording;
    if (!current) return;
    if (current.recorder.state !== "inactive") current.recorder.stop();
    releaseStream(current.stream);
    this.recording = null;
    showRecording(this.deps.button, false);
  }

  private async finished(
    recorder: MediaRecorder,
    chunks: Blob[],
    preferred: string | null,
  ): Promise<void> {
    const { state, log } = this.deps;
    state.set("thinking");
    try {
      const type = recordingType(recorder.mimeType, preferred);
      const audio = new Blob(chunks, { type });
      const bytes = new Uint8Array(await audio.arrayBuffer());
      if (isEmptyRecording(bytes, type)) {
        log.append("assistant", EMPTY_RECORDING_TEXT);
      } else {
        await answerSpeech(this.deps, bytes, sentMimeType(type));
      }
    } catch (reason) {
      log.notice(chatNotice(reason, "reading the recording"));
    }
    state.set("idle");
  }
}

/** Tells that the microphone cannot be used; the platform's reason goes to the console. */
function micFailed(log: ChatLog, reason: unknown): void {
  logFailure("opening the microphone", mediaErrorText(reason));
  log.notice(noticeFor("mic_unavailable"));
}

function releaseStream(stream: MediaStream): void {
  for (const track of stream.getTracks()) track.stop();
}
