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
import { TEXT_LOAD_FAILED, type SceneModule } from "./lazy";
import { createAvatarScene, type AvatarViewDeps } from "./scene";

let storage: MemoryStorage;

function fakeAvatar(): AvatarController & Record<string, ReturnType<typeof vi.fn>> {
  return {
    setSpeaking: vi.fn(),
    setListening: vi.fn(),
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

  it("the listening state, and only it, puts the avatar in its listening pose", async () => {
    const { page, avatar } = await bootWith();
    page.state.set("listening");
    expect(avatar.setListening).toHaveBeenLastCalledWith(true);
    expect(avatar.setSpeaking).toHaveBeenLastCalledWith(false);
    for (const next of ["thinking", "speaking", "typing", "idle"] as const) {
      page.state.set("listening");
      page.state.set(next);
      expect(avatar.setListening).toHaveBeenLastCalledWith(false);
    }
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

describe("the lazily loaded view", () => {
  const signedIn = (validate: () => unknown = () => true): Record<string, Handler> => ({
    get_config: () => uiDefaultConfig(),
    save_config: () => null,
    proxy_get_account_status: () => ({ has_credentials: true, account_id: "acc" }),
    proxy_validate_stored: validate,
  });

  /** Boots with a 3D chunk that arrives when the test says so. */
  function bootLazy(firstFrameShown: () => Promise<void> = () => Promise.resolve()) {
    const settings = new LocalSettings(() => storage);
    const avatar = fakeAvatar();
    const created: AvatarViewDeps[] = [];
    let arrive: (m: SceneModule) => void = () => undefined;
    let fail: (e: Error) => void = () => undefined;
    const loadScene = vi.fn(
      () =>
        new Promise<SceneModule>((resolve, reject) => {
          arrive = resolve;
          fail = reject;
        }),
    );
    const module: SceneModule = {
      createAvatarScene: (_doc, deps) => {
        created.push(deps);
        return avatar;
      },
    };
    const booting = boot({
      doc: document,
      settings,
      model: readModelSettings(settings),
      playback: instantAudio().platform,
      loadScene,
      firstFrameShown,
    });
    return {
      booting,
      avatar,
      created,
      loadScene,
      /** The chunk arrives, once the page has asked for it. */
      arrive: async () => {
        await vi.waitFor(() => expect(loadScene).toHaveBeenCalledOnce());
        arrive(module);
      },
      fail: (e: Error) => fail(e),
    };
  }

  it("boot finishes without the chunk, which is fetched once the first frame is shown", async () => {
    let validated: (ok: boolean) => void = () => undefined;
    const host = installFakeHost(
      signedIn(() => new Promise<boolean>((resolve) => (validated = resolve))),
    );
    let frameShown: () => void = () => undefined;
    const lazy = bootLazy(() => new Promise<void>((resolve) => (frameShown = resolve)));
    await vi.waitFor(() => expect(host.names()).toContain("proxy_validate_stored"));
    validated(true);
    const page = await lazy.booting;
    expect(lazy.loadScene).not.toHaveBeenCalled();
    frameShown();
    expect(lazy.created).toHaveLength(0);
    await lazy.arrive();
    await page.avatarReady;
    expect(lazy.created).toHaveLength(1);
    expect(page.avatar.get()).toBe(lazy.avatar);
  });

  it("what the user did before the chunk arrived reaches the view", async () => {
    installFakeHost(signedIn());
    storage.setItem(KEYS.modelFlip, "1");
    const relax = addSlider("model-arm-relax");
    relax.min = "0";
    relax.max = "100";
    const lazy = bootLazy();
    const page = await lazy.booting;
    // Before the view exists: facing turned off, arms relaxed to 0.4, a reply starts.
    document.getElementById("model-flip-toggle")!.click();
    relax.value = "40";
    relax.dispatchEvent(new Event("input"));
    page.avatar.get().setEmotion("happy");
    page.state.set("speaking");
    await lazy.arrive();
    await page.avatarReady;
    const deps = lazy.created[0]!;
    expect(deps.flip).toBe(false);
    expect(deps.arms().relax).toBe(0.4);
    expect(lazy.avatar.setEmotion).toHaveBeenLastCalledWith("happy");
    expect(lazy.avatar.setSpeaking).toHaveBeenLastCalledWith(true);
    // From now on calls go straight to the view.
    page.state.set("idle");
    expect(lazy.avatar.setSpeaking).toHaveBeenLastCalledWith(false);
  });

  it("the built-in model's defaults, coming after the controls were restored, win", async () => {
    installFakeHost(signedIn());
    storage.setItem(KEYS.armRelax, "0.3");
    const relax = addSlider("model-arm-relax");
    const lazy = bootLazy();
    const page = await lazy.booting;
    expect(relax.value).toBe("30");
    await lazy.arrive();
    await page.avatarReady;
    lazy.created[0]!.onBuiltInModel();
    expect(lazy.created[0]!.arms().relax).toBe(1);
    expect(relax.value).toBe("100");
    expect(storage.getItem(KEYS.armRelax)).toBe("1");
    expect(storage.getItem(KEYS.modelFlip)).toBe("1");
    expect(document.getElementById("model-flip-toggle")!.getAttribute("aria-pressed")).toBe("true");
    expect(lazy.avatar.setModelFlip).toHaveBeenLastCalledWith(true);
  });

  it("a chunk that fails to load shows its error in the avatar's text box", async () => {
    installFakeHost(signedIn());
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const lazy = bootLazy();
    // Fails while the page is still starting: reported when the view would be created.
    await vi.waitFor(() => expect(lazy.loadScene).toHaveBeenCalled());
    lazy.fail(new Error("Importing a module script failed."));
    const page = await lazy.booting;
    await page.avatarReady;
    const box = document.getElementById("vrm-fallback")!;
    expect(box.classList.contains("hidden")).toBe(false);
    expect(box.textContent).toBe(TEXT_LOAD_FAILED + "Importing a module script failed.");
    expect(errors).toHaveBeenCalled();
    // The page works on without an avatar.
    page.state.set("speaking");
    expect(page.avatar.get().setSpeaking).toBeTypeOf("function");
  });
});
