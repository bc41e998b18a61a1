// One thin typed function per host command the page uses. Argument keys are exactly the ones the
// host's command table extracts; results are checked only as far as the page relies on them.
import { invoke } from "./host";
import type { QuilloConfig } from "./config-record";
import type { Emotion } from "./chat/emotion";

export interface AccountStatus {
  has_credentials: boolean;
  account_id: string | null;
  /** The chat proxy in force is the desktop's own local proxy: no sign-up, its own account. */
  local_proxy?: boolean;
  /** With the local proxy: the file where a code asked for by hand is written. */
  code_log?: string;
}

export interface TtsAudio {
  audio_base64: string;
  mime_type: string;
}

export const getConfig = (): Promise<unknown> => invoke("get_config");

/** A rectangle of the window in its pixels (the page's CSS pixels), from its top left corner. */
export interface WindowRegionRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/**
 * Presses reach the window only inside `rects`; elsewhere they fall through to what lies below.
 * Null: the whole window.
 */
export const setInputRegion = (rects: WindowRegionRect[] | null): Promise<unknown> =>
  invoke("set_input_region", { rects });

export const saveConfig = (cfg: QuilloConfig): Promise<unknown> => invoke("save_config", { cfg });

export const proxyGetAccountStatus = (): Promise<AccountStatus> =>
  invoke<AccountStatus>("proxy_get_account_status");

export const proxyValidateStored = (): Promise<unknown> => invoke("proxy_validate_stored");

export const proxyAuthRequest = (email: string): Promise<unknown> =>
  invoke("proxy_auth_request", { email });

export const proxyAuthVerifyAndStore = (
  email: string,
  code: string,
  password: string,
): Promise<unknown> => invoke("proxy_auth_verify_and_store", { email, code, password });

export const proxyLoginWithValidation = (accountId: string, password: string): Promise<unknown> =>
  invoke("proxy_login_with_validation", { accountId, password });

export const proxyClearCredentials = (): Promise<unknown> => invoke("proxy_clear_credentials");

/** One stored message, as get_recent_history gives it. */
export interface StoredMessage {
  role: "user" | "assistant";
  content: string;
  /** False for a message of an earlier start, whose turns the model is no longer given. */
  this_session: boolean;
}

/**
 * The newest stored messages of the conversation, oldest first (the host bounds how many).
 * Entries the page cannot show (an unknown role, no text) are left out.
 */
export async function getRecentHistory(): Promise<StoredMessage[]> {
  const answer = await invoke<unknown>("get_recent_history");
  if (!Array.isArray(answer)) throw "get_recent_history: the answer is not a list";
  const messages: StoredMessage[] = [];
  for (const item of answer as unknown[]) {
    if (typeof item !== "object" || item === null) continue;
    const { role, content, this_session } = item as Record<string, unknown>;
    if ((role !== "user" && role !== "assistant") || typeof content !== "string") continue;
    messages.push({ role, content, this_session: this_session === true });
  }
  return messages;
}

/** The model's reply to `text`; fails when the host's answer carries no reply text. */
export async function sendTextMessage(text: string): Promise<string> {
  const answer = await invoke<{ assistant_text?: unknown } | null>("send_text_message", { text });
  const reply = answer?.assistant_text;
  if (typeof reply !== "string") throw "send_text_message: the answer has no assistant_text";
  return reply;
}

/**
 * The model's reply to `text`, streamed: the host sends its pieces as "chat_stream" events
 * tagged with `streamId` and answers, after the final event, with the stored reply (the kept
 * text when the stream was cancelled). Fails with the same error text as the final event.
 */
export async function streamTextMessage(text: string, streamId: string): Promise<string> {
  const answer = await invoke<{ assistant_text?: unknown } | null>("stream_text_message", {
    text,
    stream_id: streamId,
  });
  const reply = answer?.assistant_text;
  if (typeof reply !== "string") throw "stream_text_message: the answer has no assistant_text";
  return reply;
}

/**
 * Aborts stream `streamId`; the host stores `keptText` (trimmed; nothing when blank) as the
 * reply. True when a running stream was cancelled, false when it had already ended or is unknown.
 */
export async function cancelTextStream(streamId: string, keptText: string): Promise<boolean> {
  const answer = await invoke<unknown>("cancel_text_stream", {
    stream_id: streamId,
    kept_text: keptText,
  });
  return answer === true;
}

/** The reply's speech, as the Base64 text of an audio file. */
export async function generateTtsAudio(text: string, emotion: Emotion): Promise<TtsAudio> {
  const answer = await invoke<Partial<TtsAudio> | null>("generate_tts_audio", { text, emotion });
  if (typeof answer?.audio_base64 !== "string") {
    throw "generate_tts_audio: the answer has no audio_base64";
  }
  return { audio_base64: answer.audio_base64, mime_type: String(answer.mime_type ?? "") };
}

export const transcribeAudio = (audioBase64: string, mimeType: string): Promise<string> =>
  invoke<string>("transcribe_audio", { req: { audio_base64: audioBase64, mime_type: mimeType } });

export const stopSpeaking = (): Promise<unknown> => invoke("stop_speaking");

/** Bytes of standard Base64 text (with "=" padding); throws on anything else. */
export function decodeBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** The long-term memory after a memory command: every memory command answers with it. */
export interface MemoryState {
  /** What the companion remembers of the user; "" when nothing. */
  profile: string;
  /** The configuration's memory.enabled: the profile is written and used only when on. */
  enabled: boolean;
  /** RFC 3339 UTC time of the last write, null when there was none. */
  updated_at: string | null;
  /** The profile's size bound in characters (Unicode scalars). */
  limit: number;
}

/** Runs memory command `cmd`; fails with a plain string when the answer is not a memory state. */
async function memoryCommand(
  cmd: string,
  args: Record<string, unknown> = {},
): Promise<MemoryState> {
  const answer = await invoke<Partial<Record<keyof MemoryState, unknown>> | null>(cmd, args);
  const { profile, enabled, updated_at: updatedAt, limit } = answer ?? {};
  if (
    typeof profile !== "string" ||
    typeof enabled !== "boolean" ||
    (updatedAt !== null && typeof updatedAt !== "string") ||
    typeof limit !== "number" ||
    !Number.isInteger(limit) ||
    limit < 0
  ) {
    throw `${cmd}: the answer is not a memory state`;
  }
  return { profile, enabled, updated_at: updatedAt, limit };
}

export const getMemoryProfile = (): Promise<MemoryState> => memoryCommand("get_memory_profile");

/** Replaces the profile with `text` (the host trims it; blank deletes the profile). */
export const setMemoryProfile = (text: string): Promise<MemoryState> =>
  memoryCommand("set_memory_profile", { text });

/** Turns learning (and use) of the profile on or off in the configuration in force. */
export const setMemoryEnabled = (on: boolean): Promise<MemoryState> =>
  memoryCommand("set_memory_enabled", { on });

export const forgetMemory = (): Promise<MemoryState> => memoryCommand("forget_memory");

/** What the host knows of the model service beyond the configuration record. */
export interface ModelServiceStatus {
  /** An API key is stored in the keyring (its text never reaches the page). */
  has_key: boolean;
  /** OPENAI_API_KEY / PEBBLET_UPSTREAM_* are set and win over these settings. */
  env_override: boolean;
  /** The chat proxy in force is the desktop's own local one, which uses these settings. */
  applies: boolean;
}

/** How a connection check ended. */
export type ModelCheckKind =
  "ok" | "not_set" | "unreachable" | "key_refused" | "model_unknown" | "failed";

export interface ModelCheck {
  ok: boolean;
  kind: ModelCheckKind;
  /** The service's HTTP status, null when no answer came. */
  status: number | null;
}

const CHECK_KINDS: readonly string[] = [
  "ok",
  "not_set",
  "unreachable",
  "key_refused",
  "model_unknown",
  "failed",
];

function modelServiceStatus(cmd: string, answer: unknown): ModelServiceStatus {
  const {
    has_key: hasKey,
    env_override: envOverride,
    applies,
  } = (answer ?? {}) as Record<string, unknown>;
  if (
    typeof hasKey !== "boolean" ||
    typeof envOverride !== "boolean" ||
    typeof applies !== "boolean"
  ) {
    throw `${cmd}: the answer is not a model service status`;
  }
  return { has_key: hasKey, env_override: envOverride, applies };
}

export const getModelServiceStatus = async (): Promise<ModelServiceStatus> =>
  modelServiceStatus("get_model_service_status", await invoke("get_model_service_status"));

/** Stores `apiKey` in the keyring; "" removes the stored key. */
export const setModelServiceKey = async (apiKey: string): Promise<ModelServiceStatus> =>
  modelServiceStatus("set_model_service_key", await invoke("set_model_service_key", { apiKey }));

/** Makes one small request to the saved model service (or the environment's, when it wins). */
export async function checkModelService(): Promise<ModelCheck> {
  const answer = await invoke<Record<string, unknown> | null>("check_model_service");
  const { ok, kind, status } = answer ?? {};
  if (
    typeof ok !== "boolean" ||
    typeof kind !== "string" ||
    !CHECK_KINDS.includes(kind) ||
    (status !== null && typeof status !== "number")
  ) {
    throw "check_model_service: the answer is not a check result";
  }
  return { ok, kind: kind as ModelCheckKind, status };
}
