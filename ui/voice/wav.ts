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
