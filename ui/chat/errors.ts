// What a failure means for the user. The host gives each failure it can name a kind code beside
// its text; the page decides on that code, and shows one Japanese sentence saying what happened
// and what to do next. The host's text itself (English, status codes, JSON) only goes to the
// console. Searching the text is kept for a failure without a code (a proxy of an older version).
import { errorCode, errorText } from "../host";

/** The kind codes the host gives (and "mic_unavailable", which only the page meets). */
export const ERROR_CODES = [
  "no_model_service",
  "model_unreachable",
  "model_key_refused",
  "model_unknown",
  "model_busy",
  "daily_limit",
  "proxy_unreachable",
  "auth_required",
  "wrong_password",
  "password_too_short",
  "code_invalid",
  "too_soon",
  "account_exists",
  "email_invalid",
  "voice_failed",
  "keyring_unavailable",
  "mic_unavailable",
] as const;

export type ErrorCode = (typeof ERROR_CODES)[number];
/** A notice's kind: a known code, or "unknown" for a failure that names nothing. */
export type NoticeCode = ErrorCode | "unknown";

/** The event that opens the settings overlay at one of its sections. */
export const OPEN_SETTINGS_EVENT = "pebblet:open-settings";

/** A failure told in the chat: its kind, its one sentence and the button it offers, if any. */
export interface Notice {
  code: NoticeCode;
  text: string;
  action: { label: string; section: string } | null;
}

/** `code` standing alone: not part of a longer word or number ("401" yes, "4010" or "x401" no). */
export function hasStandaloneNumber(text: string, code: string): boolean {
  return new RegExp(`(?<![\\p{L}\\p{N}_])${code}(?![\\p{L}\\p{N}_])`, "u").test(text);
}

const containsAny = (text: string, words: readonly string[]): boolean => {
  const lower = text.toLowerCase();
  return words.some((w) => lower.includes(w.toLowerCase()));
};

/** The failure means that an account (or a valid one) is needed. */
export function isAuthError(text: string): boolean {
  return (
    hasStandaloneNumber(text, "401") ||
    containsAny(text, ["Unauthorized", "missing proxy credentials"])
  );
}

/** The daily allowance is used up. */
export function isLimitError(text: string): boolean {
  return (
    hasStandaloneNumber(text, "429") || containsAny(text, ["Daily limit exceeded", "rate limit"])
  );
}

/** The e-mail address already belongs to an account. */
export function isAccountExistsError(text: string): boolean {
  return hasStandaloneNumber(text, "409") || containsAny(text, ["Account already exists"]);
}

/**
 * The sample address the mail service quotes in its validation message; its presence marks a
 * rejected e-mail address.
 */
export const MAIL_SERVICE_SAMPLE_ADDRESS = "email@example.com";

/** The mail service refused the address itself. */
export function isEmailValidationError(text: string): boolean {
  return containsAny(text, ["Invalid `to` field", "validation_error", MAIL_SERVICE_SAMPLE_ADDRESS]);
}

const isErrorCode = (code: string): code is ErrorCode =>
  (ERROR_CODES as readonly string[]).includes(code);

/** The kind of a failure told only by its text (a host or proxy that gives no code). */
function codeFromText(text: string): ErrorCode | null {
  if (isAuthError(text)) return "auth_required";
  if (isLimitError(text)) return "daily_limit";
  if (isAccountExistsError(text)) return "account_exists";
  if (containsAny(text, ["password must be at least"])) return "password_too_short";
  if (isEmailValidationError(text)) return "email_invalid";
  return null;
}

/**
 * The kind of a failure: the host's code when it gave one (a code this page does not know counts
 * as none); otherwise, only for a failure with no code at all, what its text suggests.
 */
export function failureCode(reason: unknown): ErrorCode | null {
  const code = errorCode(reason);
  if (code !== null) return isErrorCode(code) ? code : null;
  return codeFromText(errorText(reason));
}

/** The local time ("9:00") at which the proxy's daily allowance starts again: next UTC midnight. */
export function dailyResetTime(now: Date): string {
  const reset = new Date(
    Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate() + 1, 0, 0, 0),
  );
  const minutes = String(reset.getMinutes()).padStart(2, "0");
  return `${reset.getHours()}:${minutes}`;
}

/** Where the details of a failure can be found, said in the unknown failure's notice. */
export const DETAILS_HINT = "詳しい内容はログに記録しました";

const CHAT_TEXT: Record<Exclude<NoticeCode, "daily_limit">, string> = {
  no_model_service: "会話に使うモデルサービスがまだ設定されていません。設定から登録してください。",
  model_unreachable:
    "モデルサービスにつながりませんでした。アドレスとサービスが動いているかを確かめてください。",
  model_key_refused:
    "モデルサービスが API キーを受け付けませんでした。設定でキーを確かめてください。",
  model_unknown: "モデルサービスにそのモデルがありません。設定でモデル名を確かめてください。",
  model_busy: "モデルサービスが混み合っています。少し待ってからもう一度送ってください。",
  proxy_unreachable:
    "Pebblet のプロキシにつながりませんでした。少し待ってからもう一度送ってください。",
  auth_required: "アカウントの確認が必要です。アカウント画面からログインしてください。",
  wrong_password:
    "アカウントIDかパスワードが違います。アカウント画面からログインし直してください。",
  password_too_short: "パスワードが短すぎます。8文字以上にしてください。",
  code_invalid: "認証コードが違うか期限切れです。コードをもう一度送ってください。",
  too_soon: "続けて試しすぎました。少し時間をおいてからもう一度試してください。",
  account_exists: "このメールアドレスのアカウントはもうあります。ログインしてください。",
  email_invalid: "このメールアドレスは使えません。入力を確かめてください。",
  voice_failed: "声を出せませんでした。設定で音声エンジンを確かめてください。",
  keyring_unavailable:
    "キーリングを使えませんでした。キーリングを起動するかロックを解除してからもう一度試してください。",
  mic_unavailable:
    "マイクを使えませんでした。マイクの接続と、このアプリへの使用の許可を確かめてください。",
  unknown: `うまくいきませんでした。もう一度試してください（${DETAILS_HINT}）。`,
};

/** The notice for a failure of kind `code`, at time `now` (the daily limit names its reset). */
export function noticeFor(code: NoticeCode, now: Date = new Date()): Notice {
  if (code === "daily_limit") {
    return {
      code,
      text: `今日の利用上限に達しました。${dailyResetTime(now)} からまた話せます。`,
      action: null,
    };
  }
  const action =
    code === "no_model_service" ? { label: "設定を開く", section: "model-service" } : null;
  return { code, text: CHAT_TEXT[code], action };
}

/** Puts a failure's full text in the console, where the notice sends whoever wants the details. */
export function logFailure(what: string, reason: unknown): void {
  const code = errorCode(reason);
  console.warn(`Pebblet: ${what} failed${code ? ` [${code}]` : ""}: ${errorText(reason)}`);
}

/** The notice a failed chat turn (or transcription, or speech) shows; its details go to the log. */
export function chatNotice(reason: unknown, what = "the chat turn", now = new Date()): Notice {
  logFailure(what, reason);
  return noticeFor(failureCode(reason) ?? "unknown", now);
}

/** Asks the settings overlay to open at `section`. */
export function openSettings(doc: Document, section: string): void {
  doc.dispatchEvent(new CustomEvent(OPEN_SETTINGS_EVENT, { detail: { section } }));
}
