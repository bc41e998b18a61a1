// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { nullAvatar } from "./avatar/controller";
import { DAILY_LIMIT, DailyUsage } from "./chat/daily-usage";
import { ChatLog } from "./chat/log";
import { uiDefaultConfig, type QuilloConfig } from "./config-record";
import { KEYS, LocalSettings } from "./local-settings";
import {
  ProactiveCounter,
  ProactiveTalk,
  intervalFromField,
  proactivePrompt,
  proactiveTurn,
  tickSkipReason,
  type ProactiveDeps,
} from "./proactive";
import {
  MemoryStorage,
  flush,
  installFakeHost,
  removeFakeHost,
  scriptStream,
  type FakeHost,
  type ScriptedStream,
} from "./test-support";
import { UiStateStore, type UiState } from "./ui-state";
import { ReplyPipeline, ReplyVoice } from "./voice/reply";

const WAV_BASE64 = btoa("RIFF....WAVE");

let storage: MemoryStorage;
let settings: LocalSettings;
let clock: Date;
let cfg: QuilloConfig;
let saves: number;
let host: FakeHost;
let timeline: string[];
let recordingOpen: boolean;
let cardOpen: boolean;
/** The reply setting; without the host's events the pipeline asks for whole replies anyway. */
let streamed: boolean;

function deps(overrides: Partial<ProactiveDeps> = {}): ProactiveDeps {
  const now = (): Date => clock;
  const logEl = document.createElement("div");
  document.body.replaceChildren(logEl);
  const state = new UiStateStore(() => nullAvatar);
  const set = state.set.bind(state);
  state.set = (s: UiState) => {
    timeline.push(`state:${s}`);
    set(s);
  };
  const log = new ChatLog(logEl);
  const voice = new ReplyVoice(
    {
      play: async (_bytes, mayStart) => {
        if (!mayStart()) return false;
        timeline.push("play");
        return true;
      },
      stop: () => void timeline.push("stop"),
    },
    () => recordingOpen,
  );
  return {
    config: {
      get: () => cfg,
      save: async () => void saves++,
    },
    state,
    usage: new DailyUsage(settings, now),
    counter: new ProactiveCounter(settings, now),
    log,
    voice,
    replies: new ReplyPipeline({
      log,
      state,
      voice,
      avatar: () => nullAvatar,
      streamed: () => streamed,
    }),
    now,
    cardOpen: () => cardOpen,
    ...overrides,
  };
}

const bubbles = (): string[] =>
  [...document.querySelectorAll(".msg")].map((el) => el.textContent ?? "");

beforeEach(() => {
  storage = new MemoryStorage();
  settings = new LocalSettings(() => storage);
  clock = new Date("2024-05-01T12:00:00Z");
  cfg = uiDefaultConfig();
  cfg.proactive.enabled = true;
  saves = 0;
  timeline = [];
  recordingOpen = false;
  cardOpen = false;
  streamed = true;
  host = installFakeHost({
    send_text_message: () => {
      timeline.push(`send:${bubbles().join("|")}`);
      return { assistant_text: "最近どうなのだ？" };
    },
    generate_tts_audio: () => {
      timeline.push(`tts:${bubbles().join("|")}`);
      return { audio_base64: WAV_BASE64, mime_type: "audio/wav" };
    },
  });
});
afterEach(removeFakeHost);

describe("interval field", () => {
  it.each([
    ["3", 5],
    ["", 120],
    ["0", 120],
    ["abc", 120],
    ["1000", 1000],
    ["5", 5],
    ["-10", 5],
    ["30", 30],
  ])("%j gives %d minutes", (raw, minutes) => {
    expect(intervalFromField(raw)).toBe(minutes);
  });

  it("stores the rule's value, shows it in the field and saves the whole copy", () => {
    const d = deps();
    const checkbox = document.createElement("input");
    checkbox.type = "checkbox";
    const field = document.createElement("input");
    field.type = "number";
    const timer = { every: (): void => undefined };
    cfg.proactive.enabled = false;
    cfg.proactive.daily_max = 0;
    new ProactiveTalk(d, timer).setUp(checkbox, field);
    expect(checkbox.checked).toBe(false);
    expect(field.value).toBe("120");
    expect(cfg.proactive.daily_max).toBe(100);
    expect(saves).toBe(0);

    field.value = "3";
    field.dispatchEvent(new Event("change"));
    expect(cfg.proactive.interval_minutes).toBe(5);
    expect(field.value).toBe("5");
    checkbox.checked = true;
    checkbox.dispatchEvent(new Event("change"));
    expect(cfg.proactive.enabled).toBe(true);
    expect(saves).toBe(2);
  });
});

describe("prompt", () => {
  it.each([
    ["gaming", "ゲーム中"],
    ["work", "仕事中"],
    ["watching_video", "動画視聴中"],
    ["idle", "暇な時間"],
    ["working", "作業中"],
    ["sleeping", "作業中"],
  ])("status %s is named %s", (status, label) => {
    expect(proactivePrompt(status)).toBe(
      `今のユーザー状態は「${label}」。短い雑談か質問を1つ、優しく話しかけて。`,
    );
  });
});

describe("tick conditions", () => {
  const minute = 60_000;
  it.each<[string, () => void, string | null]>([
    ["first tick after enabling (no time stored)", () => undefined, null],
    ["off", () => (cfg.proactive.enabled = false), "off"],
    [
      "maximum reached",
      () => {
        cfg.proactive.daily_max = 2;
        storage.setItem(KEYS.proactiveDate, "2024-05-01");
        storage.setItem(KEYS.proactiveCount, "2");
      },
      "maximum-reached",
    ],
    [
      "yesterday's maximum does not count",
      () => {
        cfg.proactive.daily_max = 2;
        storage.setItem(KEYS.proactiveDate, "2024-04-30");
        storage.setItem(KEYS.proactiveCount, "2");
      },
      null,
    ],
    [
      "interval not passed",
      () => storage.setItem(KEYS.proactiveLastAt, String(clock.getTime() - 119 * minute)),
      "too-soon",
    ],
    [
      "interval just passed",
      () => storage.setItem(KEYS.proactiveLastAt, String(clock.getTime() - 120 * minute)),
      null,
    ],
    ["the settings card is open", () => (cardOpen = true), "card-open"],
    [
      "an interval below 5 counts as 5",
      () => {
        cfg.proactive.interval_minutes = 1;
        storage.setItem(KEYS.proactiveLastAt, String(clock.getTime() - 4 * minute));
      },
      "too-soon",
    ],
  ])("%s", (_, arrange, reason) => {
    arrange();
    expect(tickSkipReason(deps())).toBe(reason);
  });

  it("does nothing without a configuration", () => {
    expect(tickSkipReason(deps({ config: { get: () => null, save: async () => undefined } }))).toBe(
      "no-config",
    );
  });

  it.each<[string, (d: ProactiveDeps) => void]>([
    ["the input has the focus", (d) => d.state.set("typing")],
    [
      "the daily usage limit is reached",
      () => {
        storage.setItem(KEYS.dailyDate, "2024-05-01");
        storage.setItem(KEYS.dailyCount, String(DAILY_LIMIT));
      },
    ],
  ])("a due tick starts no turn while %s", async (_, arrange) => {
    const d = deps();
    arrange(d);
    const talk = new ProactiveTalk(d, { every: () => undefined });
    talk.tick();
    await Promise.all(talk.turns);
    expect(host.names()).toEqual([]);
    expect(bubbles()).toEqual([]);
  });

  it.each<UiState>(["listening", "thinking", "speaking"])(
    "no turn while the state is %s",
    async (s) => {
      const d = deps();
      d.state.set(s);
      await proactiveTurn(d);
      expect(host.names()).toEqual([]);
    },
  );
});

describe("proactive turn", () => {
  it("shows the reply before requesting its speech, then counts and stores the time", async () => {
    const d = deps();
    await proactiveTurn(d);
    expect(host.calls).toEqual([
      { cmd: "send_text_message", args: { text: proactivePrompt("working") } },
      { cmd: "generate_tts_audio", args: { text: "最近どうなのだ？", emotion: "neutral" } },
    ]);
    expect(timeline).toEqual([
      "stop",
      "send:考え中…",
      "state:speaking",
      "tts:最近どうなのだ？",
      "play",
      "state:idle",
    ]);
    expect(bubbles()).toEqual(["最近どうなのだ？"]);
    expect(storage.getItem(KEYS.dailyCount)).toBe("1");
    expect(storage.getItem(KEYS.proactiveCount)).toBe("1");
    expect(storage.getItem(KEYS.proactiveDate)).toBe("2024-05-01");
    expect(storage.getItem(KEYS.proactiveLastAt)).toBe(String(clock.getTime()));
  });

  it.each(["send_text_message", "generate_tts_audio"])(
    "a failing %s is silent and records nothing but the use",
    async (failing) => {
      host.handlers[failing] = () => {
        throw "http status 500: boom";
      };
      const d = deps();
      await proactiveTurn(d);
      const expected = failing === "send_text_message" ? [] : ["最近どうなのだ？"];
      expect(bubbles()).toEqual(expected);
      expect(document.querySelector(".typing")).toBeNull();
      expect(d.state.get()).toBe("idle");
      expect(storage.getItem(KEYS.dailyCount)).toBe("1");
      expect(storage.getItem(KEYS.proactiveCount)).not.toBe("1");
      expect(storage.getItem(KEYS.proactiveLastAt)).toBeNull();
      // Nothing recorded: the very next tick is due again.
      expect(tickSkipReason(d)).toBeNull();
    },
  );

  it("a daily maximum of 2 allows two completed turns; failed ones do not count", async () => {
    cfg.proactive.daily_max = 2;
    cfg.proactive.interval_minutes = 5;
    const d = deps();
    const talk = new ProactiveTalk(d, { every: () => undefined });
    const advance = (): void => void (clock = new Date(clock.getTime() + 6 * 60_000));
    host.handlers["send_text_message"] = () => {
      throw "down";
    };
    talk.tick();
    await Promise.all(talk.turns);
    host.handlers["send_text_message"] = () => ({ assistant_text: "ねえ" });
    for (let i = 0; i < 3; i++) {
      talk.tick();
      await Promise.all(talk.turns);
      advance();
    }
    expect(host.names().filter((n) => n === "send_text_message")).toHaveLength(3);
    expect(storage.getItem(KEYS.proactiveCount)).toBe("2");
    expect(tickSkipReason(d)).toBe("maximum-reached");
  });
});

describe("streamed proactive turn", () => {
  /** The host with events, and a stream the test drives. */
  function streaming(): ScriptedStream {
    const handlers = host.handlers;
    host = installFakeHost(handlers, { events: true });
    return scriptStream(host);
  }

  it("shows the remark as it streams in, speaks it by sentence, then counts it", async () => {
    const stream = streaming();
    const d = deps();
    const turn = proactiveTurn(d);
    await stream.started;
    expect(bubbles()).toEqual(["考え中…"]);
    stream.piece("ねえ、元気？");
    await flush(20);
    expect(bubbles()).toEqual(["ねえ、元気？"]); // the prompt itself is never shown
    stream.piece("お茶にする？");
    stream.done();
    await turn;
    expect(host.calls.map((c) => c.cmd)).toEqual([
      "stream_text_message",
      "generate_tts_audio",
      "generate_tts_audio",
    ]);
    expect(host.calls[0]?.args["text"]).toBe(proactivePrompt("working"));
    expect(timeline.filter((t) => t === "play")).toHaveLength(2);
    expect(storage.getItem(KEYS.proactiveCount)).toBe("1");
    expect(d.state.get()).toBe("idle");
  });

  it("a failed stream is silent and records nothing but the use", async () => {
    const stream = streaming();
    const d = deps();
    const turn = proactiveTurn(d);
    await stream.started;
    stream.piece("ねえ");
    await flush(20);
    stream.fail("http status 500: boom");
    await turn;
    expect(bubbles()).toEqual([]);
    expect(storage.getItem(KEYS.dailyCount)).toBe("1");
    expect(storage.getItem(KEYS.proactiveLastAt)).toBeNull();
  });

  it("starts no turn while another reply is still streaming in", async () => {
    const stream = streaming();
    const d = deps();
    const first = proactiveTurn(d);
    await stream.started;
    await proactiveTurn(d); // the state is still "idle": only the pipeline knows
    expect(host.names()).toEqual(["stream_text_message"]);
    stream.done("ねえ");
    await first;
  });
});

describe("a proactive request slower than the tick", () => {
  it("is not joined by a second turn: one request, one count, one remark", async () => {
    let release!: () => void;
    const slow = new Promise<void>((resolve) => (release = resolve));
    host.handlers["send_text_message"] = async () => {
      await slow;
      return { assistant_text: "ねえねえ" };
    };
    let tick!: () => void;
    const talk = new ProactiveTalk(deps(), { every: (_ms, callback) => (tick = callback) });
    talk.setUp(null, null);
    tick();
    for (let i = 0; i < 3; i++) {
      clock = new Date(clock.getTime() + 30_000);
      tick(); // the request is still out: the interval has not been recorded yet
    }
    expect(talk.turns).toHaveLength(1);
    release();
    await Promise.all(talk.turns);

    expect(host.names()).toEqual(["send_text_message", "generate_tts_audio"]);
    expect(bubbles()).toEqual(["ねえねえ"]);
    expect(timeline.filter((t) => t === "play")).toHaveLength(1);
    expect(storage.getItem(KEYS.dailyCount)).toBe("1");
    expect(storage.getItem(KEYS.proactiveCount)).toBe("1");

    // Once it has ended, a tick after the interval starts the next one.
    clock = new Date(clock.getTime() + 120 * 60_000);
    tick();
    await Promise.all(talk.turns);
    expect(storage.getItem(KEYS.proactiveCount)).toBe("2");
  });

  it("a failed turn does not keep the next tick from trying again", async () => {
    host.handlers["send_text_message"] = () => Promise.reject("http status 500: boom");
    const talk = new ProactiveTalk(deps(), { every: () => undefined });
    talk.tick();
    await Promise.all(talk.turns);
    talk.tick();
    await Promise.all(talk.turns);
    expect(host.names()).toEqual(["send_text_message", "send_text_message"]);
  });
});

describe("proactive counter across a UTC midnight", () => {
  it("resets at midnight UTC, not local midnight, and a turn ending after it starts the new day", () => {
    const counter = new ProactiveCounter(settings, () => clock);
    clock = new Date("2024-05-01T23:59:30Z");
    counter.recordCompleted();
    counter.recordCompleted();
    expect(counter.today()).toBe(2);

    clock = new Date("2024-05-02T00:00:10Z");
    counter.recordCompleted();
    expect(storage.getItem(KEYS.proactiveDate)).toBe("2024-05-02");
    expect(counter.today()).toBe(1);

    clock = new Date("2024-05-03T00:00:00Z");
    expect(counter.today()).toBe(0);
    expect(storage.getItem(KEYS.proactiveCount)).toBe("0");
  });

  it("reads a missing or broken count and time as 0", () => {
    const counter = new ProactiveCounter(settings, () => clock);
    storage.setItem(KEYS.proactiveDate, "2024-05-01");
    storage.setItem(KEYS.proactiveCount, "many");
    storage.setItem(KEYS.proactiveLastAt, "soon");
    expect(counter.today()).toBe(0);
    expect(counter.lastAt()).toBe(0);
  });
});
