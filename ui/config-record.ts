// The user configuration record as the page knows it: its shape (shared with the host, which
// owns the file), the copy used when there is none, and the repair that makes a loaded record
// safe to rely on. Plain data: the working copy that loads and saves it lives in config.ts.
import {
  DEFAULT_GROK_URL,
  DEFAULT_PROXY_URL,
  DEFAULT_VOICEVOX_URL,
  RETIRED_PROXY_URLS,
  RETIRED_VOICEVOX_URLS,
} from "./build-settings";

/** Where the local proxy sends conversations: a preset's address or any other one. */
export type ModelPreset = "openai" | "ollama" | "llama_cpp" | "lm_studio" | "custom";

/** The conversation model service; its API key lives in the keyring, never here. */
export interface ModelService {
  preset: ModelPreset;
  base_url: string;
  chat_model: string;
  transcription_model: string;
}

/** The models suggested with the OpenAI preset. */
export const OPENAI_CHAT_MODEL = "gpt-4.1-mini";
export const OPENAI_TRANSCRIPTION_MODEL = "gpt-4o-mini-transcribe";

/** Each preset's usual address ("" for "custom", whose address is the user's own). */
export const PRESET_URLS: Readonly<Record<ModelPreset, string>> = {
  openai: "https://api.openai.com/v1",
  ollama: "http://127.0.0.1:11434/v1",
  llama_cpp: "http://127.0.0.1:8080/v1",
  lm_studio: "http://127.0.0.1:1234/v1",
  custom: "",
};

export const isModelPreset = (value: unknown): value is ModelPreset =>
  typeof value === "string" && Object.hasOwn(PRESET_URLS, value);

export function defaultModelService(): ModelService {
  return {
    preset: "openai",
    base_url: PRESET_URLS.openai,
    chat_model: OPENAI_CHAT_MODEL,
    transcription_model: OPENAI_TRANSCRIPTION_MODEL,
  };
}

export interface QuilloConfig {
  provider: string;
  openai: { api_key: string; chat_model: string; transcription_model: string; base_url: string };
  grok: { api_key: string; chat_model: string; base_url: string };
  persona: { preset: string; custom_text: string };
  status: string;
  proactive: { enabled: boolean; interval_minutes: number; daily_max: number };
  gaze_follow_cursor: boolean;
  tts: { engine: string; base_url: string; voice: string; rate: number };
  memory: { enabled: boolean; max_recent_turns: number };
  model_service: ModelService;
  // The host may add keys the page does not know; they are kept and saved back unchanged.
  [key: string]: unknown;
}

/** The copy used when neither the host nor local storage gives one. */
export function uiDefaultConfig(): QuilloConfig {
  return {
    provider: "open_ai",
    openai: {
      api_key: "",
      chat_model: "gpt-4.1-mini",
      transcription_model: "gpt-4o-mini-transcribe",
      base_url: DEFAULT_PROXY_URL,
    },
    grok: { api_key: "", chat_model: "grok-2-latest", base_url: DEFAULT_GROK_URL },
    persona: { preset: "zundamon", custom_text: "" },
    status: "working",
    proactive: { enabled: false, interval_minutes: 120, daily_max: 100 },
    gaze_follow_cursor: false,
    tts: { engine: "voicevox", base_url: DEFAULT_VOICEVOX_URL, voice: "3", rate: 180 },
    memory: { enabled: true, max_recent_turns: 12 },
    model_service: defaultModelService(),
  };
}

export type Json = Record<string, unknown>;

export const isRecord = (value: unknown): value is Json =>
  typeof value === "object" && value !== null && !Array.isArray(value);

/** True when `url`, trailing slashes aside, is one of the addresses earlier versions stored. */
const isRetired = (url: unknown, retired: readonly string[]): boolean =>
  typeof url === "string" && retired.includes(url.replace(/\/+$/, ""));

const isFiniteNumber = (value: unknown): value is number =>
  typeof value === "number" && Number.isFinite(value);

/**
 * Repairs the fields the page depends on, in place, and returns the record. The provider is not
 * touched here: switching it is a separate step that saves at once.
 */
export function repairConfig(record: Json): QuilloConfig {
  const openai = record["openai"];
  if (isRecord(openai) && isRetired(openai["base_url"], RETIRED_PROXY_URLS)) {
    openai["base_url"] = DEFAULT_PROXY_URL;
  }

  const tts = isRecord(record["tts"]) ? record["tts"] : (record["tts"] = {});
  if (tts["engine"] !== "voicevox") tts["engine"] = "voicevox";
  const ttsUrl = tts["base_url"];
  if (typeof ttsUrl !== "string" || ttsUrl === "" || isRetired(ttsUrl, RETIRED_VOICEVOX_URLS)) {
    tts["base_url"] = DEFAULT_VOICEVOX_URL;
  }
  if (typeof tts["voice"] !== "string" || !/^[0-9]+$/.test(tts["voice"])) tts["voice"] = "3";

  if (!isRecord(record["persona"])) record["persona"] = { preset: "zundamon", custom_text: "" };
  const persona = record["persona"] as Json;
  if (typeof persona["preset"] !== "string" || persona["preset"] === "") {
    persona["preset"] = "zundamon";
  }
  if (typeof persona["custom_text"] !== "string") persona["custom_text"] = "";

  if (typeof record["status"] !== "string" || record["status"] === "") record["status"] = "working";

  if (!isRecord(record["proactive"])) {
    record["proactive"] = { enabled: false, interval_minutes: 120, daily_max: 100 };
  }
  const proactive = record["proactive"] as Json;
  if (typeof proactive["enabled"] !== "boolean") proactive["enabled"] = false;
  const interval = proactive["interval_minutes"];
  if (!isFiniteNumber(interval) || interval < 5) proactive["interval_minutes"] = 120;
  const dailyMax = proactive["daily_max"];
  if (!isFiniteNumber(dailyMax) || dailyMax < 1) proactive["daily_max"] = 100;

  if (typeof record["gaze_follow_cursor"] !== "boolean") record["gaze_follow_cursor"] = false;

  record["model_service"] = repairModelService(record["model_service"]);
  return record as QuilloConfig;
}

/**
 * The model service record made safe: a missing or non-object record becomes the default
 * (OpenAI); an unknown preset becomes "custom", keeping the address; a field that is not text
 * takes the preset's value. Blank text stays blank: it means "not entered yet".
 */
export function repairModelService(value: unknown): ModelService {
  if (!isRecord(value)) return defaultModelService();
  const preset = isModelPreset(value["preset"]) ? value["preset"] : "custom";
  const openai = preset === "openai";
  const text = (key: string, fallback: string): string => {
    const field = value[key];
    return typeof field === "string" ? field : fallback;
  };
  // Extra keys a newer host may have written are kept.
  return {
    ...value,
    preset,
    base_url: text("base_url", PRESET_URLS[preset]),
    chat_model: text("chat_model", openai ? OPENAI_CHAT_MODEL : ""),
    transcription_model: text("transcription_model", openai ? OPENAI_TRANSCRIPTION_MODEL : ""),
  };
}
