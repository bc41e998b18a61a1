// @vitest-environment happy-dom
// The conversation model section in the booted page against a fake host that keeps the
// configuration file and the keyring apart: presets fill and keep the right fields, a refused
// address is never saved and never lost, the key reaches only set_model_service_key, each check
// outcome reads as its sentence, and a notice's event opens the card at the section.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { boot, type Page } from "../boot";
import type { ModelCheck, ModelCheckKind, ModelServiceStatus } from "../commands";
import {
  defaultModelService,
  uiDefaultConfig,
  type ModelService,
  type QuilloConfig,
} from "../config-record";
import { LocalSettings } from "../local-settings";
import {
  MemoryStorage,
  flush,
  installFakeHost,
  instantAudio,
  loadPageMarkup,
  removeFakeHost,
  type FakeHost,
} from "../test-support";
import { readModelSettings } from "./local-controls";
import {
  CHECK_TEXT,
  MODEL_TEXT,
  OPEN_SETTINGS_EVENT,
  baseUrlError,
  presetAfterUrlEdit,
  withPreset,
} from "./model-service-section";

const $ = <T extends HTMLElement>(id: string): T => document.getElementById(id) as T;
const input = (id: string): HTMLInputElement => $<HTMLInputElement>(id);
const hidden = (id: string): boolean => $(id).classList.contains("hidden");

const SECRET = "sk-test-0123456789abcdef";

let storage: MemoryStorage;
let host: FakeHost;
/** The host's configuration file. */
let file: QuilloConfig;
/** The host's keyring and environment. */
let keyring: string;
let status: Omit<ModelServiceStatus, "has_key">;
let checkResult: ModelCheck | string;

function installHost(): void {
  host = installFakeHost({
    get_config: () => structuredClone(file),
    save_config: (args) => {
      file = structuredClone(args["cfg"]) as QuilloConfig;
      return null;
    },
    proxy_get_account_status: () => ({ has_credentials: true, account_id: "acc" }),
    proxy_validate_stored: () => true,
    get_memory_profile: () => ({ profile: "", enabled: true, updated_at: null, limit: 600 }),
    get_model_service_status: () => ({ has_key: keyring !== "", ...status }),
    set_model_service_key: (args) => {
      keyring = String(args["apiKey"]);
      return { has_key: keyring !== "", ...status };
    },
    check_model_service: () => {
      if (typeof checkResult === "string") throw checkResult;
      return checkResult;
    },
  });
}

async function bootPage(): Promise<Page> {
  const settings = new LocalSettings(() => storage);
  const page = await boot({
    doc: document,
    settings,
    model: readModelSettings(settings),
    playback: instantAudio().platform,
  });
  return page;
}

async function openCard(page: Page): Promise<void> {
  page.settingsOverlay.show(true);
  await flush();
}

/** Types `value` into field `id` and leaves it, as a person does. */
function enter(id: string, value: string): void {
  input(id).value = value;
  input(id).dispatchEvent(new Event("input"));
  input(id).dispatchEvent(new Event("change"));
}

function choose(preset: string): void {
  const select = $<HTMLSelectElement>("model-preset");
  select.value = preset;
  select.dispatchEvent(new Event("change"));
}

const fields = (): Record<string, string> => ({
  preset: $<HTMLSelectElement>("model-preset").value,
  url: input("model-base-url").value,
  chat: input("model-chat").value,
  transcription: input("model-transcription").value,
});

const calls = (cmd: string): Record<string, unknown>[] =>
  host.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

beforeEach(() => {
  loadPageMarkup();
  storage = new MemoryStorage();
  file = uiDefaultConfig();
  keyring = "";
  status = { env_override: false, applies: true };
  checkResult = { ok: true, kind: "ok", status: 200 };
  installHost();
});
afterEach(() => {
  removeFakeHost();
  vi.restoreAllMocks();
});

describe("presets and addresses", () => {
  const openai = defaultModelService();
  const local: ModelService = {
    preset: "ollama",
    base_url: "http://127.0.0.1:11434/v1",
    chat_model: "qwen2.5:7b",
    transcription_model: "",
  };
  it.each<[string, ModelService, ModelService["preset"], Partial<ModelService>]>([
    [
      "OpenAI → Ollama drops the OpenAI suggestions",
      openai,
      "ollama",
      { base_url: "http://127.0.0.1:11434/v1", chat_model: "", transcription_model: "" },
    ],
    [
      "OpenAI → llama.cpp keeps a model name the user typed",
      { ...openai, chat_model: "my-model", transcription_model: "whisper-large" },
      "llama_cpp",
      {
        base_url: "http://127.0.0.1:8080/v1",
        chat_model: "my-model",
        transcription_model: "whisper-large",
      },
    ],
    [
      "Ollama → LM Studio keeps the local names",
      local,
      "lm_studio",
      { base_url: "http://127.0.0.1:1234/v1", chat_model: "qwen2.5:7b" },
    ],
    [
      "a local server → OpenAI brings the OpenAI address and models",
      local,
      "openai",
      {
        base_url: "https://api.openai.com/v1",
        chat_model: "gpt-4.1-mini",
        transcription_model: "gpt-4o-mini-transcribe",
      },
    ],
    ["→ その他のアドレス keeps everything", local, "custom", { ...local }],
  ])("%s", (_, from, preset, expected) => {
    expect(withPreset(from, preset)).toEqual({ ...from, ...expected, preset });
  });

  it.each([
    ["ollama", "http://127.0.0.1:11434/v1", "ollama"],
    ["ollama", "http://127.0.0.1:11434/v1/", "ollama"],
    ["ollama", "http://127.0.0.1:11435/v1", "custom"],
    ["openai", "https://example.com/v1", "custom"],
    // Only the preset in use keeps its name; another preset's address is still "custom".
    ["custom", "http://127.0.0.1:8080/v1", "custom"],
  ] as const)("%s with %s typed is %s", (preset, url, expected) => {
    expect(presetAfterUrlEdit(preset, url)).toBe(expected);
  });

  it.each([
    ["https://api.openai.com/v1", null],
    ["http://127.0.0.1:8080/v1", null],
    ["  http://localhost:1234  ", null],
    ["", MODEL_TEXT.urlBlank],
    ["   ", MODEL_TEXT.urlBlank],
    ["api.openai.com/v1", MODEL_TEXT.urlInvalid],
    ["ftp://example.com/v1", MODEL_TEXT.urlInvalid],
    ["file:///etc/passwd", MODEL_TEXT.urlInvalid],
    ["javascript:alert(1)", MODEL_TEXT.urlInvalid],
    ["http://", MODEL_TEXT.urlInvalid],
  ])("address %j: %j", (url, message) => {
    expect(baseUrlError(url)).toBe(message);
  });
});

describe("the section in the page", () => {
  it("comes first in the card, with every field labelled and the stored record shown", async () => {
    file.model_service = {
      preset: "llama_cpp",
      base_url: "http://127.0.0.1:8080/v1",
      chat_model: "gemma",
      transcription_model: "",
    };
    await bootPage();
    const card = $("settings-overlay").querySelector(".overlay-card")!;
    expect(card.children[1]?.id).toBe("model-service-section");
    for (const id of [
      "model-preset",
      "model-base-url",
      "model-api-key",
      "model-chat",
      "model-transcription",
    ]) {
      expect(document.querySelector(`label[for="${id}"]`)?.textContent?.trim()).toBeTruthy();
    }
    expect(fields()).toEqual({
      preset: "llama_cpp",
      url: "http://127.0.0.1:8080/v1",
      chat: "gemma",
      transcription: "",
    });
    expect(input("model-transcription").placeholder).toBe(MODEL_TEXT.localTranscriptionPlaceholder);
    expect(input("model-api-key").type).toBe("password");
    expect(input("model-api-key").autocomplete).toBe("off");
  });

  it("a missing record is repaired to OpenAI and saved", async () => {
    delete (file as Partial<QuilloConfig>).model_service;
    await bootPage();
    expect(file.model_service).toEqual(defaultModelService());
    expect(fields().preset).toBe("openai");
  });

  it("choosing a preset fills the fields and saves the whole record", async () => {
    await bootPage();
    choose("ollama");
    await flush();
    expect(fields()).toEqual({
      preset: "ollama",
      url: "http://127.0.0.1:11434/v1",
      chat: "",
      transcription: "",
    });
    expect(input("model-chat").placeholder).toBe("例: qwen2.5:7b");
    // A blank chat model is saved (the preset is chosen) but asked for beside the field.
    expect($("model-chat-error").textContent).toBe(MODEL_TEXT.chatBlank);
    expect(input("model-chat").getAttribute("aria-invalid")).toBe("true");
    expect(file.model_service.preset).toBe("ollama");

    enter("model-chat", "  qwen2.5:7b ");
    await flush();
    expect(file.model_service).toEqual({
      preset: "ollama",
      base_url: "http://127.0.0.1:11434/v1",
      chat_model: "qwen2.5:7b",
      transcription_model: "",
    });
    expect($("model-chat-error").textContent).toBe("");

    choose("openai");
    await flush();
    expect(file.model_service).toEqual(defaultModelService());
    // The rest of the configuration was saved unchanged with it.
    expect(file.persona).toEqual(uiDefaultConfig().persona);
  });

  it("an address edited by hand switches to その他のアドレス unless it is the preset's", async () => {
    await bootPage();
    enter("model-base-url", "https://api.openai.com/v1/");
    await flush();
    expect(file.model_service.preset).toBe("openai");
    enter("model-base-url", " https://llm.example.com/v1 ");
    await flush();
    expect(fields().preset).toBe("custom");
    expect(file.model_service).toMatchObject({
      preset: "custom",
      base_url: "https://llm.example.com/v1",
    });
  });

  it("never saves a refused address, and keeps it in the field until corrected", async () => {
    await bootPage();
    const saves = calls("save_config").length;
    enter("model-base-url", "llm.example.com");
    await flush();
    expect($("model-base-url-error").textContent).toBe(MODEL_TEXT.urlInvalid);
    expect(input("model-base-url").getAttribute("aria-invalid")).toBe("true");
    expect(calls("save_config").length).toBe(saves);

    // Other edits save, without the refused address and without wiping it from the field.
    enter("model-chat", "gpt-4o");
    choose("custom");
    await flush();
    expect(file.model_service).toMatchObject({
      preset: "custom",
      base_url: "https://api.openai.com/v1",
      chat_model: "gpt-4o",
    });
    expect(input("model-base-url").value).toBe("llm.example.com");

    enter("model-base-url", "http://llm.example.com");
    await flush();
    expect(file.model_service.base_url).toBe("http://llm.example.com");
    expect($("model-base-url-error").textContent).toBe("");
  });
});

describe("the API key", () => {
  it("goes only to the keyring: never the saved record, the page's storage or the fields", async () => {
    const page = await bootPage();
    await openCard(page);
    expect(input("model-api-key").placeholder).toBe(MODEL_TEXT.keyOpenAi);
    expect(hidden("model-key-delete")).toBe(true);

    enter("model-api-key", ` ${SECRET} `);
    await flush();
    expect(calls("set_model_service_key")).toEqual([{ apiKey: SECRET }]);
    expect(keyring).toBe(SECRET);
    expect(input("model-api-key").value).toBe("");
    expect(input("model-api-key").placeholder).toBe(MODEL_TEXT.keyStored);
    expect($("model-key-message").textContent).toBe(MODEL_TEXT.keySaved);
    expect(hidden("model-key-delete")).toBe(false);

    // Later saves of the configuration carry no key anywhere.
    enter("model-chat", "gpt-4o");
    await flush();
    const saved = calls("save_config").map((args) => JSON.stringify(args));
    expect(saved.length).toBeGreaterThan(1);
    expect(saved.filter((text) => text.includes(SECRET))).toEqual([]);
    expect(JSON.stringify(storage.entries())).not.toContain(SECRET);
    expect(JSON.stringify(page.config.get())).not.toContain(SECRET);

    // A reopening asks the host, which says a key is stored; the key itself never comes back.
    page.settingsOverlay.show(false);
    await openCard(page);
    expect(input("model-api-key").value).toBe("");
    expect(input("model-api-key").placeholder).toBe(MODEL_TEXT.keyStored);

    $("model-key-delete").click();
    await flush();
    expect(calls("set_model_service_key").at(-1)).toEqual({ apiKey: "" });
    expect(keyring).toBe("");
    expect(hidden("model-key-delete")).toBe(true);
    expect($("model-key-message").textContent).toBe(MODEL_TEXT.keyRemoved);
  });

  it("a refused key stays in the field with a sentence beside it, and a blank one is not sent", async () => {
    const page = await bootPage();
    await openCard(page);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    host.handlers["set_model_service_key"] = () => {
      throw "secret service: no default collection";
    };
    enter("model-api-key", SECRET);
    await flush();
    expect(input("model-api-key").value).toBe(SECRET);
    expect($("model-key-message").textContent).toBe(MODEL_TEXT.keyFailed);
    expect($("model-key-message").classList.contains("error")).toBe(true);
    // The log gets the host's text, never the key.
    expect(JSON.stringify(warn.mock.calls)).not.toContain(SECRET);
    expect(input("model-api-key").disabled).toBe(false);

    enter("model-api-key", "  ");
    await flush();
    expect(calls("set_model_service_key")).toHaveLength(1);
  });
});

describe("接続を確認", () => {
  it.each(Object.entries(CHECK_TEXT) as [ModelCheckKind, string][])(
    "%s reads as its sentence",
    async (kind, sentence) => {
      checkResult = { ok: kind === "ok", kind, status: kind === "ok" ? 200 : null };
      const page = await bootPage();
      await openCard(page);
      $("model-check").click();
      await flush();
      expect($("model-check-status").textContent).toBe(sentence);
      expect($("model-check-status").getAttribute("role")).toBe("status");
      expect($("model-check-status").className).toBe(
        `model-status ${kind === "ok" ? "ok" : "error"}`,
      );
    },
  );

  it("waits for the save under way, is disabled while checking and ignores a second click", async () => {
    let answer!: (value: ModelCheck) => void;
    host.handlers["check_model_service"] = () => new Promise((resolve) => (answer = resolve));
    let stored!: () => void;
    const save = host.handlers["save_config"]!;
    const page = await bootPage();
    await openCard(page);
    host.handlers["save_config"] = (args) =>
      new Promise((resolve) => (stored = () => resolve(save(args))));

    enter("model-base-url", "http://127.0.0.1:9999/v1");
    $("model-check").click();
    $("model-check").click();
    await flush();
    expect($("model-check").hasAttribute("disabled")).toBe(true);
    expect($("model-check-status").textContent).toBe(MODEL_TEXT.checking);
    // The check is of what is saved: it waits for the save.
    expect(calls("check_model_service")).toEqual([]);
    stored();
    await flush();
    expect(calls("check_model_service")).toHaveLength(1);
    answer({ ok: false, kind: "unreachable", status: null });
    await flush();
    expect($("model-check-status").textContent).toBe(CHECK_TEXT.unreachable);
    expect($("model-check").hasAttribute("disabled")).toBe(false);

    // Any later change makes the old answer stale.
    enter("model-chat", "gpt-4o");
    expect($("model-check-status").textContent).toBe("");
  });

  it.each([
    ["the command fails", () => "keyring locked"],
    ["the answer is malformed", () => ({ ok: true, kind: "great", status: 200 })],
  ])("%s: the failed sentence, details to the log", async (_, handler) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const page = await bootPage();
    await openCard(page);
    host.handlers["check_model_service"] = () => {
      const result = handler();
      if (typeof result === "string") throw result;
      return result;
    };
    $("model-check").click();
    await flush();
    expect($("model-check-status").textContent).toBe(CHECK_TEXT.failed);
    expect(warn).toHaveBeenCalled();
  });

  it("with a refused address asks to fix it first and checks nothing", async () => {
    const page = await bootPage();
    await openCard(page);
    enter("model-base-url", "localhost:8080");
    $("model-check").click();
    await flush();
    expect($("model-check-status").textContent).toBe(MODEL_TEXT.fixFirst);
    expect(calls("check_model_service")).toEqual([]);
  });
});

describe("environment and proxy notes", () => {
  it.each([
    ["settings in force", { env_override: false, applies: true }, false, false],
    ["environment wins", { env_override: true, applies: true }, true, false],
    ["environment wins, other proxy", { env_override: true, applies: false }, true, false],
    ["another proxy in force", { env_override: false, applies: false }, false, true],
  ])("%s", async (_, given, envNote, appliesNote) => {
    status = given;
    const page = await bootPage();
    await openCard(page);
    expect(hidden("model-env-note")).toBe(!envNote);
    expect(hidden("model-applies-note")).toBe(!appliesNote);
    const ids = ["model-preset", "model-base-url", "model-api-key", "model-chat"];
    expect(ids.map((id) => input(id).disabled)).toEqual(ids.map(() => envNote));
    // What is in force can always be checked.
    expect($<HTMLButtonElement>("model-check").disabled).toBe(false);
  });

  it("the notes say what is in force in one sentence", () => {
    expect($("model-env-note").textContent?.trim()).toBe(
      "環境変数の設定が使われています（この欄の値は使われません）。",
    );
    expect($("model-applies-note").textContent?.trim()).toMatch(/^[^。]*プロキシ[^。]*。$/);
  });

  it("a host without the status command leaves the fields usable", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    delete host.handlers["get_model_service_status"];
    const page = await bootPage();
    await openCard(page);
    expect(input("model-base-url").disabled).toBe(false);
    expect(hidden("model-env-note")).toBe(true);
    expect(warn).toHaveBeenCalled();
  });
});

describe("opening from elsewhere", () => {
  const open = (detail: unknown): void =>
    void document.dispatchEvent(new CustomEvent(OPEN_SETTINGS_EVENT, { detail }));

  it("pebblet:open-settings for the section opens the card there, focused on its first field", async () => {
    const page = await bootPage();
    const scrolled = vi.fn();
    $("model-service-section").scrollIntoView = scrolled;
    open({ section: "memory" });
    open(null);
    expect(page.settingsOverlay.isShown()).toBe(false);
    // (Pages booted by earlier tests in this document listen too: count only new requests.)
    const asked = calls("get_model_service_status").length;

    open({ section: "model-service" });
    await flush();
    expect(page.settingsOverlay.isShown()).toBe(true);
    expect(scrolled).toHaveBeenCalled();
    expect(document.activeElement?.id).toBe("model-preset");
    expect(calls("get_model_service_status").length).toBeGreaterThan(asked);
  });

  it("with the environment in force the focus goes to the note saying so", async () => {
    status = { env_override: true, applies: true };
    const page = await bootPage();
    await openCard(page);
    page.settingsOverlay.show(false);
    open({ section: "model-service" });
    await flush();
    expect(document.activeElement?.id).toBe("model-env-note");
  });
});
