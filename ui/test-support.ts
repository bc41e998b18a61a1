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
  /** Sends the page a host event (only with `events`: a bridge without them ignores it). */
  emit(name: string, payload: unknown): void;
}

/**
 * Installs a fake `__PEBBLET__`. A handler's return value is the command's result; a thrown
 * value (or rejected promise) becomes the command's error, as the real bridge delivers it.
 */
export function installFakeHost(
  handlers: Record<string, Handler>,
  options: { events?: boolean } = {},
): FakeHost {
  const calls: FakeHost["calls"] = [];
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const host: FakeHost = {
    calls,
    names: () => calls.map((c) => c.cmd),
    handlers,
    emit: (name, payload) => {
      for (const listener of [...(listeners.get(name) ?? [])]) listener(payload);
    },
    bridge: {
      invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => {
        calls.push({ cmd, args });
        const handler = host.handlers[cmd];
        if (!handler) throw new Error(`fake host: unexpected command ${cmd}`);
        try {
          return await handler(args);
        } catch (reason) {
          // A failure the host gave a kind code comes as {message, code}, as the shell sends it.
          if (typeof reason === "object" && reason !== null && "code" in reason) throw reason;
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
  if (options.events) {
    host.bridge.listen = (name, callback) => {
      const set = listeners.get(name) ?? new Set();
      listeners.set(name, set);
      // Each subscription its own entry, as in the real bridge.
      const entry = (payload: unknown): void => callback(payload);
      set.add(entry);
      return () => void set.delete(entry);
    };
  }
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
 * reject as a broken file would; with `untilStopped` a reply plays until it is stopped.
 */
export function instantAudio(options: { decodeFails?: boolean; untilStopped?: boolean } = {}): {
  platform: import("./voice/playback").PlaybackPlatform;
  started: () => number;
  /** Sounds stopped before their end. */
  stopped: () => number;
} {
  let started = 0;
  let stopped = 0;
  const node = { connect: () => undefined };
  const context = {
    state: "running",
    destination: {},
    resume: async () => undefined,
    suspend: async () => undefined,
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
          if (options.untilStopped) return;
          setTimeout(() => {
            const end = ended;
            ended = null;
            end?.();
          }, 0);
        },
        stop: () => {
          if (!ended) return;
          stopped++;
          const end = ended;
          ended = null;
          end();
        },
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
    stopped: () => stopped,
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

/** The host's side of one stream, driven by the test. */
export interface ScriptedStream {
  /** Resolves with the stream id once the page has asked for the stream. */
  started: Promise<string>;
  piece(text: string): void;
  done(stored?: string): void;
  fail(error: string): void;
  /** The arguments of every cancel_text_stream. */
  cancels: Record<string, unknown>[];
}

/** The scripted streams of each fake host, by stream id (cancels reach the right one). */
const scripted = new WeakMap<FakeHost, Map<string, { cancel(kept: string): boolean }>>();

/**
 * Makes the next stream_text_message of `target` a stream the test drives. One script per
 * stream: script the next before the page asks for it. cancel_text_stream ends the stream it
 * names, as the host does (a "done" event with the kept text, then the command's answer).
 */
export function scriptStream(target: FakeHost): ScriptedStream {
  let id = "";
  let received = "";
  let answer!: (value: unknown) => void;
  let reject!: (reason: unknown) => void;
  let begun!: (id: string) => void;
  let running = false;
  const byId = scripted.get(target) ?? new Map<string, { cancel(kept: string): boolean }>();
  scripted.set(target, byId);
  const script: ScriptedStream = {
    started: new Promise((resolve) => (begun = resolve)),
    piece: (text) => {
      received += text;
      target.emit("chat_stream", { stream_id: id, kind: "piece", text });
    },
    done: (stored = received.trim()) => {
      running = false;
      target.emit("chat_stream", {
        stream_id: id,
        kind: "done",
        assistant_text: stored,
        cancelled: false,
      });
      answer({ assistant_text: stored });
    },
    fail: (error) => {
      running = false;
      target.emit("chat_stream", { stream_id: id, kind: "error", error });
      reject(error);
    },
    cancels: [],
  };
  target.handlers["stream_text_message"] = (args) =>
    new Promise((resolve, rejectAnswer) => {
      id = String(args["stream_id"]);
      running = true;
      answer = resolve;
      reject = rejectAnswer;
      byId.set(id, {
        cancel: (kept) => {
          if (!running) return false;
          running = false;
          target.emit("chat_stream", {
            stream_id: id,
            kind: "done",
            assistant_text: kept,
            cancelled: true,
          });
          answer({ assistant_text: kept });
          return true;
        },
      });
      begun(id);
    });
  target.handlers["cancel_text_stream"] = (args) => {
    const streamId = String(args["stream_id"]);
    const kept = typeof args["kept_text"] === "string" ? args["kept_text"].trim() : "";
    for (const s of all.get(target) ?? []) if (s.id() === streamId) s.record(args);
    return byId.get(streamId)?.cancel(kept) ?? false;
  };
  const entries = all.get(target) ?? [];
  all.set(target, entries);
  entries.push({ id: () => id, record: (args) => void script.cancels.push(args) });
  return script;
}

const all = new WeakMap<
  FakeHost,
  { id: () => string; record: (args: Record<string, unknown>) => void }[]
>();
