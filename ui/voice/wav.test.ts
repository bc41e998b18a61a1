import { describe, expect, it } from "vitest";
import { encodeWav } from "./wav";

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
