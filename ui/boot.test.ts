// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { boot, type Page } from "./boot";
import { uiDefaultConfig } from "./config-record";
import { KEYS, LocalSettings } from "./local-settings";
import { readModelSettings } from "./settings/local-controls";
import {
  FakeTrack,
  MemoryStorage,
  fakeMic,
  installFakeHost,
  instantAudio,
  loadPageMarkup,
  removeFakeHost,
  scriptStream,
  type Handler,
} from "./test-support";
import type { DetectorCallbacks, HandsFreePlatform, HandsFreeState } from "./voice/hands-free";

let storage: MemoryStorage;
const $ = <T extends HTMLElement>(id: string): T => document.getElementById(id) as T;

function bootPage(): Promise<Page> {
  const settings = new LocalSettings(() => storage);
  return boot({
    doc: document,
    settings,
    model: readModelSettings(settings),
    playback: instantAudio().platform,
  });
}

const signedIn: Record<string, Handler> = {
  get_config: () => uiDefaultConfig(),
  save_config: () => null,
  proxy_get_account_status: () => ({ has_credentials: true, account_id: "acc" }),
  proxy_validate_stored: () => true,
  get_recent_history: () => [],
  set_input_region: () => null,
};

beforeEach(() => {
  loadPageMarkup();
  storage = new MemoryStorage();
});
afterEach(removeFakeHost);

describe("conversation history", () => {
  const logEntries = (): string[] =>
    [...$("chat-log").children].map((el) => {
      const kind = el.classList.contains("history-divider")
        ? "divider"
        : el.classList.contains("earlier")
          ? "earlier"
          : el.classList.contains("msg")
            ? [...el.classList].find((c) => c === "user" || c === "assistant")
            : el.className;
      return `${kind}: ${el.textContent}`;
    });

  it("shows the stored conversation at start, earlier starts above a divider, a message sent meanwhile below", async () => {
    let answer: (messages: unknown) => void = () => undefined;
    installFakeHost({
      ...signedIn,
      get_recent_history: () => new Promise((resolve) => (answer = resolve)),
    });
    const page = await bootPage();
    page.log.append("user", "いま送った");
    answer([
      { role: "user", content: "前回の話", this_session: false },
      { role: "assistant", content: "うん", this_session: false },
      { role: "system", content: "shown to no one", this_session: false },
      { role: "user", content: 5, this_session: false },
      { role: "assistant", content: "今回の返事", this_session: true },
    ]);
    await page.history;
    expect(logEntries()).toEqual([
      "earlier: 前回の話",
      "earlier: うん",
      "divider: ここから新しい会話",
      "assistant: 今回の返事",
      "user: いま送った",
    ]);
  });

  it.each([
    ["nothing stored", () => [], "話しかけてね…"],
    ["a store that cannot be read", () => Promise.reject("db lock poisoned"), "話しかけてね…"],
    ["an answer that is not a list", () => ({ messages: [] }), "話しかけてね…"],
  ])("%s leaves the empty log with its placeholder", async (_what, handler, placeholder) => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    installFakeHost({ ...signedIn, get_recent_history: handler });
    const page = await bootPage();
    await page.history;
    expect(logEntries()).toEqual([`log-empty: ${placeholder}`]);
    errors.mockRestore();
  });

  it("with only earlier messages ends with the divider, so the new conversation starts below it", async () => {
    installFakeHost({
      ...signedIn,
      get_recent_history: () => [{ role: "user", content: "昨日の話", this_session: false }],
    });
    const page = await bootPage();
    await page.history;
    expect(logEntries()).toEqual(["earlier: 昨日の話", "divider: ここから新しい会話"]);
  });
});

describe("first start", () => {
  it("shows the defaults and writes them back normalised", async () => {
    const host = installFakeHost(signedIn);
    const page = await bootPage();
    expect(page.state.get()).toBe("idle");
    expect($("app").dataset.state).toBe("idle");
    expect($<HTMLInputElement>("volume-slider").value).toBe("80");
    expect($("mute-btn").textContent).toBe("ミュート: OFF");
    expect($("app").classList.contains("input-only")).toBe(false);
    expect($("app").classList.contains("hide-vrm")).toBe(false);
    expect($("app").style.getPropertyValue("--window-opacity")).toBe("1");
    expect(storage.entries()).toEqual({
      [KEYS.alwaysOnTop]: "0",
      [KEYS.volume]: "0.8",
      [KEYS.mute]: "0",
      [KEYS.opacity]: "1",
      [KEYS.inputOnly]: "0",
      [KEYS.modelVisible]: "1",
      [KEYS.modelFlip]: "0",
      [KEYS.streamReplies]: "1",
      [KEYS.handsFree]: "0",
      [KEYS.latency]: "0",
    });
    expect(
      ["stream-replies", "hands-free", "latency-display"].map(
        (id) => $<HTMLInputElement>(id).checked,
      ),
    ).toEqual([true, false, false]);
    expect(host.bridge.window.setAlwaysOnTop).toHaveBeenCalledWith(false);
    expect($("chat-log").querySelector(".log-empty")?.textContent).toBe("話しかけてね…");
  });

  it("normalises odd stored values", async () => {
    installFakeHost(signedIn);
    storage.setItem(KEYS.volume, "loud");
    storage.setItem(KEYS.opacity, "0.1");
    storage.setItem(KEYS.alwaysOnTop, "yes");
    storage.setItem(KEYS.mute, "1");
    storage.setItem(KEYS.inputOnly, "1");
    await bootPage();
    expect(storage.getItem(KEYS.volume)).toBe("0.8");
    expect(storage.getItem(KEYS.opacity)).toBe("0.4");
    expect(storage.getItem(KEYS.alwaysOnTop)).toBe("0");
    expect($("mute-btn").getAttribute("aria-pressed")).toBe("true");
    expect($("app").classList.contains("input-only")).toBe(true);
  });

  it("restores a stored volume above range as 1 and stores slider moves", async () => {
    installFakeHost(signedIn);
    storage.setItem(KEYS.volume, "1.7");
    const page = await bootPage();
    expect(storage.getItem(KEYS.volume)).toBe("1");
    const slider = $<HTMLInputElement>("volume-slider");
    slider.value = "35";
    slider.dispatchEvent(new Event("input"));
    expect(storage.getItem(KEYS.volume)).toBe("0.35");
    expect(page.player.getVolume()).toBe(0.35);
    $("mute-btn").click();
    expect(storage.getItem(KEYS.mute)).toBe("1");
  });

  it("without credentials opens the account overlay, blocks sending and asks to log in", async () => {
    installFakeHost({
      ...signedIn,
      proxy_get_account_status: () => ({ has_credentials: false, account_id: null }),
    });
    await (
      await bootPage()
    ).accountGate;
    expect($("auth-overlay").classList.contains("hidden")).toBe(false);
    expect($<HTMLButtonElement>("send-btn").disabled).toBe(true);
    expect($<HTMLButtonElement>("mic-btn").disabled).toBe(true);
    expect($<HTMLInputElement>("text-input").disabled).toBe(false);
    expect($("chat-log").querySelector(".log-empty")?.textContent).toBe(
      "アカウント画面からログインしてください。",
    );
  });
});

describe("boot order", () => {
  it("wires the composer and every button while the account gate is still checking", async () => {
    let validated: (ok: boolean) => void = () => undefined;
    const host = installFakeHost({
      ...signedIn,
      proxy_validate_stored: () => new Promise<boolean>((resolve) => (validated = resolve)),
      send_text_message: () => ({ assistant_text: "はい" }),
      generate_tts_audio: () => Promise.reject("no voice here"),
    });
    const page = await bootPage();
    expect(host.names()).toContain("proxy_validate_stored");
    $("settings-btn").click();
    expect($("settings-overlay").classList.contains("hidden")).toBe(false);
    $("settings-close").click();
    // A send meanwhile checks the stored account itself and goes out.
    $<HTMLInputElement>("text-input").value = "hi";
    $("send-btn").click();
    await Promise.all(page.turns);
    expect(host.names()).toContain("send_text_message");
    validated(true);
    await page.accountGate;
    expect(page.account.isShown()).toBe(false);
  });

  it("lets a gate that decides after the composer is wired block sending", async () => {
    let validated: (ok: boolean) => void = () => undefined;
    installFakeHost({
      ...signedIn,
      proxy_validate_stored: () => new Promise<boolean>((resolve) => (validated = resolve)),
    });
    const page = await bootPage();
    expect($<HTMLButtonElement>("send-btn").disabled).toBe(false);
    validated(false);
    await page.accountGate;
    expect(page.account.isShown()).toBe(true);
    expect($<HTMLButtonElement>("send-btn").disabled).toBe(true);
    expect($<HTMLButtonElement>("mic-btn").disabled).toBe(true);
    expect($<HTMLInputElement>("text-input").disabled).toBe(false);
  });
});

describe("without the host", () => {
  it("uses the stored configuration, skips the gate and saves back to local storage", async () => {
    storage.setItem(KEYS.config, JSON.stringify({ ...uiDefaultConfig(), provider: "grok" }));
    const page = await bootPage();
    expect(JSON.parse(storage.getItem(KEYS.config) ?? "{}").provider).toBe("open_ai");
    expect(page.account.isShown()).toBe(false);
    expect($<HTMLButtonElement>("send-btn").disabled).toBe(false);
    // This build has no reset page or contact form: their links are hidden, not left dead.
    for (const id of ["forgot-password-link", "contact-link", "contact-title"]) {
      expect($(id).classList.contains("hidden")).toBe(true);
    }
  });

  it("tells in a notice that the turn failed and leaves the bridge's error to the console", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const page = await bootPage();
    await page.turn("こんにちは");
    const last = [...document.querySelectorAll("#chat-log .msg")].at(-1);
    expect(last?.classList.contains("notice")).toBe(true);
    expect(last?.getAttribute("role")).toBe("alert");
    expect(last?.textContent).toMatch(/^うまくいきませんでした。/);
    expect(warn).toHaveBeenCalledWith(expect.stringMatching(/window shell.*make run/));
    warn.mockRestore();
  });
});

describe("settings overlay", () => {
  it("opens with the gear or Ctrl+, and closes with its button or Escape only", async () => {
    installFakeHost(signedIn);
    const page = await bootPage();
    page.account.show(true);
    const key = (init: KeyboardEventInit): KeyboardEvent => {
      const event = new KeyboardEvent("keydown", { ...init, cancelable: true, bubbles: true });
      document.dispatchEvent(event);
      return event;
    };
    expect(key({ key: ",", ctrlKey: true }).defaultPrevented).toBe(true);
    expect(page.settingsOverlay.isShown()).toBe(true);
    key({ key: "Escape" });
    expect(page.settingsOverlay.isShown()).toBe(false);
    expect(page.account.isShown()).toBe(true); // Escape leaves the account overlay open
    $("settings-btn").click();
    expect($("settings-overlay").getAttribute("aria-hidden")).toBe("false");
    $("settings-close").click();
    expect(page.settingsOverlay.isShown()).toBe(false);
  });
});

describe("window dragging", () => {
  const press = (target: Element, type: string, button = 0): Event => {
    const event =
      type === "touchstart"
        ? new Event(type, { bubbles: true, cancelable: true })
        : new MouseEvent(type, { bubbles: true, cancelable: true, button });
    target.dispatchEvent(event);
    return event;
  };

  it("drags from the avatar and the strip, not from controls, the log or overlays", async () => {
    const host = installFakeHost(signedIn);
    await bootPage();
    const drags = host.bridge.window.startDragging as ReturnType<typeof vi.fn>;
    const canvas = $("vrm-canvas");
    const strip = document.querySelector(".window-drag-handle") as HTMLElement;

    expect(press(canvas, "pointerdown").defaultPrevented).toBe(true);
    expect(drags).toHaveBeenCalledTimes(1);
    press(canvas, "pointerdown", 2); // secondary button
    for (const id of ["send-btn", "text-input", "chat-log", "auth-email"])
      press($(id), "pointerdown");
    press(document.querySelector(".status-line") as Element, "pointerdown");
    expect(drags).toHaveBeenCalledTimes(1);

    for (const type of ["pointerdown", "mousedown", "touchstart"]) press(strip, type);
    press(strip, "mousedown", 1);
    expect(drags).toHaveBeenCalledTimes(4);
  });
});

describe("hands-free talk", () => {
  /** A microphone and voice detector stand-in: the test speaks through `callbacks`. */
  function fakeDetector(options: { loadError?: Error } = {}) {
    const shown: HandsFreeState[] = [];
    const track = new FakeTrack();
    const detector = {
      paused: false,
      pause: async () => void (detector.paused = true),
      resume: async () => void (detector.paused = false),
      destroy: async () => undefined,
    };
    const rig = {
      shown,
      track,
      detector,
      callbacks: null as DetectorCallbacks | null,
      platform: {
        getUserMedia: async () => ({ getTracks: () => [track] }) as unknown as MediaStream,
        loadDetector: async (_stream: MediaStream, callbacks: DetectorCallbacks) => {
          if (options.loadError) throw options.loadError;
          rig.callbacks = callbacks;
          return detector;
        },
        show: (state: HandsFreeState) => void shown.push(state),
      } satisfies HandsFreePlatform,
    };
    return rig;
  }

  async function bootWith(
    rig: ReturnType<typeof fakeDetector>,
    mic = fakeMic(),
    audio = instantAudio(),
  ): Promise<Page> {
    const settings = new LocalSettings(() => storage);
    return boot({
      doc: document,
      settings,
      model: readModelSettings(settings),
      playback: audio.platform,
      handsFree: rig.platform,
      capture: mic.platform,
    });
  }

  const handsFreeBox = (): HTMLInputElement => $<HTMLInputElement>("hands-free");
  const toggle = (on: boolean): void => {
    handsFreeBox().checked = on;
    handsFreeBox().dispatchEvent(new Event("change"));
  };
  const lastBubble = (): string => [...document.querySelectorAll(".msg")].at(-1)?.textContent ?? "";

  it("the switch starts and stops listening and is remembered", async () => {
    installFakeHost(signedIn);
    const rig = fakeDetector();
    const page = await bootWith(rig);
    expect(page.handsFree.active).toBe(false);
    toggle(true);
    await vi.waitFor(() => expect(page.handsFree.listening).toBe(true));
    expect(storage.getItem(KEYS.handsFree)).toBe("1");
    expect(rig.shown).toEqual(["starting", "listening"]);
    toggle(false);
    expect(rig.track.stopped).toBe(true);
    expect(rig.shown.at(-1)).toBe("off");
    expect(storage.getItem(KEYS.handsFree)).toBe("0");
  });

  it("switched on when the page was last closed, it listens from the start", async () => {
    installFakeHost(signedIn);
    storage.setItem(KEYS.handsFree, "1");
    const rig = fakeDetector();
    const page = await bootWith(rig);
    await vi.waitFor(() => expect(page.handsFree.listening).toBe(true));
    expect(handsFreeBox().checked).toBe(true);
  });

  it("the user's voice cuts a streamed reply off; the utterance is the next turn", async () => {
    const host = installFakeHost(
      {
        ...signedIn,
        generate_tts_audio: () => ({ audio_base64: btoa("RIFF....WAVE") }),
        transcribe_audio: () => "待って",
      },
      { events: true },
    );
    storage.setItem(KEYS.handsFree, "1");
    const rig = fakeDetector();
    const page = await bootWith(rig);
    await vi.waitFor(() => expect(rig.callbacks).not.toBeNull());
    const first = scriptStream(host);
    const turn = page.turn("話して");
    const id = await first.started;
    first.piece("一つ目なのだ。二つ目");
    await vi.waitFor(() => expect(page.state.get()).toBe("speaking"));

    const second = scriptStream(host);
    rig.callbacks?.onSpeechStart();
    expect(page.state.get()).toBe("listening");
    expect(rig.shown.at(-1)).toBe("hearing");
    await turn;
    expect(first.cancels).toEqual([{ stream_id: id, kept_text: "一つ目なのだ。" }]);
    expect(page.state.get()).toBe("listening"); // the old turn's end leaves the user speaking

    rig.callbacks?.onSpeechEnd(new Float32Array(1600).fill(0.1));
    await second.started;
    const transcribe = host.calls.find((c) => c.cmd === "transcribe_audio");
    const req = transcribe?.args["req"] as { audio_base64: string; mime_type: string };
    expect(req.mime_type).toBe("audio/wav");
    expect(atob(req.audio_base64).slice(0, 4)).toBe("RIFF");
    second.piece("はいなのだ。");
    second.done();
    await Promise.all(page.voiceTurns);
    expect([...document.querySelectorAll(".msg")].map((el) => el.textContent ?? "")).toEqual([
      "話して",
      "一つ目なのだ。",
      "待って",
      "はいなのだ。",
    ]);
    expect(page.state.get()).toBe("idle");
  });

  it("the user's voice stops a whole reply being spoken", async () => {
    installFakeHost({
      ...signedIn,
      send_text_message: () => ({ assistant_text: "長い話なのだ。" }),
      generate_tts_audio: () => ({ audio_base64: btoa("RIFF....WAVE") }),
    });
    storage.setItem(KEYS.handsFree, "1");
    const rig = fakeDetector();
    const audio = instantAudio({ untilStopped: true });
    const page = await bootWith(rig, fakeMic(), audio);
    await vi.waitFor(() => expect(rig.callbacks).not.toBeNull());
    const turn = page.turn("話して");
    await vi.waitFor(() => expect(audio.started()).toBe(1));
    expect(page.state.get()).toBe("speaking");
    rig.callbacks?.onSpeechStart();
    await turn;
    expect(audio.stopped()).toBe(1);
    expect(page.state.get()).toBe("listening");
  });

  it("a sound too short to be speech returns the state to idle", async () => {
    installFakeHost(signedIn);
    storage.setItem(KEYS.handsFree, "1");
    const rig = fakeDetector();
    const page = await bootWith(rig);
    await vi.waitFor(() => expect(rig.callbacks).not.toBeNull());
    rig.callbacks?.onSpeechStart();
    expect(page.state.get()).toBe("listening");
    rig.callbacks?.onMisfire();
    expect(page.state.get()).toBe("idle");
  });

  it("a detector that fails to load turns the switch off and says why", async () => {
    installFakeHost(signedIn);
    const rig = fakeDetector({ loadError: new Error("model missing") });
    const page = await bootWith(rig);
    toggle(true);
    await vi.waitFor(() => expect(handsFreeBox().checked).toBe(false));
    expect(storage.getItem(KEYS.handsFree)).toBe("0");
    expect(lastBubble()).toMatch(/^音声検出を読み込めなかったので/);
    expect(document.querySelector(".msg:last-child")?.classList.contains("notice")).toBe(true);
    expect(page.handsFree.active).toBe(false);
  });

  it("a push-to-talk recording pauses listening until it has ended", async () => {
    installFakeHost({ ...signedIn, stop_speaking: () => null, transcribe_audio: () => " " });
    storage.setItem(KEYS.handsFree, "1");
    const rig = fakeDetector();
    const page = await bootWith(rig);
    await vi.waitFor(() => expect(page.handsFree.listening).toBe(true));
    await page.capture.toggle();
    expect(page.capture.isRecording()).toBe(true);
    expect(page.handsFree.listening).toBe(false);
    expect(rig.shown.at(-1)).toBe("paused");
    // Speech heard meanwhile is not taken.
    rig.callbacks?.onSpeechEnd(new Float32Array(1600));
    expect(page.voiceTurns).toEqual([]);

    await page.capture.toggle();
    await vi.waitFor(() => expect(page.handsFree.listening).toBe(true));
    expect(rig.shown.at(-1)).toBe("listening");
    await Promise.all(page.capture.pending);
  });
});
