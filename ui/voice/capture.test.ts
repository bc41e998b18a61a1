// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { boot, type Page } from "../boot";
import {
  EMPTY_RECORDING_TEXT,
  EMPTY_TRANSCRIPT_TEXT,
  base64OfBytes,
  isEmptyRecording,
  mp4HasMediaData,
  preferredMimeType,
  recordingType,
  sentMimeType,
} from "./capture";
import { noticeFor } from "../chat/errors";
import { uiDefaultConfig } from "../config-record";
import { LocalSettings } from "../local-settings";
import { readModelSettings } from "../settings/local-controls";
import {
  MemoryStorage,
  fakeMic,
  flush,
  installFakeHost,
  instantAudio,
  loadPageMarkup,
  removeFakeHost,
  type FakeHost,
  type Handler,
  type Mic,
} from "../test-support";

/** An MP4 box: 32-bit size, four-letter type, payload. */
function box(type: string, payload: number[] = []): number[] {
  const size = 8 + payload.length;
  return [size >>> 24, (size >>> 16) & 255, (size >>> 8) & 255, size & 255]
    .concat([...type].map((c) => c.charCodeAt(0)))
    .concat(payload);
}
const HEADER_ONLY_MP4 = new Uint8Array([
  ...box("ftyp", [0x69, 0x73, 0x6f, 0x6d, 0, 0, 2, 0]),
  ...box("moov", box("mvhd", new Array<number>(20).fill(0))),
]);
const MP4_WITH_AUDIO = new Uint8Array([...HEADER_ONLY_MP4, ...box("mdat", [1, 2, 3, 4, 5, 6])]);

describe("MIME type", () => {
  it.each<[string, string[], string | null]>([
    [
      "everything supported",
      ["audio/webm;codecs=opus", "audio/ogg", "audio/webm"],
      "audio/webm;codecs=opus",
    ],
    [
      "ogg opus before plain webm",
      ["audio/webm", "audio/ogg;codecs=opus"],
      "audio/ogg;codecs=opus",
    ],
    ["plain ogg only", ["audio/ogg"], "audio/ogg"],
    ["none of the four (WebKitGTK)", ["audio/mp4"], null],
  ])("%s", (_, supported, preferred) => {
    expect(preferredMimeType((t) => supported.includes(t))).toBe(preferred);
  });

  it.each<[string, string | null, string, string]>([
    ["audio/webm;codecs=opus", "audio/webm;codecs=opus", "audio/webm;codecs=opus", "audio/webm"],
    ["audio/mp4;codecs=mp4a.40.2", null, "audio/mp4;codecs=mp4a.40.2", "audio/mp4"],
    ["", "audio/ogg;codecs=opus", "audio/ogg;codecs=opus", "audio/ogg"],
    ["", null, "audio/webm", "audio/webm"],
    [";codecs=opus", null, ";codecs=opus", "audio/webm"],
  ])("recorder %j, preferred %j: recorded as %j, sent as %j", (own, preferred, type, sent) => {
    expect(recordingType(own, preferred)).toBe(type);
    expect(sentMimeType(type)).toBe(sent);
  });
});

describe("Base64", () => {
  it.each([0, 1, 2, 3, 32767, 32768, 32769, 100_003])("%d bytes encode as the whole", (n) => {
    const bytes = new Uint8Array(n);
    for (let i = 0; i < n; i++) bytes[i] = (i * 7919 + 13) & 255;
    expect(base64OfBytes(bytes)).toBe(Buffer.from(bytes).toString("base64"));
  });
});

describe("empty recordings", () => {
  it.each<[string, Uint8Array, string, boolean]>([
    ["no bytes", new Uint8Array(), "audio/webm", true],
    ["an MP4 header alone", HEADER_ONLY_MP4, "audio/mp4;codecs=mp4a.40.2", true],
    ["an MP4 with media data", MP4_WITH_AUDIO, "audio/mp4", false],
    ["an empty mdat", new Uint8Array([...HEADER_ONLY_MP4, ...box("mdat")]), "audio/mp4", true],
    [
      "an mdat running to the end (size 0)",
      new Uint8Array([...HEADER_ONLY_MP4, 0, 0, 0, 0, 0x6d, 0x64, 0x61, 0x74, 9, 9]),
      "audio/mp4",
      false,
    ],
    ["bytes that are no MP4", new Uint8Array([1, 2, 3]), "audio/mp4", true],
    ["a WebM (not inspected)", new Uint8Array([0x1a, 0x45, 0xdf, 0xa3]), "audio/webm", false],
  ])("%s", (_, bytes, type, empty) => {
    expect(isEmptyRecording(bytes, type)).toBe(empty);
    if (type.startsWith("audio/mp4")) expect(mp4HasMediaData(bytes)).toBe(!empty);
  });
});

// ---- The microphone button on the booted page --------------------------------------------

let storage: MemoryStorage;
let host: FakeHost;
let page: Page;
let timeline: string[];

async function start(mic: Mic, handlers: Record<string, Handler> = {}): Promise<void> {
  host = installFakeHost({
    get_config: () => uiDefaultConfig(),
    save_config: () => null,
    proxy_get_account_status: () => ({ has_credentials: true, account_id: "acc" }),
    proxy_validate_stored: () => true,
    stop_speaking: () => null,
    transcribe_audio: () => "こんにちは",
    send_text_message: () => ({ assistant_text: "やあなのだ" }),
    generate_tts_audio: () => ({ audio_base64: btoa("RIFF....WAVE"), mime_type: "audio/wav" }),
    get_recent_history: () => [],
    ...handlers,
  });
  const settings = new LocalSettings(() => storage);
  page = await boot({
    doc: document,
    settings,
    model: readModelSettings(settings),
    playback: instantAudio().platform,
    capture: mic.platform,
    createAvatar: () => null,
    proactiveTimer: { every: () => undefined },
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
  const stop = page.player.stop.bind(page.player);
  page.player.stop = () => {
    timeline.push("playback-stop");
    stop();
  };
}

const micButton = (): HTMLButtonElement => document.getElementById("mic-btn") as HTMLButtonElement;
const bubbles = (): string[] =>
  [...document.querySelectorAll("#chat-log .msg")].map((el) => el.textContent ?? "");

/** Clicks the microphone twice and waits for the recording's whole handling. */
async function recordOnce(): Promise<void> {
  await page.capture.toggle();
  await page.capture.toggle();
  await new Promise((r) => setTimeout(r, 5));
  await Promise.all(page.capture.pending);
  await Promise.all(page.turns);
}

beforeEach(() => {
  loadPageMarkup();
  storage = new MemoryStorage();
});
afterEach(removeFakeHost);

describe("voice capture", () => {
  it("records, releases the microphone at once, transcribes and answers", async () => {
    const mic = fakeMic({ data: new Uint8Array([0x1a, 0x45, 0xdf, 0xa3, 1, 2]) });
    await start(mic);
    await page.capture.toggle();
    expect(timeline).toEqual(["playback-stop", "stop_speaking", "state:listening"]);
    expect(mic.opened).toEqual([{ audio: true }]);
    expect(mic.recorders[0]?.options).toEqual({ mimeType: "audio/webm;codecs=opus" });
    expect(micButton().getAttribute("aria-pressed")).toBe("true");

    await page.capture.toggle();
    expect(mic.tracks[0]?.stopped).toBe(true);
    expect(micButton().getAttribute("aria-pressed")).toBe("false");
    await new Promise((r) => setTimeout(r, 5));
    await Promise.all(page.capture.pending);

    const transcribe = host.calls.find((c) => c.cmd === "transcribe_audio");
    expect(transcribe?.args).toEqual({
      req: { audio_base64: btoa("\x1a\x45\xdf\xa3\x01\x02"), mime_type: "audio/webm" },
    });
    expect(timeline).toContain("state:thinking");
    expect(timeline.at(-1)).toBe("state:idle");
    expect(bubbles()).toEqual(["こんにちは", "やあなのだ"]);
    expect(host.calls.find((c) => c.cmd === "send_text_message")?.args).toEqual({
      text: "こんにちは",
    });
  });

  it("with none of the preferred types, the recorder's own MP4 type is sent without parameters", async () => {
    const mic = fakeMic({
      supported: [],
      ownType: "audio/mp4;codecs=mp4a.40.2",
      data: MP4_WITH_AUDIO,
    });
    await start(mic);
    await recordOnce();
    expect(mic.recorders[0]?.options).toBeUndefined();
    const req = host.calls.find((c) => c.cmd === "transcribe_audio")?.args["req"];
    expect(req).toEqual({ audio_base64: base64OfBytes(MP4_WITH_AUDIO), mime_type: "audio/mp4" });
  });

  it("an MP4 recording holding only its header is not sent; the user is asked to try again", async () => {
    const mic = fakeMic({ supported: [], ownType: "audio/mp4", data: HEADER_ONLY_MP4 });
    await start(mic);
    await recordOnce();
    expect(host.names()).toEqual(["stop_speaking"]);
    expect(bubbles()).toEqual([EMPTY_RECORDING_TEXT]);
    expect(page.state.get()).toBe("idle");
  });

  it("a white-space transcript gives the not-heard bubble and no chat turn", async () => {
    await start(fakeMic(), { transcribe_audio: () => "  \n " });
    await recordOnce();
    expect(host.names()).toEqual(["stop_speaking", "transcribe_audio"]);
    expect(bubbles()).toEqual([EMPTY_TRANSCRIPT_TEXT]);
  });

  it.each([
    ["http status 401: missing proxy credentials", noticeFor("auth_required").text, true],
    ["Unauthorized", noticeFor("auth_required").text, true],
    [
      { message: "http error: Couldn't connect", code: "proxy_unreachable" },
      noticeFor("proxy_unreachable").text,
      false,
    ],
    ["http status 429: rate limit", noticeFor("daily_limit").text, false],
    ["http status 4010", noticeFor("unknown").text, false],
  ])("a transcription failing with %j shows %j", async (error, bubble, gate) => {
    await start(fakeMic(), {
      transcribe_audio: () => {
        throw error;
      },
    });
    host.handlers["proxy_get_account_status"] = () => ({
      has_credentials: false,
      account_id: null,
    });
    await recordOnce();
    await flush();
    expect(bubbles()).toEqual([bubble]);
    const overlay = document.getElementById("auth-overlay")!;
    expect(!overlay.classList.contains("hidden")).toBe(gate);
    expect(page.state.get()).toBe("idle");
  });

  it("a failing stop_speaking shows its error and records nothing", async () => {
    const mic = fakeMic();
    await start(mic, {
      stop_speaking: () => {
        throw "espeak-ng: kill failed";
      },
    });
    await page.capture.toggle();
    expect(bubbles()).toEqual([noticeFor("unknown").text]);
    expect(mic.opened).toEqual([]);
    expect(page.state.get()).toBe("idle");
    expect(micButton().getAttribute("aria-pressed")).toBe("false");
  });

  it("a microphone that cannot be opened returns to idle and says what to check", async () => {
    const refusal = Object.assign(new Error("Permission denied"), { name: "NotAllowedError" });
    const mic = fakeMic({ refuse: refusal });
    await start(mic);
    await page.capture.toggle();
    expect(timeline.filter((t) => t.startsWith("state:"))).toEqual([
      "state:listening",
      "state:idle",
    ]);
    expect(bubbles()).toEqual([noticeFor("mic_unavailable").text]);
    expect(bubbles()[0]).toContain("マイク");
    expect(micButton().getAttribute("aria-pressed")).toBe("false");
  });

  const selfEnding: [string, "recording" | "starting", (mic: Mic) => void][] = [
    ["the recorder stops by itself", "recording", (mic) => mic.recorders[0]!.recorder.stop()],
    ["the microphone's track ends", "recording", (mic) => mic.tracks[0]!.end()],
    [
      "the recorder stops while it is starting",
      "starting",
      (mic) => mic.recorders[0]!.recorder.stop(),
    ],
    ["the track ends while the recorder is starting", "starting", (mic) => mic.tracks[0]!.end()],
  ];
  it.each(selfEnding)(
    "when %s, the button and the microphone are reset and the audio is answered",
    async (_, when, end) => {
      const mic = fakeMic({ data: new Uint8Array([0x1a, 0x45, 0xdf, 0xa3, 7]) });
      await start(mic);
      const starting = page.capture.toggle();
      if (when === "starting") {
        // Before the recorder reports its start (a timer later).
        for (let i = 0; i < 100 && mic.recorders.length === 0; i++) await Promise.resolve();
        end(mic);
        await starting;
      } else {
        await starting;
        expect(micButton().getAttribute("aria-pressed")).toBe("true");
        end(mic);
      }
      await new Promise((r) => setTimeout(r, 5));
      await Promise.all(page.capture.pending);
      await Promise.all(page.turns);

      expect(micButton().getAttribute("aria-pressed")).toBe("false");
      expect(mic.tracks[0]?.stopped).toBe(true);
      expect(page.capture.isCapturing()).toBe(false);
      expect(host.names().filter((n) => n === "transcribe_audio")).toHaveLength(1);
      expect(bubbles()).toEqual(["こんにちは", "やあなのだ"]);
      expect(page.state.get()).toBe("idle");

      // The next click records anew instead of trying to stop the dead recorder.
      await page.capture.toggle();
      expect(mic.opened).toHaveLength(2);
      expect(micButton().getAttribute("aria-pressed")).toBe("true");
    },
  );

  it("the button click toggles recording (wired at start)", async () => {
    const mic = fakeMic();
    await start(mic);
    micButton().click();
    // Clicks before the recorder reports its start neither stop it nor open a second stream.
    micButton().click();
    await flush(20);
    micButton().click();
    await new Promise((r) => setTimeout(r, 5));
    expect(mic.opened).toHaveLength(1);
    expect(page.capture.isRecording()).toBe(true);
    expect(micButton().getAttribute("aria-pressed")).toBe("true");
    micButton().click();
    expect(page.capture.isRecording()).toBe(false);
    expect(mic.tracks[0]?.stopped).toBe(true);
  });
});
