// @vitest-environment happy-dom
// The settings card on the booted page: the configuration controls save the whole copy, the
// local controls write only their setting, the model file buttons go through the window shell.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AvatarController } from "../avatar/controller";
import { boot, type Page } from "../boot";
import { uiDefaultConfig, type QuilloConfig } from "../config-record";
import { KEYS, LocalSettings } from "../local-settings";
import {
  MemoryStorage,
  flush,
  installFakeHost,
  instantAudio,
  loadPageMarkup,
  removeFakeHost,
  type FakeHost,
} from "../test-support";
import { VOICES, cleanCustomText, voiceSample } from "./config-controls";
import { DIALOG_FILTERS, DIALOG_TITLE, fileName } from "./model-file";
import { readModelSettings } from "./local-controls";

let storage: MemoryStorage;
let host: FakeHost | null;
type Mocked<T> = { [K in keyof T]: T[K] & ReturnType<typeof vi.fn> };
let avatar: Mocked<AvatarController>;
let saved: QuilloConfig[];
const $ = <T extends HTMLElement>(id: string): T => document.getElementById(id) as T;

async function bootPage(config: Partial<QuilloConfig> = {}, withHost = true): Promise<Page> {
  saved = [];
  host = withHost
    ? installFakeHost({
        get_config: () => ({ ...uiDefaultConfig(), ...config }),
        save_config: (args) => void saved.push(structuredClone(args["cfg"] as QuilloConfig)),
        proxy_get_account_status: () => ({ has_credentials: true, account_id: "acc" }),
        proxy_validate_stored: () => true,
      })
    : null;
  if (!withHost) storage.setItem(KEYS.config, JSON.stringify({ ...uiDefaultConfig(), ...config }));
  avatar = {
    setSpeaking: vi.fn(),
    setMouth: vi.fn(),
    setPhoneme: vi.fn(),
    setEmotion: vi.fn(),
    loadModel: vi.fn(() => Promise.resolve()),
    loadDefaultModel: vi.fn(() => Promise.resolve()),
    setModelFlip: vi.fn(),
    refreshRelaxPose: vi.fn(),
  };
  const settings = new LocalSettings(() => storage);
  const page = await boot({
    doc: document,
    settings,
    model: readModelSettings(settings),
    playback: instantAudio().platform,
    createAvatar: () => avatar,
    proactiveTimer: { every: () => undefined },
  });
  saved = [];
  return page;
}

function fire(el: HTMLElement, type: "input" | "change"): void {
  el.dispatchEvent(new Event(type));
}

beforeEach(() => {
  loadPageMarkup();
  storage = new MemoryStorage();
});
afterEach(removeFakeHost);

describe("custom personality cleaning", () => {
  it.each([
    ["line breaks and tabs inside go", "優しく\n丁寧\tに", "優しく丁寧に"],
    ["ends are trimmed", "  やさしく  ", "やさしく"],
    ["a space typed at the end vanishes", "やさしく ", "やさしく"],
    ["NUL and DEL go", "a\u0000b\u007fc", "abc"],
    ["301 characters keep the first 300", "あ".repeat(301), "あ".repeat(300)],
    // UTF-16 units, as the field's own limit counts: an emoji is two.
    ["the limit counts UTF-16 units", "😀".repeat(151), "😀".repeat(150)],
    ["only control characters leave nothing", "\r\n\u0001", ""],
  ])("%s", (_, raw, cleaned) => {
    expect(cleanCustomText(raw)).toBe(cleaned);
  });

  it("writes the cleaned text back into the field and saves it on every input", async () => {
    const page = await bootPage({ persona: { preset: "custom", custom_text: "前の" } });
    const text = $<HTMLTextAreaElement>("personality-custom");
    expect(text.value).toBe("前の");
    expect($("personality-custom-wrap").classList.contains("hidden")).toBe(false);
    text.value = "語尾は\n控えめ ";
    fire(text, "input");
    await flush();
    expect(text.value).toBe("語尾は控えめ");
    expect(page.config.get()?.persona.custom_text).toBe("語尾は控えめ");
    expect(saved.at(-1)?.persona).toEqual({ preset: "custom", custom_text: "語尾は控えめ" });
  });
});

describe("configuration controls", () => {
  it("each change saves the whole configuration at once", async () => {
    await bootPage();
    const personality = $<HTMLSelectElement>("personality-select");
    expect(personality.value).toBe("zundamon");
    expect($("personality-custom-wrap").classList.contains("hidden")).toBe(true);
    personality.value = "custom";
    fire(personality, "change");
    expect($("personality-custom-wrap").classList.contains("hidden")).toBe(false);

    const status = $<HTMLSelectElement>("status-select");
    expect(status.value).toBe("working");
    status.value = "gaming";
    fire(status, "change");

    const gaze = $<HTMLInputElement>("gaze-follow");
    gaze.checked = true;
    fire(gaze, "change");

    const voice = $<HTMLSelectElement>("voice-select");
    voice.value = "46";
    fire(voice, "change");
    expect($("voice-sample").textContent).toBe("例: さよです");
    await flush();

    expect(saved).toHaveLength(4);
    const last = saved.at(-1)!;
    expect(last).toMatchObject({
      persona: { preset: "custom", custom_text: "" },
      status: "gaming",
      gaze_follow_cursor: true,
      tts: { voice: "46", engine: "voicevox", rate: 180 },
      openai: { chat_model: "gpt-4.1-mini" },
    });
    // The local controls never save the configuration.
    const opacity = $<HTMLInputElement>("opacity-slider");
    opacity.value = "50";
    fire(opacity, "input");
    $("input-only-toggle-btn").click();
    await flush();
    expect(saved).toHaveLength(4);
  });

  it("lists the voices in table order with label and id, and shows the configured one", async () => {
    await bootPage({ tts: { ...uiDefaultConfig().tts, voice: "8" } });
    const options = [...$<HTMLSelectElement>("voice-select").options];
    expect(options.map((o) => o.value)).toEqual(VOICES.map((v) => v.id));
    expect(options[0]?.textContent).toBe("ずんだもん (3)");
    expect(options.find((o) => o.value === "47")?.textContent).toBe("ナースロボ＿タイプＴ (47)");
    expect($<HTMLSelectElement>("voice-select").value).toBe("8");
    expect($("voice-sample").textContent).toBe("例: かすかべつむぎです");
  });

  it("a voice id outside the table selects nothing and leaves the hint empty", async () => {
    await bootPage({ tts: { ...uiDefaultConfig().tts, voice: "999" } });
    expect($<HTMLSelectElement>("voice-select").selectedIndex).toBe(-1);
    expect($("voice-sample").textContent).toBe("");
    expect(voiceSample("999")).toBe("");
  });
});

describe("model file", () => {
  it.each([
    ["/home/u/models/a.vrm", "a.vrm"],
    ["C:\\models\\b.FBX", "b.FBX"],
    ["/home/u/dir/", "/home/u/dir/"],
    ["plain.vrm", "plain.vrm"],
  ])("%s is shown as %s", (path, name) => {
    expect(fileName(path)).toBe(name);
  });

  it("choosing a file stores it, turns the facing off and loads it through the asset address", async () => {
    storage.setItem(KEYS.modelFlip, "1");
    const page = await bootPage();
    expect($("model-file-current").textContent).toBe("現在: デフォルト");
    vi.mocked(host!.bridge.dialog.open).mockResolvedValue(["/home/u/Model.FBX", "/x.vrm"]);
    await page.modelFile.choose();
    expect(host!.bridge.dialog.open).toHaveBeenCalledWith({
      title: DIALOG_TITLE,
      multiple: false,
      filters: DIALOG_FILTERS,
    });
    expect(DIALOG_FILTERS).toEqual([
      { name: "VRM/FBX", extensions: ["vrm", "fbx"] },
      { name: "All files", extensions: ["*"] },
    ]);
    expect(storage.getItem(KEYS.modelCustomPath)).toBe("/home/u/Model.FBX");
    expect($("model-file-current").textContent).toBe("現在: Model.FBX");
    expect(storage.getItem(KEYS.modelFlip)).toBe("0");
    expect($("model-flip-toggle").textContent).toBe("モデル向き反転: OFF");
    expect(avatar.setModelFlip).toHaveBeenLastCalledWith(false);
    expect(avatar.loadModel).toHaveBeenCalledWith(
      `asset://localhost/${encodeURIComponent("/home/u/Model.FBX")}`,
    );
  });

  it("cancelling the dialog changes nothing, not even the facing", async () => {
    storage.setItem(KEYS.modelFlip, "1");
    storage.setItem(KEYS.modelCustomPath, "/m/old.vrm");
    const page = await bootPage();
    expect($("model-file-current").textContent).toBe("現在: old.vrm");
    avatar.setModelFlip.mockClear();
    await page.modelFile.choose();
    expect(storage.getItem(KEYS.modelCustomPath)).toBe("/m/old.vrm");
    expect(storage.getItem(KEYS.modelFlip)).toBe("1");
    expect(avatar.setModelFlip).not.toHaveBeenCalled();
    expect(avatar.loadModel).not.toHaveBeenCalled();
  });

  it("a model that fails to load keeps the chosen path stored", async () => {
    const page = await bootPage();
    vi.mocked(host!.bridge.dialog.open).mockResolvedValue("/m/broken.vrm");
    avatar.loadModel.mockRejectedValue(new Error("not a glTF"));
    await page.modelFile.choose();
    expect(storage.getItem(KEYS.modelCustomPath)).toBe("/m/broken.vrm");
  });

  it("reset forgets the path and loads the built-in model", async () => {
    storage.setItem(KEYS.modelCustomPath, "/m/old.vrm");
    await bootPage();
    $("model-file-reset").click();
    await flush();
    expect(storage.getItem(KEYS.modelCustomPath)).toBeNull();
    expect($("model-file-current").textContent).toBe("現在: デフォルト");
    expect(avatar.loadDefaultModel).toHaveBeenCalledTimes(1);
  });

  it("without the host both buttons are disabled and the hint says why", async () => {
    await bootPage({}, false);
    expect($<HTMLButtonElement>("model-file-choose").disabled).toBe(true);
    expect($<HTMLButtonElement>("model-file-reset").disabled).toBe(true);
    expect($("model-file-current").textContent).toBe("現在: デスクトップアプリでのみ変更できます");
  });
});

describe("window controls", () => {
  it("always on top goes to the window shell and is stored; quit closes the window", async () => {
    storage.setItem(KEYS.alwaysOnTop, "1");
    await bootPage();
    const button = $("always-on-top-btn");
    expect(button.textContent).toBe("常に前面: ON");
    expect(host!.bridge.window.setAlwaysOnTop).toHaveBeenLastCalledWith(true);
    button.click();
    expect(button.textContent).toBe("常に前面: OFF");
    expect(button.getAttribute("aria-pressed")).toBe("false");
    expect(host!.bridge.window.setAlwaysOnTop).toHaveBeenLastCalledWith(false);
    expect(storage.getItem(KEYS.alwaysOnTop)).toBe("0");
    $("close-btn").click();
    expect(host!.bridge.window.close).toHaveBeenCalledTimes(1);
  });

  it("without the host always on top only changes the button and the stored flag", async () => {
    await bootPage({}, false);
    $("always-on-top-btn").click();
    expect($("always-on-top-btn").textContent).toBe("常に前面: ON");
    expect(storage.getItem(KEYS.alwaysOnTop)).toBe("1");
  });

  it("a build without a contact form hides its link and heading rather than link nowhere", async () => {
    await bootPage();
    expect($("contact-link").classList.contains("hidden")).toBe(true);
    expect($("contact-title").classList.contains("hidden")).toBe(true);
    expect($<HTMLAnchorElement>("contact-link").getAttribute("href")).toBe("#");
  });
});

describe("conversation switches", () => {
  const box = (id: string): HTMLInputElement => $<HTMLInputElement>(id);
  const flip = (id: string): void => {
    box(id).checked = !box(id).checked;
    box(id).dispatchEvent(new Event("change"));
  };

  it("show the stored values, store every change and count odd values as missing", async () => {
    storage.setItem(KEYS.streamReplies, "0");
    storage.setItem(KEYS.latency, "yes");
    const page = await bootPage();
    expect(
      ["stream-replies", "hands-free", "latency-display"].map((id) => box(id).checked),
    ).toEqual([false, false, false]);
    expect(storage.getItem(KEYS.latency)).toBe("0");
    expect(page.talk.streamReplies).toBe(false);

    flip("stream-replies");
    expect([storage.getItem(KEYS.streamReplies), page.talk.streamReplies]).toEqual(["1", true]);
    const line = $("latency-line");
    expect(line.classList.contains("hidden")).toBe(true);
    flip("latency-display");
    expect(storage.getItem(KEYS.latency)).toBe("1");
    // Nothing to show before a turn has been timed.
    expect(line.classList.contains("hidden")).toBe(true);
    flip("latency-display");
    line.textContent = "初回文字 1ms / 初回音声 2ms / 終了 3ms"; // as a timed turn leaves it
    flip("latency-display");
    expect([line.classList.contains("hidden"), line.getAttribute("aria-hidden")]).toEqual([
      false,
      "false",
    ]);
    flip("latency-display");
    expect(line.classList.contains("hidden")).toBe(true);
  });
});
