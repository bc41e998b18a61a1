// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { nullAvatar } from "../avatar/controller";
import { boot, type Page } from "../boot";
import { ChatLog } from "../chat/log";
import { uiDefaultConfig } from "../config-record";
import { KEYS, LocalSettings } from "../local-settings";
import { readModelSettings } from "../settings/local-controls";
import {
  MemoryStorage,
  fakeMic,
  flush,
  installFakeHost,
  instantAudio,
  loadPageMarkup,
  removeFakeHost,
  scriptStream,
  type FakeHost,
  type Handler,
} from "../test-support";
import { SpeechPlayer } from "./playback";
import { ReplyPipeline, ReplyVoice, speakReply, type ReplyTiming } from "./reply";

const WAV_BASE64 = btoa("RIFF....WAVE");
const REPLY = "やったのだ！";

/** A promise the test resolves when it likes. */
function held(): { promise: Promise<void>; release: () => void } {
  let release!: () => void;
  const promise = new Promise<void>((resolve) => (release = resolve));
  return { promise, release };
}

// ---- The pipeline on its own: a real speech player on a stand-in audio platform ------------

interface Rig {
  voice: ReplyVoice;
  audio: ReturnType<typeof instantAudio>;
  /** What happened, in order: bubbles, UI states, host commands, sounds started. */
  events: string[];
  recording: { open: boolean };
  run(timing: ReplyTiming): Promise<void>;
}

function rig(options: { decodeFails?: boolean } = {}): Rig {
  const events: string[] = [];
  const logEl = document.createElement("div");
  document.body.replaceChildren(logEl);
  const log = new ChatLog(logEl);
  const append = log.append.bind(log);
  log.append = (role, text) => {
    events.push(`bubble:${text}`);
    return append(role, text);
  };
  const audio = instantAudio(options);
  const context = audio.platform.createContext();
  const decode = context.decodeAudioData.bind(context);
  context.decodeAudioData = (data: ArrayBuffer) => {
    events.push("decode");
    return decode(data);
  };
  const player = new SpeechPlayer(() => nullAvatar, new LocalSettings(() => null), audio.platform);
  const play = player.play.bind(player);
  player.play = async (bytes, mayStart) => {
    const played = await play(bytes, mayStart);
    if (played) events.push("played");
    return played;
  };
  const recording = { open: false };
  const voice = new ReplyVoice(player, () => recording.open);
  const state = { set: (s: string) => void events.push(`state:${s}`) };
  return {
    voice,
    audio,
    events,
    recording,
    run: (timing) => {
      log.showTyping();
      return speakReply({ log, state, voice }, voice.claim(), REPLY, "happy", timing);
    },
  };
}

let host: FakeHost;
let synthesis: ReturnType<typeof held>;

beforeEach(() => {
  synthesis = held();
  synthesis.release();
  host = installFakeHost({
    generate_tts_audio: async () => {
      await synthesis.promise;
      return { audio_base64: WAV_BASE64, mime_type: "audio/wav" };
    },
  });
});
afterEach(removeFakeHost);

describe("reply pipeline", () => {
  it.each<[ReplyTiming, string[]]>([
    // The chat turn: the typing indicator stays until the speech is ready.
    ["with-speech", [`bubble:${REPLY}`, "state:speaking", "decode", "played"]],
    // The proactive turn: the reply and the speaking motion cover the synthesis.
    ["before-speech", [`bubble:${REPLY}`, "state:speaking", "decode", "played"]],
  ])("%s: shows the reply, then speaks it", async (timing, after) => {
    const r = rig();
    synthesis = held();
    const running = r.run(timing);
    await flush();
    expect(host.names()).toEqual(["generate_tts_audio"]);
    expect(document.querySelector(".typing") !== null).toBe(timing === "with-speech");
    const before = r.events.length;
    synthesis.release();
    await running;
    expect(r.events).toEqual(after);
    expect(before).toBe(timing === "with-speech" ? 0 : 2);
    expect(host.calls[0]?.args).toEqual({ text: REPLY, emotion: "happy" });
    expect(r.audio.started()).toBe(1);
    expect(document.querySelector(".typing")).toBeNull();
  });

  const failures: {
    name: string;
    timing: ReplyTiming;
    arrange: (r: Rig) => void;
    error: string;
    events: string[];
  }[] = [
    {
      name: "a synthesis failure (chat turn)",
      timing: "with-speech",
      arrange: () => {
        host.handlers["generate_tts_audio"] = () => Promise.reject("http status 503: down");
      },
      error: "http status 503: down",
      events: [`bubble:${REPLY}`],
    },
    {
      name: "a synthesis failure (proactive turn)",
      timing: "before-speech",
      arrange: () => {
        host.handlers["generate_tts_audio"] = () => Promise.reject("http status 503: down");
      },
      error: "http status 503: down",
      events: [`bubble:${REPLY}`, "state:speaking"],
    },
    {
      name: "speech that is not Base64",
      timing: "with-speech",
      arrange: () => {
        host.handlers["generate_tts_audio"] = () => ({ audio_base64: "not base64!" });
      },
      error: "",
      events: [`bubble:${REPLY}`],
    },
  ];
  it.each(failures)("on $name the reply is shown, then the failure passed on", async (f) => {
    const r = rig();
    f.arrange(r);
    const outcome = await r.run(f.timing).then(
      () => "resolved",
      (reason: unknown) => `rejected: ${String(reason)}`,
    );
    expect(outcome).toContain(`rejected: ${f.error}`);
    expect(r.events).toEqual(f.events);
    expect(r.audio.started()).toBe(0);
  });

  it("audio that cannot be decoded fails after the reply and its speaking state", async () => {
    const r = rig({ decodeFails: true });
    await expect(r.run("with-speech")).rejects.toThrow("EncodingError");
    expect(r.events).toEqual([`bubble:${REPLY}`, "state:speaking", "decode"]);
  });

  const superseded: {
    name: string;
    timing: ReplyTiming;
    /** Done while the speech is being synthesised. */
    meanwhile: (r: Rig) => void;
    events: string[];
  }[] = [
    {
      name: "a newer turn claimed the voice",
      timing: "with-speech",
      meanwhile: (r) => void r.voice.claim(),
      events: [`bubble:${REPLY}`],
    },
    {
      name: "a recording was started and stopped again (a stop)",
      timing: "with-speech",
      meanwhile: (r) => r.voice.stop(),
      events: [`bubble:${REPLY}`],
    },
    {
      name: "a recording is open (chat turn)",
      timing: "with-speech",
      meanwhile: (r) => (r.recording.open = true),
      events: [`bubble:${REPLY}`],
    },
    {
      name: "a recording is open (proactive turn)",
      timing: "before-speech",
      meanwhile: (r) => {
        r.voice.stop(); // what the microphone button does first
        r.recording.open = true;
      },
      events: [`bubble:${REPLY}`, "state:speaking"],
    },
  ];
  it.each(superseded)("never plays once $name; the reply is still shown", async (c) => {
    const r = rig();
    synthesis = held();
    const running = r.run(c.timing);
    await flush();
    c.meanwhile(r);
    synthesis.release();
    await running;
    expect(r.events).toEqual(c.events);
    expect(r.audio.started()).toBe(0);
  });

  it("never plays when the microphone opens while the audio is being decoded", async () => {
    const r = rig();
    const context = r.audio.platform.createContext();
    const decode = context.decodeAudioData.bind(context);
    context.decodeAudioData = (data: ArrayBuffer) => {
      r.recording.open = true;
      return decode(data);
    };
    await r.run("with-speech");
    expect(r.events).toEqual([`bubble:${REPLY}`, "state:speaking", "decode"]);
    expect(r.audio.started()).toBe(0);
  });
});

// ---- The chat turn and the proactive turn on the booted page share it ------------------------

describe("chat and proactive turns on the page", () => {
  let storage: MemoryStorage;
  let page: Page;
  let audio: ReturnType<typeof instantAudio>;
  let mic: ReturnType<typeof fakeMic>;
  let tick: () => void;

  async function start(handlers: Record<string, Handler> = {}): Promise<void> {
    host = installFakeHost({
      get_config: () => uiDefaultConfig(),
      save_config: () => null,
      proxy_get_account_status: () => ({ has_credentials: true, account_id: "acc" }),
      proxy_validate_stored: () => true,
      stop_speaking: () => null,
      transcribe_audio: () => "こんにちは",
      send_text_message: (args) => ({
        assistant_text: String(args["text"]).startsWith("今のユーザー状態") ? "ねえねえ" : REPLY,
      }),
      generate_tts_audio: async () => {
        await synthesis.promise;
        return { audio_base64: WAV_BASE64, mime_type: "audio/wav" };
      },
      ...handlers,
    });
    const settings = new LocalSettings(() => storage);
    audio = instantAudio();
    mic = fakeMic();
    page = await boot({
      doc: document,
      settings,
      model: readModelSettings(settings),
      playback: audio.platform,
      capture: mic.platform,
      createAvatar: () => null,
      proactiveTimer: { every: (_ms, callback) => (tick = callback) },
    });
    page.config.get()!.proactive.enabled = true;
  }

  const bubbles = (): string[] =>
    [...document.querySelectorAll("#chat-log .msg")].map((el) => el.textContent ?? "");

  /** Starts a turn of `kind` and gives its promise once its speech is being synthesised. */
  async function turnUntilSynthesis(kind: "chat" | "proactive"): Promise<{ turn: Promise<void> }> {
    synthesis = held();
    let turn: Promise<void>;
    if (kind === "chat") {
      turn = page.turn("こんにちは");
    } else {
      tick();
      turn = page.proactive.turns.at(-1)!;
    }
    for (let i = 0; i < 50 && !host.names().includes("generate_tts_audio"); i++) await flush();
    expect(host.names()).toContain("generate_tts_audio");
    return { turn }; // wrapped: an async function would otherwise wait for the turn itself
  }

  beforeEach(() => {
    loadPageMarkup();
    storage = new MemoryStorage();
  });

  it.each([
    ["chat", REPLY],
    ["proactive", "ねえねえ"],
  ] as const)(
    "a %s turn's speech that arrives while the user records is shown, not played",
    async (kind, reply) => {
      await start();
      const { turn } = await turnUntilSynthesis(kind);
      await page.capture.toggle();
      expect(page.capture.isRecording()).toBe(true);
      synthesis.release();
      await turn;
      expect(audio.started()).toBe(0);
      expect(bubbles()).toContain(reply);
      // The microphone was never shared with a reply; it is still open.
      expect(mic.tracks[0]?.stopped).toBe(false);
      expect(document.getElementById("mic-btn")?.getAttribute("aria-pressed")).toBe("true");
      if (kind === "proactive") expect(storage.getItem(KEYS.proactiveCount)).toBe("1");

      synthesis = held();
      synthesis.release();
      await page.capture.toggle();
      await new Promise((r) => setTimeout(r, 5));
      await Promise.all(page.capture.pending);
      // The recording's own turn is answered and spoken as usual.
      expect(audio.started()).toBe(1);
    },
  );

  it("a chat turn started while a proactive remark is synthesised speaks alone", async () => {
    await start();
    const { turn: proactive } = await turnUntilSynthesis("proactive");
    const proactiveSynthesis = synthesis;
    synthesis = held();
    synthesis.release();
    await page.turn("こんにちは");
    expect(audio.started()).toBe(1);
    proactiveSynthesis.release();
    await proactive;
    expect(audio.started()).toBe(1);
    expect(bubbles()).toEqual(["ねえねえ", "こんにちは", REPLY]);
  });
});

// ---- Streamed replies: the bubble grows, sentences are spoken as they complete ----------------

/** A speech player whose sounds end when the test says (or when stopped). */
function manualPlayer() {
  const sounds: { text: string; end: () => void }[] = [];
  let stops = 0;
  const decoder = new TextDecoder();
  const player = {
    play: (bytes: Uint8Array, mayStart: () => boolean) =>
      new Promise<boolean>((resolve) => {
        if (!mayStart()) {
          resolve(false);
          return;
        }
        sounds.push({ text: decoder.decode(bytes), end: () => resolve(true) });
      }),
    stop: () => {
      stops++;
      sounds.at(-1)?.end();
    },
  };
  return { player, sounds, stops: () => stops };
}

describe("streamed reply pipeline", () => {
  const speech = (text: string) => ({ audio_base64: btoa(unescape(encodeURIComponent(text))) });

  function streamRig(options: { streamed?: boolean } = {}) {
    host = installFakeHost(
      {
        send_text_message: () => ({ assistant_text: "まとめて返すのだ。" }),
        generate_tts_audio: (args) => speech(String(args["text"])),
      },
      { events: true },
    );
    const stream = scriptStream(host);
    const logEl = document.createElement("div");
    document.body.replaceChildren(logEl);
    const log = new ChatLog(logEl);
    const manual = manualPlayer();
    const recording = { open: false };
    const voice = new ReplyVoice(manual.player, () => recording.open);
    const states: string[] = [];
    const emotions: string[] = [];
    const warnings: string[] = [];
    const replies = new ReplyPipeline({
      log,
      state: { set: (s) => void states.push(s) },
      voice,
      avatar: () => ({ setEmotion: (e) => void emotions.push(e) }),
      streamed: () => options.streamed ?? true,
      warn: (message) => void warnings.push(message),
    });
    const bubbles = (): string[] =>
      [...logEl.querySelectorAll(".msg")].map((el) => el.textContent ?? "");
    const tts = (): string[] =>
      host.calls.filter((c) => c.cmd === "generate_tts_audio").map((c) => String(c.args["text"]));
    const run = (text = "こんにちは"): Promise<string> => {
      log.showTyping();
      return replies.reply({ text, claim: voice.claim(), timing: "with-speech" });
    };
    /** Lets the page take in what the host sent. */
    const settle = (): Promise<void> => flush(20);
    return {
      stream,
      log,
      replies,
      voice,
      recording,
      manual,
      states,
      emotions,
      warnings,
      bubbles,
      tts,
      run,
      settle,
    };
  }

  it("grows the bubble with every piece and speaks each sentence as it completes", async () => {
    const r = streamRig();
    const reply = r.run();
    const id = await r.stream.started;
    expect(id).toMatch(/^[A-Za-z0-9_-]{1,64}$/);
    expect(host.calls[0]).toEqual({
      cmd: "stream_text_message",
      args: { text: "こんにちは", stream_id: id },
    });
    expect(r.bubbles()).toEqual(["考え中…"]);

    r.stream.piece("こんにちは！今日は");
    await r.settle();
    // The typing indicator gives way to the first piece; the first sentence is being voiced.
    expect(r.bubbles()).toEqual(["こんにちは！今日は"]);
    expect(r.tts()).toEqual(["こんにちは！"]);
    expect(r.manual.sounds.map((s) => s.text)).toEqual(["こんにちは！"]);
    expect(r.states).toEqual(["speaking"]);

    r.stream.piece("いい天気なのだ。散歩");
    await r.settle();
    expect(r.bubbles()).toEqual(["こんにちは！今日はいい天気なのだ。散歩"]);
    expect(r.tts()).toEqual(["こんにちは！", "今日はいい天気なのだ。"]);

    r.stream.piece("する？ ");
    r.stream.done();
    await r.settle();
    expect(r.bubbles()).toEqual(["こんにちは！今日はいい天気なのだ。散歩する？"]);
    expect(r.tts()).toEqual(["こんにちは！", "今日はいい天気なのだ。", "散歩する？"]);
    for (let i = 0; i < 3; i++) {
      r.manual.sounds[i]?.end();
      await r.settle();
    }
    await expect(reply).resolves.toBe("こんにちは！今日はいい天気なのだ。散歩する？");
    expect(r.manual.sounds.map((s) => s.text)).toEqual([
      "こんにちは！",
      "今日はいい天気なのだ。",
      "散歩する？",
    ]);
    expect(r.replies.busy).toBe(false);
  });

  it("judges the mood on the text so far and settles it on the whole reply", async () => {
    const r = streamRig();
    const reply = r.run();
    await r.stream.started;
    r.stream.piece("うーん。");
    r.stream.piece("でも");
    await r.settle();
    r.stream.piece("やったのだ！");
    r.stream.done();
    await r.settle();
    r.manual.sounds[0]?.end();
    await r.settle();
    r.manual.sounds[1]?.end();
    await reply;
    expect(r.emotions).toEqual(["confused", "happy"]);
    expect(
      host.calls.filter((c) => c.cmd === "generate_tts_audio").map((c) => c.args["emotion"]),
    ).toEqual(["confused", "happy"]);
  });

  it("barge-in stops the sound, cancels the stream and keeps only what was spoken", async () => {
    const r = streamRig();
    const reply = r.run();
    const id = await r.stream.started;
    r.stream.piece("一つ目なのだ。二つ目なのだ。三つ");
    await r.settle();
    expect(r.manual.sounds.map((s) => s.text)).toEqual(["一つ目なのだ。"]);
    expect(r.replies.streaming).toBe(true);

    r.replies.interrupt();
    // Pieces the host sent before it saw the cancel are ignored.
    r.stream.piece("目なのだ。");
    await r.settle();
    await expect(reply).resolves.toBe("一つ目なのだ。");
    expect(r.stream.cancels).toEqual([{ stream_id: id, kept_text: "一つ目なのだ。" }]);
    expect(r.bubbles()).toEqual(["一つ目なのだ。"]);
    expect(r.manual.stops()).toBeGreaterThan(0);
    // The second sentence, already synthesised, never sounds.
    expect(r.manual.sounds.map((s) => s.text)).toEqual(["一つ目なのだ。"]);
    expect(r.replies.busy).toBe(false);
  });

  it("barge-in before anything was spoken leaves no reply bubble", async () => {
    const r = streamRig();
    host.handlers["generate_tts_audio"] = () => new Promise(() => undefined);
    const reply = r.run();
    const id = await r.stream.started;
    r.stream.piece("まだ話していないのだ。");
    await r.settle();
    r.replies.interrupt();
    await expect(reply).resolves.toBe("");
    expect(r.stream.cancels).toEqual([{ stream_id: id, kept_text: "" }]);
    expect(r.bubbles()).toEqual([]);
  });

  it("barge-in after the stream has ended cuts the speech and the bubble, not the host", async () => {
    const r = streamRig();
    const reply = r.run();
    await r.stream.started;
    r.stream.piece("一つ目。二つ目。");
    r.stream.done();
    await r.settle();
    r.replies.interrupt();
    await expect(reply).resolves.toBe("一つ目。");
    expect(r.stream.cancels).toEqual([]);
    expect(r.bubbles()).toEqual(["一つ目。"]);
  });

  it("a stream that fails takes its partial reply and speech away and rejects", async () => {
    const r = streamRig();
    const reply = r.run();
    await r.stream.started;
    r.stream.piece("途中まで。ここ");
    await r.settle();
    r.stream.fail("http status 502: upstream closed");
    await expect(reply).rejects.toMatchObject({ message: "http status 502: upstream closed" });
    expect(r.bubbles()).toEqual([]); // the turn then shows its error bubble
    expect(r.manual.stops()).toBeGreaterThan(0);
    expect(r.replies.busy).toBe(false);
  });

  it("a sentence whose speech fails is skipped; the rest is spoken, then the failure reported", async () => {
    const r = streamRig();
    host.handlers["generate_tts_audio"] = (args) =>
      String(args["text"]).startsWith("二")
        ? Promise.reject("http status 503: engine busy")
        : speech(String(args["text"]));
    const reply = r.run();
    await r.stream.started;
    r.stream.piece("一つ目。二つ目。三つ目。");
    r.stream.done();
    await r.settle();
    r.manual.sounds[0]?.end();
    await r.settle();
    r.manual.sounds[1]?.end();
    await expect(reply).rejects.toMatchObject({ message: "http status 503: engine busy" });
    expect(r.manual.sounds.map((s) => s.text)).toEqual(["一つ目。", "三つ目。"]);
    expect(r.bubbles()).toEqual(["一つ目。二つ目。三つ目。"]);
    expect(r.warnings).toHaveLength(1);
    expect(r.warnings[0]).toContain("二つ目。");
  });

  it("a recording opened meanwhile keeps the rest of the reply silent; the text still grows", async () => {
    const r = streamRig();
    const reply = r.run();
    await r.stream.started;
    r.stream.piece("一つ目。");
    r.voice.stop(); // what the microphone button does first
    r.recording.open = true;
    r.stream.piece("二つ目。");
    r.stream.done();
    await r.settle();
    await expect(reply).resolves.toBe("一つ目。二つ目。");
    expect(r.manual.sounds).toEqual([]);
    expect(r.bubbles()).toEqual(["一つ目。二つ目。"]);
  });

  it("with the setting off the whole reply is asked for and spoken at once", async () => {
    const r = streamRig({ streamed: false });
    const reply = r.run();
    await r.settle();
    r.manual.sounds[0]?.end();
    await expect(reply).resolves.toBe("まとめて返すのだ。");
    expect(host.names()).toEqual(["send_text_message", "generate_tts_audio"]);
    expect(r.manual.sounds.map((s) => s.text)).toEqual(["まとめて返すのだ。"]);
  });
});
