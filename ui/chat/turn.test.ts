// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { boot, type Page } from "../boot";
import { KEYS, LocalSettings } from "../local-settings";
import {
  MemoryStorage,
  flush,
  installFakeHost,
  instantAudio,
  loadPageMarkup,
  removeFakeHost,
  scriptStream,
  type FakeHost,
  type Handler,
  type ScriptedStream,
} from "../test-support";
import { uiDefaultConfig } from "../config-record";
import { ACCOUNT_NEEDED_TEXT, TIRED_TEXT } from "./turn";
import { noticeFor } from "./errors";

const WAV_BASE64 = btoa("RIFF....WAVE");
const TODAY = new Date("2024-05-01T12:00:00Z");

let storage: MemoryStorage;
let host: FakeHost;
let page: Page;
let audio: ReturnType<typeof instantAudio>;
/** What happened, in order: host commands and UI states. */
let timeline: string[];

const bubbles = (): string[] =>
  [...document.querySelectorAll("#chat-log .msg")].map(
    (el) =>
      `${["user", "notice"].find((role) => el.classList.contains(role)) ?? "assistant"}: ${el.textContent}`,
  );
const input = (): HTMLInputElement => document.getElementById("text-input") as HTMLInputElement;
const sendDisabled = (): boolean =>
  (document.getElementById("send-btn") as HTMLButtonElement).disabled;
/** What the send button offers: its label, and whether it can be clicked. */
const sendLook = (): { label: string; disabled: boolean } => {
  const send = document.getElementById("send-btn") as HTMLButtonElement;
  return { label: send.textContent ?? "", disabled: send.disabled };
};

async function start(
  handlers: Record<string, Handler>,
  options: { decodeFails?: boolean; events?: boolean } = {},
) {
  host = installFakeHost(
    {
      get_config: () => uiDefaultConfig(),
      save_config: () => null,
      proxy_get_account_status: () => ({ has_credentials: true, account_id: "acc" }),
      proxy_validate_stored: () => true,
      send_text_message: () => ({ assistant_text: "やったのだ！" }),
      generate_tts_audio: () => ({ audio_base64: WAV_BASE64, mime_type: "audio/wav" }),
      get_recent_history: () => [],
      ...handlers,
    },
    { events: options.events ?? false },
  );
  audio = instantAudio(options);
  page = await boot({
    doc: document,
    settings: new LocalSettings(() => storage),
    model: { flip: false, arms: { relax: 1, forward: 0.18, outward: 0.22 } },
    playback: audio.platform,
    now: () => TODAY,
  });
  host.calls.length = 0;
  timeline = [];
  const { invoke } = host.bridge;
  host.bridge.invoke = async (cmd, args) => {
    // The window's input region follows the log as it changes; it is no part of a turn.
    if (cmd === "set_input_region") return null;
    timeline.push(cmd);
    return invoke(cmd, args);
  };
  const set = page.state.set.bind(page.state);
  page.state.set = (s) => {
    timeline.push(`state:${s}`);
    set(s);
  };
}

beforeEach(() => {
  loadPageMarkup();
  storage = new MemoryStorage();
});
afterEach(removeFakeHost);

describe("chat turn", () => {
  it("shows the user's words, the typing indicator, then the spoken reply", async () => {
    let seenWhileWaiting: string[] = [];
    await start({
      send_text_message: (args) => {
        seenWhileWaiting = bubbles();
        // Waiting for the reply, with nothing typed: the button stops it.
        expect(sendLook()).toEqual({ label: "停止", disabled: false });
        return { assistant_text: `了解なのだ: ${String(args.text)} ww` };
      },
    });
    input().value = "  こんにちは  ";
    await page.turn(input().value);

    expect(seenWhileWaiting).toEqual(["user: こんにちは", "assistant: 考え中…"]);
    expect(host.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["proxy_get_account_status", {}],
      ["send_text_message", { text: "こんにちは" }],
      ["generate_tts_audio", { text: "了解なのだ: こんにちは ww", emotion: "happy" }],
    ]);
    expect(timeline.filter((t) => t.startsWith("state:"))).toEqual([
      "state:speaking",
      "state:idle",
    ]);
    expect(audio.started()).toBe(1);
    expect(bubbles()).toEqual(["user: こんにちは", "assistant: 了解なのだ: こんにちは ww"]);
    expect(input().value).toBe("");
    expect(sendLook()).toEqual({ label: "送信", disabled: false });
    expect(storage.getItem(KEYS.dailyCount)).toBe("1");
  });

  it("shows markup in a reply as text", async () => {
    await start({ send_text_message: () => ({ assistant_text: "<img src=x onerror=alert(1)>" }) });
    await page.turn("hi");
    expect(document.querySelector("#chat-log img")).toBeNull();
    expect(bubbles()).toContain("assistant: <img src=x onerror=alert(1)>");
  });

  it.each(["", "   ", "\n\t"])("ignores the blank text %j", async (text) => {
    await start({});
    input().value = text;
    await page.turn(text);
    expect(host.calls).toEqual([]);
    expect(bubbles()).toEqual([]);
  });

  const failures: {
    name: string;
    handlers: Record<string, Handler>;
    decodeFails?: boolean;
    bubble: string;
    gate: boolean;
    /** Speech failures (synthesis, decoding, playback) come after the reply is shown. */
    replyShown?: boolean;
  }[] = [
    {
      name: "an authentication failure",
      handlers: { send_text_message: () => Promise.reject("http status 401: Unauthorized") },
      bubble: noticeFor("auth_required").text,
      gate: true,
    },
    {
      name: "the proxy's daily limit",
      handlers: {
        send_text_message: () => Promise.reject("http status 429: Daily limit exceeded"),
      },
      bubble: noticeFor("daily_limit").text,
      gate: false,
    },
    {
      name: "any other request failure",
      handlers: { send_text_message: () => Promise.reject("http error: connection refused") },
      bubble: noticeFor("unknown").text,
      gate: false,
    },
    {
      name: "no model service (named by the host)",
      handlers: {
        send_text_message: () =>
          Promise.reject({ message: 'http status 503: {"error":"x"}', code: "no_model_service" }),
      },
      bubble: noticeFor("no_model_service").text + "設定を開く",
      gate: false,
    },
    {
      name: "a proxy that is not there (named by the host)",
      handlers: {
        send_text_message: () =>
          Promise.reject({ message: "http error: Couldn't connect", code: "proxy_unreachable" }),
      },
      bubble: noticeFor("proxy_unreachable").text,
      gate: false,
    },
    {
      name: "a speech synthesis failure",
      handlers: {
        generate_tts_audio: () =>
          Promise.reject({ message: "http status 4010: odd", code: "voice_failed" }),
      },
      bubble: noticeFor("voice_failed").text,
      gate: false,
      replyShown: true,
    },
    {
      name: "audio that cannot be decoded",
      handlers: {},
      decodeFails: true,
      bubble: noticeFor("unknown").text,
      gate: false,
      replyShown: true,
    },
    {
      name: "speech that is not Base64",
      handlers: {
        generate_tts_audio: () => ({ audio_base64: "not base64!", mime_type: "audio/wav" }),
      },
      bubble: noticeFor("unknown").text,
      gate: false,
      replyShown: true,
    },
  ];
  it.each(failures)("on $name shows one notice, after the reply if there is one", async (f) => {
    await start(f.handlers, { decodeFails: f.decodeFails ?? false });
    await page.turn("こんにちは");
    await new Promise((r) => setTimeout(r, 0)); // the gate is started, not awaited
    const shown = bubbles();
    const reply = f.replyShown ? ["assistant: やったのだ！"] : [];
    expect(shown.slice(0, -1)).toEqual(["user: こんにちは", ...reply]);
    expect(shown.at(-1)).toBe(`notice: ${f.bubble}`);
    expect(audio.started()).toBe(0);
    expect(page.state.get()).toBe("idle");
    expect(storage.getItem(KEYS.dailyCount)).toBe("1"); // a failed request still counts
    const gateRan = host.names().filter((n) => n === "proxy_get_account_status").length > 1;
    expect(gateRan).toBe(f.gate);
    expect(sendDisabled()).toBe(false); // the gate found valid credentials again
  });

  it("an authentication failure with the account gone leaves sending blocked", async () => {
    await start({
      send_text_message: () => {
        host.handlers.proxy_get_account_status = () => ({
          has_credentials: false,
          account_id: null,
        });
        return Promise.reject("missing proxy credentials");
      },
    });
    await page.turn("hi");
    await new Promise((r) => setTimeout(r, 0));
    expect(sendDisabled()).toBe(true);
    expect(page.account.isShown()).toBe(true);
  });

  it("at the daily limit shows the tired bubble and sends nothing", async () => {
    await start({});
    storage.setItem(KEYS.dailyDate, "2024-05-01");
    storage.setItem(KEYS.dailyCount, "99");
    input().value = "one more";
    await page.turn("one more"); // the hundredth turn runs
    expect(host.names()).toContain("send_text_message");
    host.calls.length = 0;
    input().value = "too many";
    await page.turn("too many");
    expect(host.calls).toEqual([]);
    expect(bubbles().at(-1)).toBe(`assistant: ${TIRED_TEXT}`);
    expect(bubbles()).not.toContain("user: too many");
    expect(input().value).toBe("too many");
    expect(storage.getItem(KEYS.dailyCount)).toBe("100");
  });

  it("without credentials runs the gate and asks for an account", async () => {
    await start({});
    host.handlers.proxy_get_account_status = () => ({ has_credentials: false, account_id: null });
    input().value = "hello";
    await page.turn("hello");
    expect(host.names()).toEqual(["proxy_get_account_status", "proxy_get_account_status"]);
    expect(bubbles()).toEqual([`assistant: ${ACCOUNT_NEEDED_TEXT}`]);
    expect(input().value).toBe("hello");
    expect(page.account.isShown()).toBe(true);
    expect(sendDisabled()).toBe(true);
  });
});

describe("a second send while a turn is checked or sent", () => {
  const phases = [
    // During the account check the input still holds the words: a repeat would send them again.
    { phase: "the account check", held: "proxy_get_account_status", typed: null, left: "" },
    // During the request the input is empty; words typed meanwhile wait there.
    { phase: "the request", held: "send_text_message", typed: "もう一回", left: "もう一回" },
  ] as const;

  it.each(phases)(
    "during $phase a double click and a held Enter send the message once",
    async ({ held, typed, left }) => {
      await start({});
      let release!: () => void;
      const gate = new Promise<void>((resolve) => (release = resolve));
      const handler = host.handlers[held]!;
      host.handlers[held] = async (args) => {
        await gate;
        return handler(args);
      };
      const send = document.getElementById("send-btn") as HTMLButtonElement;
      const field = input();
      field.value = "こんにちは";
      send.click();
      await flush();
      expect(host.names()).toContain(held);

      if (typed !== null) field.value = typed;
      send.click(); // the second click of a double click
      for (let i = 0; i < 5; i++) {
        const enter = new KeyboardEvent("keydown", {
          key: "Enter",
          repeat: i > 0,
          cancelable: true,
        });
        field.dispatchEvent(enter);
        expect(enter.defaultPrevented).toBe(true);
      }
      release();
      await Promise.all(page.turns);

      expect(host.calls.filter((c) => c.cmd === "send_text_message").map((c) => c.args)).toEqual([
        { text: "こんにちは" },
      ]);
      expect(bubbles()).toEqual(["user: こんにちは", "assistant: やったのだ！"]);
      expect(storage.getItem(KEYS.dailyCount)).toBe("1");
      expect(audio.started()).toBe(1);
      expect(field.value).toBe(left);

      // Once the reply has come, sending works again.
      field.value = "またね";
      field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", cancelable: true }));
      await Promise.all(page.turns);
      expect(bubbles().slice(2)).toEqual(["user: またね", "assistant: やったのだ！"]);
    },
  );

  it("a turn stopped for want of an account does not block the next send", async () => {
    await start({});
    host.handlers.proxy_get_account_status = () => ({ has_credentials: false, account_id: null });
    input().value = "hello";
    input().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", cancelable: true }));
    await Promise.all(page.turns);
    expect(bubbles()).toEqual([`assistant: ${ACCOUNT_NEEDED_TEXT}`]);

    host.handlers.proxy_get_account_status = () => ({ has_credentials: true, account_id: "acc" });
    input().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", cancelable: true }));
    await Promise.all(page.turns);
    expect(host.names()).toContain("send_text_message");
    expect(bubbles().slice(1)).toEqual(["user: hello", "assistant: やったのだ！"]);
  });
});

describe("composer", () => {
  it("Enter starts a turn even while sending is disabled; focus moves typing and idle", async () => {
    await start({});
    const field = input();
    field.dispatchEvent(new Event("focus"));
    expect(page.state.get()).toBe("typing");
    field.dispatchEvent(new Event("blur"));
    expect(page.state.get()).toBe("idle");

    page.controls.set(false);
    field.dispatchEvent(new Event("focus"));
    field.value = "hi";
    const enter = new KeyboardEvent("keydown", { key: "Enter", cancelable: true });
    field.dispatchEvent(enter);
    expect(enter.defaultPrevented).toBe(true);
    expect(page.state.get()).toBe("idle");
    await Promise.all(page.turns);
    expect(host.names()).toContain("send_text_message");
  });

  it("the eye button toggles the avatar layer and stores the flag", async () => {
    await start({});
    const eye = document.getElementById("model-toggle-btn") as HTMLButtonElement;
    expect(storage.getItem(KEYS.modelVisible)).toBe("1");
    eye.click();
    expect(document.getElementById("app")?.classList.contains("hide-vrm")).toBe(true);
    expect([eye.getAttribute("aria-pressed"), eye.title]).toEqual(["false", "モデルを表示"]);
    expect(storage.getItem(KEYS.modelVisible)).toBe("0");
    eye.click();
    expect(document.getElementById("app")?.classList.contains("hide-vrm")).toBe(false);
  });

  // What was stored decides the start; anything but "0" or "1" counts as never chosen.
  it.each([
    ["0", true],
    ["1", false],
    [null, false],
    ["false", false],
  ])("a stored visibility of %j starts with the model hidden: %s", async (stored, hidden) => {
    if (stored !== null) storage.setItem(KEYS.modelVisible, stored);
    await start({});
    const eye = document.getElementById("model-toggle-btn") as HTMLButtonElement;
    expect(document.getElementById("app")?.classList.contains("hide-vrm")).toBe(hidden);
    expect(eye.getAttribute("aria-pressed")).toBe(hidden ? "false" : "true");
  });
});

describe("streamed chat turn", () => {
  let stream: ScriptedStream;

  async function startStreamed(handlers: Record<string, Handler> = {}): Promise<void> {
    await start(handlers, { events: true });
    stream = scriptStream(host);
  }

  const ttsTexts = (): string[] =>
    host.calls.filter((c) => c.cmd === "generate_tts_audio").map((c) => String(c.args["text"]));

  it("shows the reply as it streams in and speaks it sentence by sentence", async () => {
    await startStreamed();
    input().value = "こんにちは";
    const turn = page.turn(input().value);
    const id = await stream.started;
    expect(bubbles()).toEqual(["user: こんにちは", "assistant: 考え中…"]);
    expect(sendLook()).toEqual({ label: "停止", disabled: false });
    expect((document.getElementById("mic-btn") as HTMLButtonElement).disabled).toBe(true);

    stream.piece("やったのだ！会えて");
    await flush(20);
    expect(bubbles()).toEqual(["user: こんにちは", "assistant: やったのだ！会えて"]);
    stream.piece("嬉しいのだ。");
    stream.done();
    await turn;

    expect(bubbles()).toEqual(["user: こんにちは", "assistant: やったのだ！会えて嬉しいのだ。"]);
    expect(host.calls.find((c) => c.cmd === "stream_text_message")?.args).toEqual({
      text: "こんにちは",
      stream_id: id,
    });
    expect(host.names()).not.toContain("send_text_message");
    expect(ttsTexts()).toEqual(["やったのだ！", "会えて嬉しいのだ。"]);
    expect(audio.started()).toBe(2);
    expect(timeline.filter((t) => t.startsWith("state:"))).toEqual([
      "state:speaking",
      "state:idle",
    ]);
    expect(sendLook()).toEqual({ label: "送信", disabled: false });
    expect((document.getElementById("mic-btn") as HTMLButtonElement).disabled).toBe(false);
    expect(storage.getItem(KEYS.dailyCount)).toBe("1");
  });

  const failures = [
    {
      error: "http status 401: Unauthorized",
      bubble: noticeFor("auth_required").text,
      gate: true,
    },
    {
      error: "http status 429: Daily limit exceeded",
      bubble: noticeFor("daily_limit").text,
      gate: false,
    },
    { error: "stream ended early", bubble: noticeFor("unknown").text, gate: false },
  ];
  it.each(failures)(
    "a stream failing with $error shows one notice and no partial reply",
    async ({ error, bubble, gate }) => {
      await startStreamed();
      const turn = page.turn("こんにちは");
      await stream.started;
      stream.piece("途中まで");
      await flush(20);
      stream.fail(error);
      await turn;
      await new Promise((r) => setTimeout(r, 0)); // the gate is started, not awaited
      expect(bubbles()).toEqual(["user: こんにちは", `notice: ${bubble}`]);
      const gateRan = host.names().filter((n) => n === "proxy_get_account_status").length > 1;
      expect(gateRan).toBe(gate);
      expect(page.state.get()).toBe("idle");
      expect(storage.getItem(KEYS.dailyCount)).toBe("1");
    },
  );

  // Enter and the mouse cut the companion off alike: words typed are sent (Enter, or a click on
  // 送信); with nothing typed the button is 停止 and only stops.
  const cutOffs = [
    { by: "Enter with words typed", typed: "待って", press: "enter" },
    { by: "a click on 送信 with words typed", typed: "待って", press: "click" },
    { by: "a click on 停止", typed: "", press: "click" },
  ] as const;

  it.each(cutOffs)("$by cuts the reply off where it got to", async ({ typed, press }) => {
    await startStreamed();
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    host.handlers["generate_tts_audio"] = async (args) => {
      // The second sentence's speech is slow: the first is all that is heard.
      if (String(args["text"]).startsWith("二")) await held;
      return { audio_base64: WAV_BASE64, mime_type: "audio/wav" };
    };
    const first = page.turn("話して");
    const id = await stream.started;
    stream.piece("一つ目なのだ。二つ目なのだ。三つ目");
    for (let i = 0; i < 50 && audio.started() < 1; i++) await flush();
    expect(audio.started()).toBe(1);
    expect(sendLook()).toEqual({ label: "停止", disabled: false });

    // The guard lets the next message through once the reply has begun.
    const next = scriptStream(host);
    input().value = typed;
    input().dispatchEvent(new Event("input"));
    expect(sendLook().label).toBe(typed === "" ? "停止" : "送信");
    if (press === "click") (document.getElementById("send-btn") as HTMLButtonElement).click();
    else input().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", cancelable: true }));
    if (typed !== "") await next.started;
    else await flush(10);
    expect(stream.cancels).toEqual([{ stream_id: id, kept_text: "一つ目なのだ。" }]);
    release();
    await first;
    if (typed !== "") {
      next.piece("はいなのだ。");
      next.done();
    }
    await Promise.all(page.turns);
    const spoken = ["user: 話して", "assistant: 一つ目なのだ。"];
    expect(bubbles()).toEqual(
      typed === "" ? spoken : [...spoken, "user: 待って", "assistant: はいなのだ。"],
    );
    expect(host.names().filter((n) => n === "stream_text_message")).toHaveLength(
      typed === "" ? 1 : 2,
    );
    expect(audio.started()).toBe(typed === "" ? 1 : 2);
    expect(page.state.get()).toBe("idle");
    expect(sendLook()).toEqual({ label: "送信", disabled: false });
  });

  it("with the reply setting off the turn asks for the whole reply", async () => {
    storage.setItem(KEYS.streamReplies, "0");
    await startStreamed();
    await page.turn("こんにちは");
    expect(host.names()).toEqual([
      "proxy_get_account_status",
      "send_text_message",
      "generate_tts_audio",
    ]);
    expect(bubbles()).toEqual(["user: こんにちは", "assistant: やったのだ！"]);
  });

  it("with the latency switch on each turn logs one line and shows it", async () => {
    storage.setItem(KEYS.latency, "1");
    const lines: string[] = [];
    const info = console.info;
    console.info = (line: string) => void lines.push(line);
    try {
      await startStreamed();
      const turn = page.turn("こんにちは");
      await stream.started;
      stream.piece("はい。");
      stream.done();
      await turn;
    } finally {
      console.info = info;
    }
    expect(lines).toHaveLength(1);
    expect(lines[0]).toMatch(
      /^Pebblet latency: first token \d+ ms, first sound \d+ ms, end of turn \d+ ms$/,
    );
    const line = document.getElementById("latency-line")!;
    expect(line.classList.contains("hidden")).toBe(false);
    expect(line.textContent).toMatch(/^初回文字 \d+ms \/ 初回音声 \d+ms \/ 終了 \d+ms$/);
  });
});
