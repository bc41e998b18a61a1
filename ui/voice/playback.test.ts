import { describe, expect, it, vi } from "vitest";
import type { AvatarController } from "../avatar/controller";
import { KEYS, LocalSettings } from "../local-settings";
import {
  SUSPEND_AFTER_MS,
  SpeechPlayer,
  mouthLevel,
  phonemeFor,
  type PlaybackPlatform,
} from "./playback";
import { MemoryStorage, flush } from "../test-support";
import { encodeWav } from "./wav";

describe("level meter", () => {
  const frame = (value: number): Uint8Array => new Uint8Array(1024).fill(value);
  // Alternating ±amplitude around 128 has an RMS of amplitude / 128.
  const wave = (amplitude: number): Uint8Array =>
    Uint8Array.from({ length: 1024 }, (_, i) => 128 + (i % 2 ? amplitude : -amplitude));

  const cases: [string, Uint8Array, number][] = [
    ["silence", frame(128), 0],
    ["RMS at the threshold (0.015)", wave(1.92), 0],
    // RMS 4/128 = 0.03125: level (0.03125 - 0.015) * 11 = 0.17875, mouth its square root.
    ["a quiet sound", wave(4), Math.sqrt((4 / 128 - 0.015) * 11)],
    ["a loud sound, capped at 0.55", wave(100), 0.55],
  ];
  it.each(cases)("%s", (_name, samples, mouth) => {
    expect(mouthLevel(samples)).toBeCloseTo(mouth, 10);
  });

  const phonemes: [number, number, string][] = [
    [0.08, 500, "aa"], // not above 0.08
    [0, 130, "aa"],
    [0.3, 0, "aa"],
    [0.3, 119, "aa"],
    [0.3, 120, "ih"],
    [0.3, 250, "ou"],
    [0.3, 360, "ee"],
    [0.3, 480, "oh"],
    [0.3, 600, "aa"], // wraps after five shapes
  ];
  it.each(phonemes)("mouth %s at %s ms gives %s", (mouth, now, phoneme) => {
    expect(phonemeFor(mouth, now)).toBe(phoneme);
  });
});

/** A minimal Web Audio stand-in recording what the player builds. */
function fakeAudio() {
  const sources: {
    stop: ReturnType<typeof vi.fn>;
    start: ReturnType<typeof vi.fn>;
    end(): void;
  }[] = [];
  const analysers: { fftSize: number; smoothingTimeConstant: number }[] = [];
  const gainNode = { gain: { value: -1 }, connect: vi.fn() };
  let contexts = 0;
  let level = 128;
  const frames: (() => void)[] = [];
  const context = {
    state: "suspended",
    destination: {},
    resume: vi.fn(async () => {
      context.state = "running";
    }),
    suspend: vi.fn(async () => {
      context.state = "suspended";
    }),
    createGain: vi.fn(() => gainNode),
    decodeAudioData: vi.fn(async (data: ArrayBuffer) => ({ length: data.byteLength })),
    createBufferSource: () => {
      const listeners: (() => void)[] = [];
      const source = {
        buffer: null as unknown,
        connect: vi.fn(),
        addEventListener: (_: string, cb: () => void) => listeners.push(cb),
        start: vi.fn(),
        stop: vi.fn(() => source.end()),
        end: () => listeners.splice(0).forEach((cb) => cb()),
      };
      sources.push(source);
      return source;
    },
    createAnalyser: () => {
      const analyser = {
        fftSize: 2048,
        smoothingTimeConstant: 0,
        connect: vi.fn(),
        getByteTimeDomainData: (out: Uint8Array) => out.fill(level),
      };
      analysers.push(analyser);
      return analyser;
    },
  };
  const platform: PlaybackPlatform = {
    createContext: () => {
      contexts++;
      return context as unknown as AudioContext;
    },
    requestFrame: (cb) => frames.push(cb),
    cancelFrame: (h) => {
      frames[h - 1] = () => undefined;
    },
    now: () => 250,
  };
  return {
    platform,
    context,
    gainNode,
    sources,
    analysers,
    contexts: () => contexts,
    setLevel: (v: number) => (level = v),
    runFrame: () => frames.splice(0).forEach((f) => f()),
  };
}

function player() {
  const audio = fakeAudio();
  const avatar = { setMouth: vi.fn(), setPhoneme: vi.fn() };
  const storage = new MemoryStorage();
  const p = new SpeechPlayer(
    () => avatar as unknown as AvatarController,
    new LocalSettings(() => storage),
    audio.platform,
  );
  return { p, audio, avatar, storage };
}

describe("speech playback", () => {
  it("builds one context and gain, a source and analyser per reply, and moves the mouth", async () => {
    const { p, audio, avatar } = player();
    const bytes = new Uint8Array([1, 2, 3]);
    const first = p.play(bytes);
    await flush();
    expect(audio.context.resume).toHaveBeenCalledOnce();
    expect(audio.gainNode.gain.value).toBe(0.8);
    expect(audio.analysers[0]).toMatchObject({ fftSize: 1024, smoothingTimeConstant: 0.7 });
    expect(audio.sources[0]?.start).toHaveBeenCalledOnce();
    // The decoded data is a copy: the caller's bytes stay usable.
    expect(bytes).toEqual(new Uint8Array([1, 2, 3]));

    audio.setLevel(228);
    audio.runFrame();
    expect(avatar.setMouth).toHaveBeenLastCalledWith(0.55);
    expect(avatar.setPhoneme).toHaveBeenLastCalledWith("ou"); // 250 ms: third shape

    audio.sources[0]?.end();
    await first;
    expect(avatar.setMouth).toHaveBeenLastCalledWith(0);

    const second = p.play(bytes);
    await flush();
    audio.sources[1]?.end();
    await second;
    expect(audio.contexts()).toBe(1);
    expect(audio.context.createGain).toHaveBeenCalledOnce();
    expect(audio.analysers).toHaveLength(2);
  });

  it("reads the level every frame only while a reply plays", async () => {
    const { p, audio, avatar } = player();
    const playing = p.play(new Uint8Array([1]));
    await flush();
    avatar.setMouth.mockClear(); // the stop before each reply closes the mouth
    audio.setLevel(200);
    for (let i = 0; i < 3; i++) audio.runFrame();
    expect(avatar.setMouth).toHaveBeenCalledTimes(3);
    audio.sources[0]?.end();
    await playing;
    avatar.setMouth.mockClear();
    avatar.setPhoneme.mockClear();
    for (let i = 0; i < 3; i++) audio.runFrame();
    expect(avatar.setMouth).not.toHaveBeenCalled();
    expect(avatar.setPhoneme).not.toHaveBeenCalled();
  });

  it("stops a playing reply, closing its mouth, before the next starts", async () => {
    const { p, audio, avatar } = player();
    const first = p.play(new Uint8Array([1]));
    await flush();
    avatar.setMouth.mockClear();
    const second = p.play(new Uint8Array([2]));
    expect(audio.sources[0]?.stop).toHaveBeenCalledOnce();
    expect(avatar.setMouth).toHaveBeenCalledWith(0);
    await first;
    await flush();
    // The first reply's end does not stop the second.
    expect(audio.sources[1]?.stop).not.toHaveBeenCalled();
    p.stop();
    await second;
    expect(audio.sources[1]?.stop).toHaveBeenCalledOnce();
  });

  it("suspends the audio context after a quiet moment and resumes it for the next reply", async () => {
    vi.useFakeTimers();
    try {
      const { p, audio } = player();
      const first = p.play(new Uint8Array([1]));
      await flush();
      audio.sources[0]?.end();
      await first;
      // Still running just before the quiet moment has passed: a follow-up reply pays nothing.
      vi.advanceTimersByTime(SUSPEND_AFTER_MS - 1);
      expect(audio.context.suspend).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1);
      expect(audio.context.suspend).toHaveBeenCalledOnce();
      await flush();
      expect(audio.context.state).toBe("suspended");

      // A reply that starts while a suspension is under way waits for it, then resumes.
      const second = p.play(new Uint8Array([2]));
      await flush();
      expect(audio.context.state).toBe("running");
      expect(audio.sources[1]?.start).toHaveBeenCalledOnce();
      // No suspension while it plays, however long.
      vi.advanceTimersByTime(SUSPEND_AFTER_MS * 5);
      expect(audio.context.suspend).toHaveBeenCalledOnce();
      audio.sources[1]?.end();
      await second;
    } finally {
      vi.useRealTimers();
    }
  });

  it("never starts a reply that was stopped while decoding", async () => {
    const { p, audio } = player();
    const playing = p.play(new Uint8Array([1]));
    p.stop();
    await playing;
    expect(audio.sources).toHaveLength(0);
  });

  it("plays a sound decoded ahead without decoding it again, and reports its failure", async () => {
    const { p, audio } = player();
    const ahead = new Uint8Array([1, 2, 3]);
    p.prepare(ahead);
    p.prepare(ahead); // once only
    expect(audio.context.decodeAudioData).toHaveBeenCalledTimes(1);
    const playing = p.play(ahead);
    await vi.waitFor(() => expect(audio.sources).toHaveLength(1));
    expect(audio.context.decodeAudioData).toHaveBeenCalledTimes(1);
    audio.sources[0]?.end();
    await expect(playing).resolves.toBe(true);

    audio.context.decodeAudioData.mockRejectedValueOnce(new Error("EncodingError"));
    const broken = new Uint8Array([9]);
    p.prepare(broken);
    await expect(p.play(broken)).rejects.toThrow("EncodingError");
    // Taken by its play: a second play decodes afresh.
    void p.play(broken);
    await vi.waitFor(() => expect(audio.context.decodeAudioData).toHaveBeenCalledTimes(3));
  });

  it("wakes a suspended context ahead of a prepared sound, and lets it sleep if none plays", async () => {
    vi.useFakeTimers();
    try {
      const { p, audio } = player();
      expect(audio.context.state).toBe("suspended");
      p.prepare(new Uint8Array([4]));
      await vi.advanceTimersByTimeAsync(0);
      expect(audio.context.resume).toHaveBeenCalledTimes(1);
      expect(audio.context.state).toBe("running");
      await vi.advanceTimersByTimeAsync(SUSPEND_AFTER_MS);
      expect(audio.context.suspend).toHaveBeenCalledTimes(1);
      expect(audio.context.state).toBe("suspended");
    } finally {
      vi.useRealTimers();
    }
  });

  it("reads a PCM WAV file itself, without the browser's decoder", async () => {
    const { p, audio } = player();
    const made: { channels: number; length: number; rate: number; data: Float32Array[] }[] = [];
    Object.assign(audio.context, {
      createBuffer: (channels: number, length: number, rate: number) => {
        const buffer = { channels, length, rate, data: [] as Float32Array[] };
        made.push(buffer);
        return { ...buffer, copyToChannel: (s: Float32Array, c: number) => (buffer.data[c] = s) };
      },
    });
    const playing = p.play(encodeWav(new Float32Array([0.5, -0.5]), 24000));
    await vi.waitFor(() => expect(audio.sources).toHaveLength(1));
    expect(audio.context.decodeAudioData).not.toHaveBeenCalled();
    expect(made).toEqual([
      { channels: 1, length: 2, rate: 24000, data: [new Float32Array([0.5, -0.5])] },
    ]);
    audio.sources[0]?.end();
    await playing;
  });

  it("passes a decoding failure to the caller", async () => {
    const { p, audio } = player();
    audio.context.decodeAudioData.mockRejectedValueOnce(new Error("EncodingError"));
    await expect(p.play(new Uint8Array([0]))).rejects.toThrow("EncodingError");
  });

  it("mutes at once while the mouth keeps following the sound", async () => {
    const { p, audio, avatar, storage } = player();
    void p.play(new Uint8Array([1]));
    await flush();
    p.setMute(true);
    expect(audio.gainNode.gain.value).toBe(0);
    expect(storage.getItem(KEYS.mute)).toBe("1");
    audio.setLevel(200);
    audio.runFrame();
    expect(avatar.setMouth.mock.lastCall?.[0]).toBeGreaterThan(0);
    p.setVolume(0.35);
    expect(audio.gainNode.gain.value).toBe(0);
    p.setMute(false);
    expect(audio.gainNode.gain.value).toBe(0.35);
  });
});
