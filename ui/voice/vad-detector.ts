// The voice activity detector on the real platform: vad-web's MicVAD running Silero VAD v5 on
// onnxruntime-web's WebAssembly back end. This module is its own chunk, imported only when
// hands-free listening starts.
//
// Every file comes from the page's own origin (the build copies them, see vad-assets.ts): the
// library's defaults would fetch the model and the runtime from a CDN. The runtime runs on one
// thread because WebKitGTK offers no SharedArrayBuffer.
// The real-time part alone: the package index also pulls in the offline detector, which brings
// the whole onnxruntime-web build (WebGL, WebGPU) with it.
import { MicVAD } from "@ricky0123/vad-web/dist/real-time-vad";
import type { DetectorCallbacks, VoiceDetector } from "./vad-types";
import { VAD_ASSET_DIR, VAD_MODEL } from "./vad-assets";

/** Absolute folder path at the page's origin, as the library joins it with file names. */
export const VAD_BASE_PATH = `/${VAD_ASSET_DIR}/`;

/**
 * Detector tuning. A frame is 32 ms. Speech is confirmed after ~200 ms of speech frames (6 frames,
 * 192 ms); a stretch with fewer is a misfire. Silero's own thresholds (0.5 to start, 0.35 to end)
 * rather than the library's looser ones keep faint echo of the companion's voice from counting.
 * The utterance ends after 800 ms below the end threshold: long enough for a breath inside a
 * sentence, short enough for a conversation. 300 ms before the first speech frame are kept so
 * that a soft first syllable reaches transcription.
 */
export const VAD_TUNING = {
  positiveSpeechThreshold: 0.5,
  negativeSpeechThreshold: 0.35,
  minSpeechMs: 200,
  redemptionMs: 800,
  preSpeechPadMs: 300,
  submitUserSpeechOnPause: false,
} as const;

export async function createVadDetector(
  stream: MediaStream,
  callbacks: DetectorCallbacks,
): Promise<VoiceDetector> {
  // The detector's own audio graph; closed here on every way out, including a failed load (the
  // library closes only a context it made itself, and not when its start fails).
  const context = new AudioContext();
  let vad: MicVAD;
  try {
    vad = await MicVAD.new({
      ...VAD_TUNING,
      model: VAD_MODEL,
      baseAssetPath: VAD_BASE_PATH,
      onnxWASMBasePath: VAD_BASE_PATH,
      ortConfig: (ort) => {
        ort.env.wasm.numThreads = 1;
        ort.env.wasm.proxy = false;
        ort.env.logLevel = "error";
      },
      audioContext: context,
      // The stream is the caller's: opened with the conversation's constraints, kept open across
      // a pause and released by the caller.
      getStream: () => Promise.resolve(stream),
      pauseStream: () => Promise.resolve(),
      resumeStream: (same) => Promise.resolve(same),
      startOnLoad: true,
      onSpeechRealStart: () => callbacks.onSpeechStart(),
      onSpeechEnd: (audio) => callbacks.onSpeechEnd(audio),
      onVADMisfire: () => callbacks.onMisfire(),
    });
  } catch (reason) {
    await context.close().catch(() => undefined);
    throw reason;
  }
  return {
    pause: () => vad.pause(),
    resume: () => vad.start(),
    destroy: async () => {
      try {
        await vad.destroy();
      } finally {
        await context.close().catch(() => undefined);
      }
    },
  };
}
