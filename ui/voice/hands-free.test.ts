// @vitest-environment happy-dom
// Hands-free listening against a scripted detector: what reaches the page (speech start,
// utterances as WAV, errors), pause and resume around a push-to-talk recording, and the
// microphone's release in every way a session ends.
import { describe, expect, it, vi } from "vitest";
import { FakeTrack } from "../test-support";
import {
  HANDS_FREE_TITLES,
  HandsFree,
  MIC_LOST_TEXT,
  browserHandsFree,
  type DetectorCallbacks,
  type HandsFreeEvents,
  type HandsFreePlatform,
  type HandsFreeState,
  type VoiceDetector,
} from "./hands-free";

class FakeDetector implements VoiceDetector {
  calls: string[] = [];
  constructor(readonly callbacks: DetectorCallbacks) {}
  pause(): Promise<void> {
    this.calls.push("pause");
    return Promise.resolve();
  }
  resume(): Promise<void> {
    this.calls.push("resume");
    return Promise.resolve();
  }
  destroy(): Promise<void> {
    this.calls.push("destroy");
    return Promise.resolve();
  }
  /** Speech confirmed, then ended with these samples. */
  say(samples: number[]): void {
    this.callbacks.onSpeechStart();
    this.callbacks.onSpeechEnd(new Float32Array(samples));
  }
}

interface Rig {
  hf: HandsFree;
  events: { [K in keyof HandsFreeEvents]: ReturnType<typeof vi.fn> };
  opened: MediaStreamConstraints[];
  tracks: FakeTrack[];
  detectors: FakeDetector[];
  shown: HandsFreeState[];
  /** Lets a held detector load finish (when built with `hold`). */
  finishLoad(): void;
  /** The detector of the current session. */
  detector(): FakeDetector;
}

function rig(options: { refuse?: unknown; loadFails?: unknown; hold?: boolean } = {}): Rig {
  const opened: MediaStreamConstraints[] = [];
  const tracks: FakeTrack[] = [];
  const detectors: FakeDetector[] = [];
  const shown: HandsFreeState[] = [];
  let release: () => void = () => undefined;
  const platform: HandsFreePlatform = {
    getUserMedia: async (constraints) => {
      opened.push(constraints);
      if (options.refuse !== undefined) throw options.refuse;
      const track = new FakeTrack();
      tracks.push(track);
      return { getTracks: () => [track] } as unknown as MediaStream;
    },
    loadDetector: async (_stream, callbacks) => {
      if (options.hold) await new Promise<void>((resolve) => (release = resolve));
      if (options.loadFails !== undefined) throw options.loadFails;
      const detector = new FakeDetector(callbacks);
      detectors.push(detector);
      return detector;
    },
    show: (state) => shown.push(state),
  };
  const events = { onSpeechStart: vi.fn(), onUtterance: vi.fn(), onError: vi.fn() };
  const hf = new HandsFree(events, platform);
  return {
    hf,
    events,
    opened,
    tracks,
    detectors,
    shown,
    finishLoad: () => release(),
    detector: () => detectors[detectors.length - 1]!,
  };
}

function wavSamples(wav: Uint8Array): number[] {
  const view = new DataView(wav.buffer, wav.byteOffset, wav.byteLength);
  const out: number[] = [];
  for (let i = 44; i < wav.length; i += 2) out.push(view.getInt16(i, true));
  return out;
}

describe("HandsFree: a conversation", () => {
  it("opens the microphone with echo cancellation, noise suppression and gain control", async () => {
    const r = rig();
    await r.hf.start();
    expect(r.opened).toHaveLength(1);
    expect(r.opened[0]!.audio).toMatchObject({
      echoCancellation: true,
      noiseSuppression: true,
      autoGainControl: true,
    });
    expect(r.hf.listening).toBe(true);
    expect(r.shown).toEqual(["starting", "listening"]);
  });

  it("reports confirmed speech at once and the utterance as a 16 kHz WAV when it ends", async () => {
    const r = rig();
    await r.hf.start();
    const d = r.detector();
    d.callbacks.onSpeechStart();
    expect(r.events.onSpeechStart).toHaveBeenCalledTimes(1);
    expect(r.hf.shown).toBe("hearing");
    expect(r.events.onUtterance).not.toHaveBeenCalled();

    d.callbacks.onSpeechEnd(new Float32Array([0, 0.5, -1]));
    expect(r.events.onUtterance).toHaveBeenCalledTimes(1);
    const wav = r.events.onUtterance.mock.calls[0]![0] as Uint8Array;
    expect(new DataView(wav.buffer, wav.byteOffset).getUint32(24, true)).toBe(16000);
    expect(wavSamples(wav)).toEqual([0, 16384, -32768]);
    expect(r.hf.shown).toBe("listening");

    d.say([0.25]);
    expect(r.events.onSpeechStart).toHaveBeenCalledTimes(2);
    expect(r.events.onUtterance).toHaveBeenCalledTimes(2);
    expect(r.events.onError).not.toHaveBeenCalled();
  });

  it("ignores misfires and any end the detector did not announce as speech", async () => {
    const r = rig();
    await r.hf.start();
    const d = r.detector();
    d.callbacks.onMisfire();
    d.callbacks.onSpeechEnd(new Float32Array([0.1, 0.2]));
    d.callbacks.onSpeechStart();
    d.callbacks.onSpeechEnd(new Float32Array(0));
    expect(r.events.onUtterance).not.toHaveBeenCalled();
    expect(r.events.onSpeechStart).toHaveBeenCalledTimes(1);
    expect(r.hf.shown).toBe("listening");
  });

  it("a second start while on opens nothing more", async () => {
    const r = rig();
    await Promise.all([r.hf.start(), r.hf.start()]);
    await r.hf.start();
    expect(r.opened).toHaveLength(1);
    expect(r.detectors).toHaveLength(1);
  });

  it("a handler that throws does not stop later speech from arriving", async () => {
    const r = rig();
    const uncaught: unknown[] = [];
    const onError = (e: unknown): void => void uncaught.push(e);
    process.on("uncaughtException", onError);
    try {
      r.events.onUtterance.mockImplementationOnce(() => {
        throw new Error("page fault");
      });
      await r.hf.start();
      r.detector().say([0.1]);
      r.detector().say([0.2]);
      await new Promise((resolve) => setTimeout(resolve, 0));
    } finally {
      process.off("uncaughtException", onError);
    }
    expect(r.events.onUtterance).toHaveBeenCalledTimes(2);
    expect(r.hf.listening).toBe(true);
  });
});

describe("HandsFree: pause around a push-to-talk recording", () => {
  it("delivers nothing while paused and drops the speech that was in progress", async () => {
    const r = rig();
    await r.hf.start();
    const d = r.detector();
    d.callbacks.onSpeechStart();
    r.hf.pause();
    expect(d.calls).toEqual(["pause"]);
    expect(r.hf.listening).toBe(false);
    expect(r.hf.shown).toBe("paused");
    d.say([0.3]); // a late frame from the detector's queue
    expect(r.events.onSpeechStart).toHaveBeenCalledTimes(1);

    r.hf.resume();
    expect(d.calls).toEqual(["pause", "resume"]);
    expect(r.hf.shown).toBe("listening");
    d.callbacks.onSpeechEnd(new Float32Array([0.3])); // the end of the dropped speech
    expect(r.events.onUtterance).not.toHaveBeenCalled();
    d.say([0.4]);
    expect(r.events.onUtterance).toHaveBeenCalledTimes(1);
    expect(r.tracks[0]!.stopped).toBe(false); // the microphone stayed open
  });

  it("a pause during start-up holds the new detector paused until resume", async () => {
    const r = rig({ hold: true });
    const started = r.hf.start();
    await vi.waitFor(() => expect(r.opened).toHaveLength(1));
    r.hf.pause();
    r.finishLoad();
    await started;
    expect(r.detector().calls).toEqual(["pause"]);
    expect(r.hf.shown).toBe("paused");
    r.hf.resume();
    expect(r.hf.listening).toBe(true);
  });
});

describe("HandsFree: failures reach onError and leave it off", () => {
  const named = (name: string, message: string): Error =>
    Object.assign(new Error(message), { name });

  it.each<[string, unknown, RegExp, string]>([
    [
      "permission refused",
      named("NotAllowedError", "denied by the user"),
      /^マイクの使用が許可されていないので.*許可してください。$/,
      "denied by the user",
    ],
    [
      "no microphone",
      named("NotFoundError", "no device"),
      /^マイクが見つからないので.*つないで/,
      "no device",
    ],
    [
      "any other failure",
      "device busy",
      /^マイクを開けなかったので.*確かめてください。$/,
      "device busy",
    ],
  ])("microphone: %s", async (_, reason, ja, detail) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const r = rig({ refuse: reason });
    await expect(r.hf.start()).resolves.toBeUndefined();
    expect(r.events.onError).toHaveBeenCalledTimes(1);
    const text = r.events.onError.mock.calls[0]![0] as string;
    expect(text).toMatch(ja);
    expect(text).toMatch(/ハンズフリー会話をオフにしました/);
    // The platform's words go to the console, not to the user.
    expect(text).not.toMatch(/[A-Za-z]/);
    expect(warn).toHaveBeenCalledWith(expect.stringContaining(detail));
    warn.mockRestore();
    expect(r.hf.listening).toBe(false);
    expect(r.hf.active).toBe(false);
    expect(r.shown).toEqual(["starting", "off"]);
  });

  it("a detector that fails to load releases the microphone", async () => {
    const r = rig({ loadFails: new Error("failed to fetch /vad/silero_vad_v5.onnx") });
    await expect(r.hf.start()).resolves.toBeUndefined();
    const text = r.events.onError.mock.calls[0]![0] as string;
    expect(text).toMatch(/^音声検出を読み込めなかったので.*マイクボタンで話しかけてください。$/);
    expect(r.tracks[0]!.stopped).toBe(true);
    expect(r.hf.active).toBe(false);
    expect(r.hf.shown).toBe("off");
  });

  it("a microphone that goes away ends the session and says so", async () => {
    const r = rig();
    await r.hf.start();
    r.tracks[0]!.end();
    expect(r.events.onError).toHaveBeenCalledWith(MIC_LOST_TEXT);
    expect(r.detector().calls).toEqual(["destroy"]);
    expect(r.hf.active).toBe(false);
    r.detector().say([0.1]);
    expect(r.events.onUtterance).not.toHaveBeenCalled();
  });

  it("after a failure, a new start tries again", async () => {
    const r = rig({ refuse: named("NotAllowedError", "denied") });
    await r.hf.start();
    await r.hf.start();
    expect(r.opened).toHaveLength(2);
    expect(r.events.onError).toHaveBeenCalledTimes(2);
  });
});

describe("HandsFree: stop", () => {
  it("releases the microphone, frees the detector and hears nothing more", async () => {
    const r = rig();
    await r.hf.start();
    const d = r.detector();
    r.hf.stop();
    expect(r.tracks[0]!.stopped).toBe(true);
    expect(d.calls).toEqual(["destroy"]);
    expect(r.hf.listening).toBe(false);
    expect(r.hf.shown).toBe("off");
    d.say([0.1]);
    expect(r.events.onSpeechStart).not.toHaveBeenCalled();
    expect(r.events.onUtterance).not.toHaveBeenCalled();

    await r.hf.start(); // on again: a new microphone stream and detector
    expect(r.opened).toHaveLength(2);
    r.detector().say([0.1]);
    expect(r.events.onUtterance).toHaveBeenCalledTimes(1);
  });

  it("during the detector's load: the late detector is freed and the microphone released", async () => {
    const r = rig({ hold: true });
    const started = r.hf.start();
    await vi.waitFor(() => expect(r.opened).toHaveLength(1));
    r.hf.stop();
    expect(r.tracks[0]!.stopped).toBe(true);
    r.finishLoad();
    await started;
    expect(r.detector().calls).toEqual(["destroy"]);
    expect(r.hf.listening).toBe(false);
    expect(r.hf.shown).toBe("off");
    expect(r.events.onError).not.toHaveBeenCalled();
  });

  it("while the microphone is being opened: the late stream is released", async () => {
    let grant: (stream: MediaStream) => void = () => undefined;
    const track = new FakeTrack();
    const loadDetector = vi.fn();
    const hf = new HandsFree(
      { onSpeechStart: vi.fn(), onUtterance: vi.fn(), onError: vi.fn() },
      {
        getUserMedia: () => new Promise((resolve) => (grant = resolve)),
        loadDetector,
        show: () => undefined,
      },
    );
    const started = hf.start();
    hf.stop();
    grant({ getTracks: () => [track] } as unknown as MediaStream);
    await started;
    expect(track.stopped).toBe(true);
    expect(loadDetector).not.toHaveBeenCalled();
    expect(hf.active).toBe(false);
  });
});

describe("browserHandsFree", () => {
  it("marks the microphone button with the listening state", () => {
    document.body.innerHTML = `<button id="mic-btn">🎙</button>`;
    const button = document.getElementById("mic-btn")!;
    browserHandsFree.show("listening");
    expect(button.dataset["handsFree"]).toBe("listening");
    expect(button.title).toBe(HANDS_FREE_TITLES.listening);
    browserHandsFree.show("hearing");
    expect(button.getAttribute("data-hands-free")).toBe("hearing");
    browserHandsFree.show("off");
    expect(button.hasAttribute("data-hands-free")).toBe(false);
    expect(button.hasAttribute("title")).toBe(false);
  });

  it("without media support the start reports an error instead of throwing", async () => {
    const saved = Object.getOwnPropertyDescriptor(globalThis.navigator, "mediaDevices");
    Object.defineProperty(globalThis.navigator, "mediaDevices", {
      value: undefined,
      configurable: true,
    });
    try {
      const onError = vi.fn();
      const hf = new HandsFree({ onSpeechStart: vi.fn(), onUtterance: vi.fn(), onError });
      await hf.start();
      expect(onError).toHaveBeenCalledWith(expect.stringMatching(/^マイクを開けなかったので/));
    } finally {
      if (saved) Object.defineProperty(globalThis.navigator, "mediaDevices", saved);
    }
  });
});
