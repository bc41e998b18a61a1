import { describe, expect, it } from "vitest";
import { decodePcmWav, encodeWav } from "./wav";

function text(bytes: Uint8Array, offset: number, length: number): string {
  return String.fromCharCode(...bytes.subarray(offset, offset + length));
}

describe("encodeWav", () => {
  it("writes a canonical 16-bit mono PCM header for the sample rate", () => {
    const wav = encodeWav(new Float32Array(3), 16000);
    const view = new DataView(wav.buffer);
    expect(wav.length).toBe(44 + 6);
    expect(text(wav, 0, 4)).toBe("RIFF");
    expect(view.getUint32(4, true)).toBe(wav.length - 8);
    expect(text(wav, 8, 8)).toBe("WAVEfmt ");
    expect(view.getUint32(16, true)).toBe(16);
    expect(view.getUint16(20, true)).toBe(1); // PCM
    expect(view.getUint16(22, true)).toBe(1); // mono
    expect(view.getUint32(24, true)).toBe(16000);
    expect(view.getUint32(28, true)).toBe(32000);
    expect(view.getUint16(32, true)).toBe(2);
    expect(view.getUint16(34, true)).toBe(16);
    expect(text(wav, 36, 4)).toBe("data");
    expect(view.getUint32(40, true)).toBe(6);
  });

  it.each<[string, number, number]>([
    ["silence", 0, 0],
    ["full scale up", 1, 32767],
    ["full scale down", -1, -32768],
    ["half up", 0.5, 16384],
    ["half down", -0.5, -16384],
    ["clipped above", 3.5, 32767],
    ["clipped below", -7, -32768],
    ["NaN is silence", Number.NaN, 0],
  ])("sample %s", (_, sample, expected) => {
    const wav = encodeWav(new Float32Array([sample]));
    expect(new DataView(wav.buffer).getInt16(44, true)).toBe(expected);
  });

  it("keeps the samples' order, little-endian", () => {
    const wav = encodeWav(new Float32Array([0.25, -0.25]));
    const view = new DataView(wav.buffer);
    expect([view.getInt16(44, true), view.getInt16(46, true)]).toEqual([8192, -8192]);
    expect([wav[44], wav[45]]).toEqual([0x00, 0x20]);
  });

  it("an empty utterance is a valid file with no data", () => {
    const wav = encodeWav(new Float32Array(0));
    expect(wav.length).toBe(44);
    expect(new DataView(wav.buffer).getUint32(40, true)).toBe(0);
  });

  it.each([0, -16000, 44100.5, Number.NaN])("refuses the sample rate %s", (rate) => {
    expect(() => encodeWav(new Float32Array(1), rate)).toThrow(RangeError);
  });
});

/** A WAV file from header fields and chunks, for the reader's odd cases. */
function riff(chunks: [string, Uint8Array][]): Uint8Array {
  const parts: number[] = [..."WAVE"].map((c) => c.charCodeAt(0));
  for (const [id, body] of chunks) {
    parts.push(...[...id].map((c) => c.charCodeAt(0)));
    parts.push(body.length & 255, (body.length >> 8) & 255, (body.length >> 16) & 255, 0);
    parts.push(...body);
    if (body.length % 2) parts.push(0);
  }
  const out = new Uint8Array(8 + parts.length);
  out.set(
    [..."RIFF"].map((c) => c.charCodeAt(0)),
    0,
  );
  new DataView(out.buffer).setUint32(4, parts.length, true);
  out.set(parts, 8);
  return out;
}

function fmt(encoding: number, channels: number, rate: number, bits: number): Uint8Array {
  const body = new Uint8Array(16);
  const view = new DataView(body.buffer);
  view.setUint16(0, encoding, true);
  view.setUint16(2, channels, true);
  view.setUint32(4, rate, true);
  view.setUint32(8, (rate * channels * bits) / 8, true);
  view.setUint16(12, (channels * bits) / 8, true);
  view.setUint16(14, bits, true);
  return body;
}

const int16 = (...values: number[]): Uint8Array => new Uint8Array(new Int16Array(values).buffer);

describe("decodePcmWav", () => {
  it("reads back what encodeWav writes", () => {
    const samples = new Float32Array([0, 0.5, -0.5, -1, 0.25]);
    const pcm = decodePcmWav(encodeWav(samples, 48000));
    expect(pcm?.sampleRate).toBe(48000);
    expect(pcm?.channels).toHaveLength(1);
    const back = Array.from(pcm?.channels[0] ?? []);
    back.forEach((v, i) => expect(v).toBeCloseTo(samples[i] ?? NaN, 3));
  });

  it("skips other chunks, splits interleaved channels and keeps a cut-short data chunk", () => {
    const stereo = riff([
      ["LIST", new Uint8Array(3)],
      ["fmt ", fmt(1, 2, 24000, 16)],
      ["data", int16(16384, -16384, 32767, -32768)],
    ]);
    expect(decodePcmWav(stereo)).toEqual({
      sampleRate: 24000,
      channels: [new Float32Array([0.5, 32767 / 32768]), new Float32Array([-0.5, -1])],
    });
    // The data chunk claims more than the file holds: the whole frames there are read.
    const cut = stereo.slice(0, stereo.length - 2);
    expect(decodePcmWav(cut)?.channels[0]).toEqual(new Float32Array([0.5]));
  });

  const others: [string, Uint8Array][] = [
    ["not RIFF", new Uint8Array([0x49, 0x44, 0x33, 0x04, 0, 0, 0, 0, 0, 0, 0, 0])],
    ["too short", new Uint8Array([0x52, 0x49, 0x46, 0x46])],
    [
      "8-bit samples",
      riff([
        ["fmt ", fmt(1, 1, 8000, 8)],
        ["data", new Uint8Array(4)],
      ]),
    ],
    [
      "float samples",
      riff([
        ["fmt ", fmt(3, 1, 8000, 32)],
        ["data", new Uint8Array(8)],
      ]),
    ],
    [
      "data before fmt",
      riff([
        ["data", int16(1, 2)],
        ["fmt ", fmt(1, 1, 8000, 16)],
      ]),
    ],
    ["no data chunk", riff([["fmt ", fmt(1, 1, 8000, 16)]])],
    [
      "a rate of zero",
      riff([
        ["fmt ", fmt(1, 1, 0, 16)],
        ["data", int16(1)],
      ]),
    ],
  ];
  it.each(others)("leaves %s to the browser's decoder", (_, bytes) => {
    expect(decodePcmWav(bytes)).toBeNull();
  });
});
