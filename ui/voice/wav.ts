// A WAV file of mono 16-bit PCM from samples in -1..1: the form in which a hands-free utterance
// is sent for transcription (the voice detector hands over 32-bit float samples at 16 kHz).

/** The sample rate of the voice detector's audio. */
export const VAD_SAMPLE_RATE = 16000;

const HEADER_BYTES = 44;

/**
 * A canonical 44-byte-header RIFF/WAVE file. Samples outside -1..1 are clipped and NaN becomes
 * silence, so a loud or broken frame cannot wrap around into a crack.
 */
export function encodeWav(samples: Float32Array, sampleRate: number = VAD_SAMPLE_RATE): Uint8Array {
  if (!Number.isInteger(sampleRate) || sampleRate <= 0) {
    throw new RangeError(`invalid sample rate: ${sampleRate}`);
  }
  const dataBytes = samples.length * 2;
  const bytes = new Uint8Array(HEADER_BYTES + dataBytes);
  const view = new DataView(bytes.buffer);
  const ascii = (offset: number, text: string): void => {
    for (let i = 0; i < text.length; i++) bytes[offset + i] = text.charCodeAt(i);
  };
  ascii(0, "RIFF");
  view.setUint32(4, 36 + dataBytes, true);
  ascii(8, "WAVE");
  ascii(12, "fmt ");
  view.setUint32(16, 16, true); // size of the fmt chunk
  view.setUint16(20, 1, true); // PCM
  view.setUint16(22, 1, true); // mono
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * 2, true); // bytes per second
  view.setUint16(32, 2, true); // bytes per frame
  view.setUint16(34, 16, true); // bits per sample
  ascii(36, "data");
  view.setUint32(40, dataBytes, true);
  for (let i = 0; i < samples.length; i++) {
    const s = samples[i] ?? 0;
    const clipped = Number.isNaN(s) ? 0 : Math.max(-1, Math.min(1, s));
    // Asymmetric scale so that -1 maps to -32768 and 1 to 32767.
    view.setInt16(
      HEADER_BYTES + i * 2,
      Math.round(clipped < 0 ? clipped * 0x8000 : clipped * 0x7fff),
      true,
    );
  }
  return bytes;
}

/** The samples of a PCM WAV file, one array per channel, in -1..1. */
export interface PcmAudio {
  sampleRate: number;
  channels: Float32Array<ArrayBuffer>[];
}

/**
 * Reads a 16-bit PCM WAV file (any number of channels, other chunks skipped), or gives null for
 * anything else, which the browser's own decoder then handles. Speech engines answer in exactly
 * this form, and reading it here takes microseconds where WebKitGTK's decoder (a GStreamer
 * pipeline) takes tens of milliseconds, which a reply spoken sentence by sentence would hear
 * before its first word. A data chunk cut short by the end of the file gives the samples there.
 */
export function decodePcmWav(bytes: Uint8Array): PcmAudio | null {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const tag = (offset: number): string =>
    String.fromCharCode(...bytes.subarray(offset, Math.min(offset + 4, bytes.length)));
  if (bytes.length < 12 || tag(0) !== "RIFF" || tag(8) !== "WAVE") return null;
  let format: { channels: number; sampleRate: number } | null = null;
  let offset = 12;
  while (offset + 8 <= bytes.length) {
    const id = tag(offset);
    const size = view.getUint32(offset + 4, true);
    const body = offset + 8;
    if (id === "fmt ") {
      if (size < 16 || body + 16 > bytes.length) return null;
      const encoding = view.getUint16(body, true);
      const channels = view.getUint16(body + 2, true);
      const sampleRate = view.getUint32(body + 4, true);
      const bits = view.getUint16(body + 14, true);
      if (encoding !== 1 || bits !== 16 || channels < 1 || channels > 8 || sampleRate === 0) {
        return null;
      }
      format = { channels, sampleRate };
    } else if (id === "data") {
      if (!format) return null;
      const end = Math.min(body + size, bytes.length);
      const frames = Math.floor((end - body) / (2 * format.channels));
      const channels = Array.from({ length: format.channels }, () => new Float32Array(frames));
      for (let frame = 0; frame < frames; frame++) {
        for (let c = 0; c < format.channels; c++) {
          const sample = view.getInt16(body + 2 * (frame * format.channels + c), true);
          (channels[c] as Float32Array)[frame] = sample / 32768;
        }
      }
      return { sampleRate: format.sampleRate, channels };
    }
    // Chunks are padded to an even size.
    offset = body + size + (size % 2);
  }
  return null;
}
