// @vitest-environment happy-dom
// How the page feeds the avatar view: the settings it reads each frame (gaze from the
// configuration, the arm sliders), the built-in model's reset of facing and arm relax, the
// stored model path, and the controller calls of the UI state, the chat turn and the meter.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AvatarController } from "./controller";
import { boot, type Page } from "../boot";
import { uiDefaultConfig } from "../config-record";
import { KEYS, LocalSettings } from "../local-settings";
import { readModelSettings } from "../settings/local-controls";
import {
  MemoryStorage,
  installFakeHost,
  instantAudio,
  loadPageMarkup,
  removeFakeHost,
  type Handler,
} from "../test-support";
import { createAvatarScene, type AvatarViewDeps } from "./scene";

let storage: MemoryStorage;

function fakeAvatar(): AvatarController & Record<string, ReturnType<typeof vi.fn>> {
  return {
    setSpeaking: vi.fn(),
    setMouth: vi.fn(),
    setPhoneme: vi.fn(),
    setEmotion: vi.fn(),
    loadModel: vi.fn(() => Promise.resolve()),
    loadDefaultModel: vi.fn(() => Promise.resolve()),
    setModelFlip: vi.fn(),
    refreshRelaxPose: vi.fn(),
  };
}

async function bootWith(config: Record<string, unknown> = {}) {
  installFakeHost({
    get_config: () => ({ ...uiDefaultConfig(), ...config }),
    save_config: () => null,
    proxy_get_account_status: () => ({ has_credentials: true, account_id: "acc" }),
    proxy_validate_stored: () => true,
    send_text_message: () => ({ assistant_text: "やったー！嬉しいのだ！" }),
    generate_tts_audio: () => ({ audio_base64: "UklGRg==", mime_type: "audio/wav" }),
  } satisfies Record<string, Handler>);
  const settings = new LocalSettings(() => storage);
  const avatar = fakeAvatar();
  let deps: AvatarViewDeps | null = null;
  const page: Page = await boot({
    doc: document,
    settings,
    model: readModelSettings(settings),
    playback: instantAudio().platform,
    createAvatar: (_doc, d) => {
      deps = d;
      return avatar;
    },
  });
  return { page, avatar, deps: deps! };
}

function addSlider(id: string): HTMLInputElement {
  // The settings card's markup has the slider; a bare one stands in if it ever goes.
  const existing = document.getElementById(id);
  if (existing instanceof HTMLInputElement) return existing;
  const slider = document.createElement("input");
  slider.type = "range";
  slider.id = id;
  document.body.append(slider);
  return slider;
}

beforeEach(() => {
  loadPageMarkup();
  storage = new MemoryStorage();
});
afterEach(removeFakeHost);

describe("avatar wiring", () => {
  it.each([
    [true, true],
    [false, false],
  ])("gaze follows the configuration (gaze_follow_cursor %s)", async (on, want) => {
    const { deps } = await bootWith({ gaze_follow_cursor: on });
    expect(deps.gazeFollow()).toBe(want);
  });

  it("arm sliders change the values the avatar reads and re-run its arm pose", async () => {
    storage.setItem(KEYS.armAutoOutward, "-1.5");
    const relax = addSlider("model-arm-relax");
    const outward = addSlider("model-arm-outward");
    relax.min = "0";
    relax.max = "100";
    outward.min = "-300";
    outward.max = "300";
    const { avatar, deps } = await bootWith();
    expect(deps.arms()).toEqual({ relax: 1, forward: 0.18, outward: -1.5 });
    relax.value = "40";
    relax.dispatchEvent(new Event("input"));
    outward.value = "250";
    outward.dispatchEvent(new Event("input"));
    expect(deps.arms()).toEqual({ relax: 0.4, forward: 0.18, outward: 2.5 });
    expect(avatar.refreshRelaxPose).toHaveBeenCalledTimes(2);
  });

  it("the built-in model turns the facing on and arm relax to 1, with slider and storage", async () => {
    storage.setItem(KEYS.armRelax, "0.3");
    const relax = addSlider("model-arm-relax");
    const { avatar, deps } = await bootWith();
    expect(deps.flip).toBe(false);
    deps.onBuiltInModel();
    expect(deps.arms().relax).toBe(1);
    expect(relax.value).toBe("100");
    expect(storage.getItem(KEYS.armRelax)).toBe("1");
    expect(storage.getItem(KEYS.modelFlip)).toBe("1");
    expect(avatar.setModelFlip).toHaveBeenLastCalledWith(true);
  });

  it("the stored model path is read, converted by the host and forgotten on request", async () => {
    storage.setItem(KEYS.modelCustomPath, "/home/u/My Model.vrm");
    const { deps } = await bootWith();
    expect(deps.storedModelPath()).toBe("/home/u/My Model.vrm");
    expect(deps.toAddress("/home/u/My Model.vrm")).toBe(
      `asset://localhost/${encodeURIComponent("/home/u/My Model.vrm")}`,
    );
    deps.forgetStoredModel();
    expect(storage.getItem(KEYS.modelCustomPath)).toBeNull();
  });

  it("a chat turn gives the avatar the reply's emotion and the speaking state", async () => {
    const { page, avatar } = await bootWith();
    await page.turn("こんにちは");
    expect(avatar.setEmotion).toHaveBeenCalledWith("happy");
    expect(avatar.setSpeaking).toHaveBeenCalledWith(true);
    expect(avatar.setSpeaking).toHaveBeenLastCalledWith(false);
  });
});

describe("creating the view", () => {
  const deps = (): AvatarViewDeps => ({
    flip: true,
    arms: () => ({ relax: 1, forward: 0.18, outward: 0.22 }),
    gazeFollow: () => false,
    storedModelPath: () => null,
    forgetStoredModel: () => undefined,
    toAddress: (p) => p,
    onBuiltInModel: () => undefined,
  });

  it("without WebGL there is no view and the text box says why", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(createAvatarScene(document, deps())).toBeNull();
    const box = document.getElementById("vrm-fallback")!;
    expect(box.classList.contains("hidden")).toBe(false);
    expect(box.textContent).toMatch(/^WebGL初期化に失敗しました: ./);
  });

  it("without the canvas or the text box there is no view", () => {
    document.getElementById("vrm-canvas")!.remove();
    expect(createAvatarScene(document, deps())).toBeNull();
  });
});
