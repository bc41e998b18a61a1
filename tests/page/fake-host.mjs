// A scripted stand-in for the window shell's command bridge, injected into the page before any
// page script runs (Playwright's addInitScript). `installFakeHost` runs inside the page: it must
// stay self-contained. Every call is recorded in `window.__fakeHost.calls`.
//
// The long-term memory lives in the fake too (and, like the configuration, outlives a reload):
// it starts as `scenario.memoryProfile` / `scenario.memoryUpdatedAt`; its switch is the saved
// configuration's memory.enabled. Setting `window.__fakeHost.memoryError` makes every memory
// command fail with that text until it is cleared.
//
// The model service's key state comes from `scenario.modelStatus` ({env_override, applies}; the
// key itself is kept in the fake's state, never in its saved configuration); check_model_service
// answers `scenario.modelCheck` (a kind, default "ok") after `modelCheckDelayMs`.
//
// With `scenario.streaming` the bridge also delivers host events (`listen`) and streams replies:
// stream_text_message sends `scenario.streamPieces` (default: the reply in one piece) as
// "chat_stream" events, one every `pieceDelayMs`, or, with `stepPieces`, one each time the test
// calls `window.__fakeHost.releasePiece()`; cancel_text_stream ends the stream with the kept text.
export function installFakeHost(scenario) {
  const state = {
    credentials: scenario.credentials ?? true,
    accountId: scenario.accountId ?? "acc-1",
    calls: [],
    /** Every event sent to the page, in order. */
    events: [],
    streams: {},
    /** When set, every memory command fails with this text. */
    memoryError: null,
    /** The model service's API key, as the keyring would keep it. */
    modelKey: scenario.modelKey ?? "",
    releases: 0,
    waiting: [],
    releasePiece() {
      state.releases++;
      wakeStreams();
    },
  };
  const listeners = new Map();
  const emit = (name, payload) => {
    state.events.push({ name, payload });
    // As the real bridge does: the payload travels as JSON text and is parsed for each listener.
    const text = JSON.stringify(payload);
    for (const listener of [...(listeners.get(name) ?? [])]) listener(JSON.parse(text));
  };
  const wakeStreams = () => {
    for (const wake of state.waiting.splice(0)) wake();
  };
  // Piece `index` of `stream`, whose pieces are counted from the releases before it began.
  const nextPiece = async (stream, index) => {
    if (!scenario.stepPieces) return delay(scenario.pieceDelayMs ?? 0);
    while (!stream.cancelled && state.releases - stream.base <= index) {
      await new Promise((wake) => state.waiting.push(wake));
    }
  };
  const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const fail = (text) => Promise.reject(new Error(text)); // WebKit rejects with an Error
  const MEMORY_LIMIT = 600;
  const readMemory = () => {
    const saved = window.sessionStorage.getItem("__fakeHostMemory");
    if (saved) return JSON.parse(saved);
    return { profile: scenario.memoryProfile ?? "", updated_at: scenario.memoryUpdatedAt ?? null };
  };
  const writeMemory = (memory) =>
    window.sessionStorage.setItem("__fakeHostMemory", JSON.stringify(memory));
  const memoryState = () => ({
    ...readMemory(),
    enabled: handlers.get_config()?.memory?.enabled !== false,
    limit: MEMORY_LIMIT,
  });
  // Every memory command: the state after `change`, or the scripted failure (nothing changed).
  const memoryCommand = (change) => {
    if (state.memoryError) return fail(state.memoryError);
    const refused = change();
    return refused ? fail(refused) : memoryState();
  };
  const modelStatus = () => ({
    has_key: state.modelKey !== "",
    env_override: scenario.modelStatus?.env_override ?? false,
    applies: scenario.modelStatus?.applies ?? true,
  });
  const handlers = {
    // The saved configuration outlives a reload of the page, as the host's file does.
    get_config: () => {
      const saved = window.sessionStorage.getItem("__fakeHostConfig");
      return saved ? JSON.parse(saved) : (scenario.config ?? null);
    },
    save_config: ({ cfg }) => {
      window.sessionStorage.setItem("__fakeHostConfig", JSON.stringify(cfg));
      return null;
    },
    proxy_get_account_status: async () => {
      await delay(scenario.statusDelayMs ?? 0);
      return {
        has_credentials: state.credentials,
        account_id: state.credentials ? state.accountId : null,
      };
    },
    proxy_validate_stored: () => scenario.validate ?? true,
    // The stored conversation the log opens with (none unless the scenario gives some).
    get_recent_history: () => scenario.history ?? [],
    // The window's input region as last set (null: the whole window).
    set_input_region: ({ rects }) => {
      state.inputRegion = rects ?? null;
      return null;
    },
    proxy_auth_request: () => null,
    proxy_auth_verify_and_store: ({ code }) => {
      if (code !== scenario.code) return fail("http status 400: invalid code");
      state.credentials = true;
      return state.accountId;
    },
    proxy_login_with_validation: () => {
      state.credentials = true;
      return null;
    },
    proxy_clear_credentials: () => {
      state.credentials = false;
      return null;
    },
    send_text_message: async ({ text }) => {
      await delay(scenario.replyDelayMs ?? 0);
      return { assistant_text: scenario.reply ?? `${text}、なのだ！` };
    },
    generate_tts_audio: async () => {
      await delay(scenario.ttsDelayMs ?? 0);
      if (scenario.ttsError) return fail(scenario.ttsError);
      return { audio_base64: scenario.wavBase64, mime_type: "audio/wav" };
    },
    stream_text_message: async ({ text, stream_id: id }) => {
      const stream = { cancelled: false, kept: "", finished: false, base: state.releases };
      state.streams[id] = stream;
      const pieces = scenario.streamPieces ?? [scenario.reply ?? `${text}、なのだ！`];
      for (let i = 0; i < pieces.length && !stream.cancelled; i++) {
        await nextPiece(stream, i);
        if (stream.cancelled) break;
        emit("chat_stream", { stream_id: id, kind: "piece", text: pieces[i] });
      }
      stream.finished = true;
      if (scenario.streamError && !stream.cancelled) {
        emit("chat_stream", { stream_id: id, kind: "error", error: scenario.streamError });
        return fail(scenario.streamError);
      }
      const stored = stream.cancelled ? stream.kept : pieces.join("").trim();
      emit("chat_stream", {
        stream_id: id,
        kind: "done",
        assistant_text: stored,
        cancelled: stream.cancelled,
      });
      return { assistant_text: stored };
    },
    cancel_text_stream: ({ stream_id: id, kept_text: kept }) => {
      const stream = state.streams[id];
      if (!stream || stream.finished || stream.cancelled) return false;
      stream.cancelled = true;
      stream.kept = (kept ?? "").trim();
      // A stream waiting for its next piece notices at once.
      wakeStreams();
      return true;
    },
    stop_speaking: () => null,
    get_memory_profile: () => memoryCommand(() => null),
    set_memory_profile: ({ text }) =>
      memoryCommand(() => {
        const profile = String(text ?? "").trim();
        const length = [...profile].length;
        if (length > MEMORY_LIMIT) {
          return `the profile is longer than ${MEMORY_LIMIT} characters (${length})`;
        }
        writeMemory({ profile, updated_at: profile ? new Date().toISOString() : null });
        return null;
      }),
    // Written into the configuration in force, as save_config would.
    set_memory_enabled: ({ on }) =>
      memoryCommand(() => {
        const cfg = handlers.get_config() ?? {};
        cfg.memory = { ...cfg.memory, enabled: on === true };
        handlers.save_config({ cfg });
        return null;
      }),
    forget_memory: () =>
      memoryCommand(() => {
        writeMemory({ profile: "", updated_at: null });
        return null;
      }),
    get_model_service_status: () => modelStatus(),
    set_model_service_key: ({ apiKey }) => {
      state.modelKey = String(apiKey ?? "");
      return modelStatus();
    },
    check_model_service: async () => {
      await delay(scenario.modelCheckDelayMs ?? 0);
      const kind = scenario.modelCheck ?? "ok";
      return { ok: kind === "ok", kind, status: kind === "ok" ? 200 : null };
    },
    transcribe_audio: async () => {
      await delay(scenario.transcribeDelayMs ?? 0);
      return scenario.transcript ?? "こんにちは";
    },
  };
  const bridge = {
    async invoke(cmd, args) {
      state.calls.push({ cmd, args });
      const handler = handlers[cmd];
      if (!handler) throw new Error(`unknown command ${cmd}`);
      return handler(args ?? {});
    },
    window: {
      setAlwaysOnTop: async (on) => {
        state.calls.push({ cmd: "window.setAlwaysOnTop", args: { on } });
      },
      startDragging: async () => {
        state.calls.push({ cmd: "window.startDragging", args: {} });
      },
      close: async () => {
        state.calls.push({ cmd: "window.close", args: {} });
      },
    },
    dialog: {
      open: async (options) => {
        state.calls.push({ cmd: "dialog.open", args: options });
        return scenario.dialogPath ?? null;
      },
    },
    opener: {
      openUrl: async (url) => {
        state.calls.push({ cmd: "opener.openUrl", args: { url } });
      },
    },
    convertFileSrc: (path) => `asset://localhost/${encodeURIComponent(path)}`,
  };
  if (scenario.streaming) {
    bridge.listen = (name, callback) => {
      const entries = listeners.get(name) ?? new Set();
      listeners.set(name, entries);
      const entry = (payload) => callback(payload);
      entries.add(entry);
      return () => entries.delete(entry);
    };
  }
  Object.defineProperty(window, "__PEBBLET__", { value: bridge, configurable: false });
  window.__fakeHost = state;
  // Local settings the scenario starts with (as a previous run of the page would have left them).
  if (!window.sessionStorage.getItem("__fakeHostSeeded")) {
    window.sessionStorage.setItem("__fakeHostSeeded", "1");
    for (const [key, value] of Object.entries(scenario.localSettings ?? {})) {
      window.localStorage.setItem(key, value);
    }
  }

  // Keeps every audio context the page makes, so tests can see whether sound is running.
  const Original = window.AudioContext;
  window.__audioContexts = [];
  window.AudioContext = class extends Original {
    constructor(...args) {
      super(...args);
      window.__audioContexts.push(this);
    }
  };
}

/** A mono 16-bit PCM WAV of a sine tone, as Base64. */
export function sineWavBase64({ seconds = 1, hz = 440, rate = 22050, amplitude = 0.5 } = {}) {
  const samples = Math.round(seconds * rate);
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) {
    data.writeInt16LE(
      Math.round(Math.sin((2 * Math.PI * hz * i) / rate) * amplitude * 32767),
      i * 2,
    );
  }
  const header = Buffer.alloc(44);
  header.write("RIFF", 0, "ascii");
  header.writeUInt32LE(36 + data.length, 4);
  header.write("WAVE", 8, "ascii");
  header.write("fmt ", 12, "ascii");
  header.writeUInt32LE(16, 16); // fmt chunk size
  header.writeUInt16LE(1, 20); // PCM
  header.writeUInt16LE(1, 22); // mono
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28); // byte rate
  header.writeUInt16LE(2, 32); // block align
  header.writeUInt16LE(16, 34); // bits per sample
  header.write("data", 36, "ascii");
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]).toString("base64");
}
