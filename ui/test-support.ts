// Shared fixtures for the page's unit tests: the real page markup in the test document, a
// scripted stand-in for the host's command bridge and in-memory local storage.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { vi } from "vitest";
import type { PebbletBridge } from "./host";

// A path, not a URL object: under happy-dom the global URL is the DOM's, not Node's.
const pageHtml = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "index.html"), "utf8");

/** Puts the page's own body markup into the test document (its script is not run). */
export function loadPageMarkup(doc: Document = document): void {
  const body = /<body>([\s\S]*)<\/body>/.exec(pageHtml)?.[1];
  if (body === undefined) throw new Error("index.html has no body");
  doc.body.innerHTML = body;
}

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeHost {
  bridge: PebbletBridge;
  /** Every command called, in order, with its arguments. */
  calls: { cmd: string; args: Record<string, unknown> }[];
  names(): string[];
  handlers: Record<string, Handler>;
}

/**
 * Installs a fake `__PEBBLET__`. A handler's return value is the command's result; a thrown
 * value (or rejected promise) becomes the command's error, as the real bridge delivers it.
 */
export function installFakeHost(handlers: Record<string, Handler>): FakeHost {
  const calls: FakeHost["calls"] = [];
  const host: FakeHost = {
    calls,
    names: () => calls.map((c) => c.cmd),
    handlers,
    bridge: {
      invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => {
        calls.push({ cmd, args });
        const handler = host.handlers[cmd];
        if (!handler) throw new Error(`fake host: unexpected command ${cmd}`);
        try {
          return await handler(args);
        } catch (reason) {
          // WebKit rejects with an Error carrying the host's text.
          throw new Error(typeof reason === "string" ? reason : String(reason), { cause: reason });
        }
      }),
      window: {
        setAlwaysOnTop: vi.fn(async () => undefined),
        startDragging: vi.fn(async () => undefined),
        close: vi.fn(async () => undefined),
      },
      dialog: { open: vi.fn(async () => null) },
      opener: { openUrl: vi.fn(async () => undefined) },
      convertFileSrc: vi.fn((p: string) => `asset://localhost/${encodeURIComponent(p)}`),
    },
  };
  globalThis.__PEBBLET__ = host.bridge;
  return host;
}

export function removeFakeHost(): void {
  globalThis.__PEBBLET__ = undefined;
}

/** A Storage held in a Map. */
export class MemoryStorage implements Storage {
  private readonly items = new Map<string, string>();
  get length(): number {
    return this.items.size;
  }
  clear(): void {
    this.items.clear();
  }
  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }
  key(index: number): string | null {
    return [...this.items.keys()][index] ?? null;
  }
  removeItem(key: string): void {
    this.items.delete(key);
  }
  setItem(key: string, value: string): void {
    this.items.set(key, String(value));
  }
  entries(): Record<string, string> {
    return Object.fromEntries(this.items);
  }
}

/** Storage whose every use throws, as a forbidden or broken store does. */
export const throwingStorage = {
  getItem: () => {
    throw new Error("SecurityError");
  },
  setItem: () => {
    throw new Error("QuotaExceededError");
  },
  removeItem: () => {
    throw new Error("SecurityError");
  },
} as unknown as Storage;

/** Lets every pending promise callback run. */
export async function flush(times = 10): Promise<void> {
  for (let i = 0; i < times; i++) await Promise.resolve();
}

/**
 * An audio platform whose replies "play" for one timer tick; `decodeFails` makes decoding
 * reject as a broken file would.
 */
export function instantAudio(options: { decodeFails?: boolean } = {}): {
  platform: import("./voice/playback").PlaybackPlatform;
  started: () => number;
} {
  let started = 0;
  const node = { connect: () => undefined };
  const context = {
    state: "running",
    destination: {},
    resume: async () => undefined,
    createGain: () => ({ ...node, gain: { value: 1 } }),
    decodeAudioData: async () => {
      if (options.decodeFails) throw new Error("EncodingError: Unable to decode audio data");
      return {};
    },
    createAnalyser: () => ({ ...node, fftSize: 0, getByteTimeDomainData: () => undefined }),
    createBufferSource: () => {
      let ended: (() => void) | null = null;
      return {
        ...node,
        addEventListener: (_: string, cb: () => void) => (ended = cb),
        start: () => {
          started++;
          setTimeout(() => ended?.(), 0);
        },
        stop: () => ended?.(),
      };
    },
  };
  return {
    platform: {
      createContext: () => context as unknown as AudioContext,
      requestFrame: () => 0,
      cancelFrame: () => undefined,
      now: () => 0,
    },
    started: () => started,
  };
}

/** A microphone track: records whether it was stopped; `end()` ends it as a lost device does. */
export class FakeTrack extends EventTarget {
  stopped = false;
  stop(): void {
    this.stopped = true;
  }
  end(): void {
    this.dispatchEvent(new Event("ended"));
  }
}

/** A MediaRecorder whose one chunk of `data` arrives after its stop, as in browsers. */
export class FakeRecorder extends EventTarget {
  state: RecordingState = "inactive";
  constructor(
    readonly mimeType: string,
    private readonly data: Uint8Array,
  ) {
    super();
  }
  start(): void {
    this.state = "recording";
    setTimeout(() => this.dispatchEvent(new Event("start")), 0);
  }
  /** Stopped by the page, or (called by a test) ending by itself. */
  stop(): void {
    this.state = "inactive";
    // As browsers do: the data and the stop event arrive after stop() has returned.
    setTimeout(() => {
      const chunk = Object.assign(new Event("dataavailable"), {
        data: new Blob([this.data as BlobPart]),
      });
      this.dispatchEvent(chunk);
      this.dispatchEvent(Object.assign(new Event("dataavailable"), { data: new Blob([]) }));
      this.dispatchEvent(new Event("stop"));
    }, 0);
  }
}

export interface Mic {
  platform: import("./voice/capture").CapturePlatform;
  tracks: FakeTrack[];
  recorders: { options: MediaRecorderOptions | undefined; recorder: FakeRecorder }[];
  opened: MediaStreamConstraints[];
}

/** A microphone and recorder stand-in that records what the page opens and creates. */
export function fakeMic(
  options: { supported?: string[]; ownType?: string; data?: Uint8Array; refuse?: Error } = {},
): Mic {
  const mic: Mic = { tracks: [], recorders: [], opened: [], platform: null as never };
  mic.platform = {
    getUserMedia: async (constraints) => {
      mic.opened.push(constraints);
      if (options.refuse) throw options.refuse;
      const track = new FakeTrack();
      mic.tracks.push(track);
      return { getTracks: () => [track] } as unknown as MediaStream;
    },
    isTypeSupported: (t) => (options.supported ?? ["audio/webm;codecs=opus"]).includes(t),
    createRecorder: (_stream, recorderOptions) => {
      const type = options.ownType ?? recorderOptions?.mimeType ?? "";
      const recorder = new FakeRecorder(type, options.data ?? new Uint8Array([1, 2, 3, 4, 5]));
      mic.recorders.push({ options: recorderOptions, recorder });
      return recorder as unknown as MediaRecorder;
    },
  };
  return mic;
}
