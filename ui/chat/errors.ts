// Host failures arrive as plain text; the page gives them meaning only by searching that text.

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

export type ChatErrorKind = "auth" | "limit" | "other";

export interface ChatErrorBubble {
  kind: ChatErrorKind;
  text: string;
}

/** The bubble a failed chat turn shows; the first matching kind wins. */
export function classifyChatError(text: string): ChatErrorBubble {
  if (isAuthError(text)) {
    return { kind: "auth", text: "エラー: 認証が必要です。アカウント設定を確認してください。" };
  }
  if (isLimitError(text)) {
    return {
      kind: "limit",
      text: "エラー: 1日の利用回数上限に達しました。明日また試してください。",
    };
  }
  return { kind: "other", text: `エラー: ${text}` };
}
