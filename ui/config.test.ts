import { afterEach, describe, expect, it } from "vitest";
import { DEFAULT_PROXY_URL, DEFAULT_VOICEVOX_URL } from "./build-settings";
import { ConfigStore } from "./config";
import { repairConfig, uiDefaultConfig } from "./config-record";
import { HOST_UNAVAILABLE_ERROR } from "./host";
import { KEYS, LocalSettings } from "./local-settings";
import { MemoryStorage, installFakeHost, removeFakeHost } from "./test-support";

afterEach(removeFakeHost);

type Json = Record<string, unknown>;

const OPENAI_SERVICE = {
  preset: "openai",
  base_url: "https://api.openai.com/v1",
  chat_model: "gpt-4.1-mini",
  transcription_model: "gpt-4o-mini-transcribe",
};

describe("configuration repair", () => {
  // [name, change applied to a valid copy, path checked, value expected after repair]
  const cases: [string, (c: Json) => void, string, unknown][] = [
    ["a foreign tts engine", (c) => ((c.tts as Json).engine = "say"), "tts.engine", "voicevox"],
    [
      "an empty tts base URL",
      (c) => ((c.tts as Json).base_url = ""),
      "tts.base_url",
      DEFAULT_VOICEVOX_URL,
    ],
    [
      "the retired VOICEVOX placeholder",
      (c) => ((c.tts as Json).base_url = "https://voicevox.pebblet.invalid/"),
      "tts.base_url",
      DEFAULT_VOICEVOX_URL,
    ],
    [
      "the built-in engine's former loopback address",
      (c) => ((c.tts as Json).base_url = "http://127.0.0.1:50121"),
      "tts.base_url",
      DEFAULT_VOICEVOX_URL,
    ],
    [
      "the built-in engine's former loopback address with a slash",
      (c) => ((c.tts as Json).base_url = "http://127.0.0.1:50121/"),
      "tts.base_url",
      DEFAULT_VOICEVOX_URL,
    ],
    [
      "another path on the former engine port",
      (c) => ((c.tts as Json).base_url = "http://127.0.0.1:50121/v1"),
      "tts.base_url",
      "http://127.0.0.1:50121/v1",
    ],
    [
      "the retired proxy placeholder",
      (c) => ((c.openai as Json).base_url = "https://proxy.pebblet.invalid"),
      "openai.base_url",
      DEFAULT_PROXY_URL,
    ],
    [
      "the local proxy's former loopback address",
      (c) => ((c.openai as Json).base_url = "http://127.0.0.1:50180"),
      "openai.base_url",
      DEFAULT_PROXY_URL,
    ],
    [
      "the local proxy's former loopback address with a slash",
      (c) => ((c.openai as Json).base_url = "http://127.0.0.1:50180//"),
      "openai.base_url",
      DEFAULT_PROXY_URL,
    ],
    [
      "a proxy of the user's",
      (c) => ((c.openai as Json).base_url = "https://proxy.example.com"),
      "openai.base_url",
      "https://proxy.example.com",
    ],
    [
      "a VOICEVOX engine of the user's",
      (c) => ((c.tts as Json).base_url = "http://192.168.1.20:50021"),
      "tts.base_url",
      "http://192.168.1.20:50021",
    ],
    ["a voice with a letter", (c) => ((c.tts as Json).voice = "3a"), "tts.voice", "3"],
    ["an empty voice", (c) => ((c.tts as Json).voice = ""), "tts.voice", "3"],
    ["a numeric voice", (c) => ((c.tts as Json).voice = 46), "tts.voice", "3"],
    ["voice 46", (c) => ((c.tts as Json).voice = "46"), "tts.voice", "46"],
    ["a missing tts block", (c) => delete c.tts, "tts.engine", "voicevox"],
    [
      "a missing persona",
      (c) => delete c.persona,
      "persona",
      { preset: "zundamon", custom_text: "" },
    ],
    ["an empty preset", (c) => ((c.persona as Json).preset = ""), "persona.preset", "zundamon"],
    ["a custom preset", (c) => ((c.persona as Json).preset = "custom"), "persona.preset", "custom"],
    [
      "a non-text custom text",
      (c) => ((c.persona as Json).custom_text = 5),
      "persona.custom_text",
      "",
    ],
    ["an empty status", (c) => (c.status = ""), "status", "working"],
    ["a kept status", (c) => (c.status = "gaming"), "status", "gaming"],
    [
      "a missing proactive block",
      (c) => delete c.proactive,
      "proactive",
      { enabled: false, interval_minutes: 120, daily_max: 100 },
    ],
    [
      "a non-boolean proactive flag",
      (c) => ((c.proactive as Json).enabled = "yes"),
      "proactive.enabled",
      false,
    ],
    [
      "interval 3",
      (c) => ((c.proactive as Json).interval_minutes = 3),
      "proactive.interval_minutes",
      120,
    ],
    [
      "interval 5",
      (c) => ((c.proactive as Json).interval_minutes = 5),
      "proactive.interval_minutes",
      5,
    ],
    [
      "a text interval",
      (c) => ((c.proactive as Json).interval_minutes = "30"),
      "proactive.interval_minutes",
      120,
    ],
    ["daily max 0", (c) => ((c.proactive as Json).daily_max = 0), "proactive.daily_max", 100],
    [
      "daily max NaN",
      (c) => ((c.proactive as Json).daily_max = Number.NaN),
      "proactive.daily_max",
      100,
    ],
    ["daily max 1", (c) => ((c.proactive as Json).daily_max = 1), "proactive.daily_max", 1],
    ["a non-boolean gaze flag", (c) => (c.gaze_follow_cursor = 1), "gaze_follow_cursor", false],
    ["a missing model service", (c) => delete c.model_service, "model_service", OPENAI_SERVICE],
    [
      "a model service as text",
      (c) => (c.model_service = "ollama"),
      "model_service",
      OPENAI_SERVICE,
    ],
    ["a model service as a list", (c) => (c.model_service = []), "model_service", OPENAI_SERVICE],
    [
      "an unknown preset, keeping the address",
      (c) => (c.model_service = { ...OPENAI_SERVICE, preset: "azure", base_url: "https://x/v1" }),
      "model_service",
      { ...OPENAI_SERVICE, preset: "custom", base_url: "https://x/v1" },
    ],
    [
      "a local preset with fields that are not text",
      (c) => (c.model_service = { preset: "ollama", base_url: 1, chat_model: null }),
      "model_service",
      {
        preset: "ollama",
        base_url: "http://127.0.0.1:11434/v1",
        chat_model: "",
        transcription_model: "",
      },
    ],
    [
      "an OpenAI record missing its models",
      (c) => (c.model_service = { preset: "openai", base_url: "https://api.openai.com/v1" }),
      "model_service",
      OPENAI_SERVICE,
    ],
    [
      "blank fields (not entered yet), kept",
      (c) =>
        (c.model_service = {
          preset: "custom",
          base_url: "",
          chat_model: "",
          transcription_model: "",
        }),
      "model_service",
      { preset: "custom", base_url: "", chat_model: "", transcription_model: "" },
    ],
  ];

  const at = (record: Json, path: string): unknown =>
    path.split(".").reduce<unknown>((v, k) => (v as Json)[k], record);

  it.each(cases)("repairs %s", (_name, change, path, expected) => {
    const record = uiDefaultConfig() as Json;
    change(record);
    expect(at(repairConfig(record), path)).toEqual(expected);
  });

  it("leaves a valid copy and unknown keys unchanged", () => {
    const record = { ...uiDefaultConfig(), extra: { kept: true } };
    expect(repairConfig(structuredClone(record))).toEqual(record);
  });
});

describe("configuration load", () => {
  it("switches a grok provider to open_ai and saves twice", async () => {
    const stored = { ...uiDefaultConfig(), provider: "grok" };
    stored.proactive.interval_minutes = 3;
    const host = installFakeHost({ get_config: () => stored, save_config: () => null });
    const store = new ConfigStore(new LocalSettings(() => new MemoryStorage()));
    const copy = await store.load();
    expect(copy.provider).toBe("open_ai");
    expect(copy.proactive.interval_minutes).toBe(120);
    expect(host.names()).toEqual(["get_config", "save_config", "save_config"]);
    // The first save already carries the new provider; the second the repaired copy.
    expect((host.calls[1]?.args.cfg as Json).provider).toBe("open_ai");
    expect((host.calls[2]?.args.cfg as Json).proactive).toMatchObject({ interval_minutes: 120 });
  });

  it("saves once when nothing needs switching, and ignores a failed save", async () => {
    const host = installFakeHost({
      get_config: () => uiDefaultConfig(),
      save_config: () => {
        throw "cfg lock poisoned";
      },
    });
    const store = new ConfigStore(new LocalSettings(() => new MemoryStorage()));
    await expect(store.load()).resolves.toEqual(uiDefaultConfig());
    expect(host.names()).toEqual(["get_config", "save_config"]);
  });

  const fallbacks: [string, string | null, Json][] = [
    [
      "a stored copy",
      JSON.stringify({ ...uiDefaultConfig(), status: "gaming" }),
      { status: "gaming" },
    ],
    ["unparseable text", "{not json", { status: "working" }],
    ["a stored non-object", "42", { status: "working" }],
    ["nothing stored", null, { status: "working" }],
  ];
  it.each(fallbacks)("with get_config failing, uses %s", async (_name, raw, expected) => {
    const host = installFakeHost({
      get_config: () => {
        throw "json error: expected value";
      },
      save_config: () => null,
    });
    const storage = new MemoryStorage();
    if (raw !== null) storage.setItem(KEYS.config, raw);
    const copy = await new ConfigStore(new LocalSettings(() => storage)).load();
    expect(copy).toMatchObject(expected);
    expect(copy.provider).toBe("open_ai");
    expect(host.names()).toEqual(["get_config", "save_config"]);
  });

  it("without the host reads and writes the copy under quillo_config", async () => {
    const storage = new MemoryStorage();
    storage.setItem(KEYS.config, JSON.stringify({ ...uiDefaultConfig(), status: "idle" }));
    const store = new ConfigStore(new LocalSettings(() => storage));
    expect(store.get()).toBeNull();
    await store.save(); // nothing loaded yet: nothing written
    expect(JSON.parse(storage.getItem(KEYS.config) ?? "")).toMatchObject({ status: "idle" });

    const copy = await store.load();
    copy.persona.preset = "normal";
    await store.save();
    expect(JSON.parse(storage.getItem(KEYS.config) ?? "")).toMatchObject({
      status: "idle",
      persona: { preset: "normal" },
    });
    expect(HOST_UNAVAILABLE_ERROR).toContain("make run");
  });
});
