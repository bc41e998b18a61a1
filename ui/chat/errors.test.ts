import { describe, expect, it } from "vitest";
import {
  classifyChatError,
  isAccountExistsError,
  isEmailValidationError,
  type ChatErrorKind,
} from "./errors";

const AUTH = "エラー: 認証が必要です。アカウント設定を確認してください。";
const LIMIT = "エラー: 1日の利用回数上限に達しました。明日また試してください。";

describe("chat error classification", () => {
  const cases: [string, ChatErrorKind, string][] = [
    ["http status 401: Unauthorized", "auth", AUTH],
    ["status 401", "auth", AUTH],
    ["(401)", "auth", AUTH],
    ["http error: UNAUTHORIZED access", "auth", AUTH],
    ["missing proxy credentials", "auth", AUTH],
    ["Missing Proxy Credentials", "auth", AUTH],
    ["http status 4010: teapot", "other", "エラー: http status 4010: teapot"],
    ["code x401y", "other", "エラー: code x401y"],
    ["http status 429: Too Many Requests", "limit", LIMIT],
    ["Daily Limit Exceeded", "limit", LIMIT],
    ["daily limit exceeded", "limit", LIMIT],
    ["RATE LIMIT hit", "limit", LIMIT],
    ["http status 4290: odd", "other", "エラー: http status 4290: odd"],
    // First match wins: authentication comes before the limit.
    ["401 and 429", "auth", AUTH],
    ["http error: connection refused", "other", "エラー: http error: connection refused"],
    ["", "other", "エラー: "],
  ];
  it.each(cases)("%j is %s", (text, kind, bubble) => {
    expect(classifyChatError(text)).toEqual({ kind, text: bubble });
  });
});

describe("account error texts", () => {
  const exists: [string, boolean][] = [
    ["http status 409: Conflict", true],
    ["ACCOUNT ALREADY EXISTS", true],
    ["http status 4090: x", false],
    ["http status 400: bad", false],
  ];
  it.each(exists)("%j is taken: %s", (text, expected) => {
    expect(isAccountExistsError(text)).toBe(expected);
  });

  const invalid: [string, boolean][] = [
    ["http status 422: Invalid `to` field. Use email@example.com", true],
    ['{"name":"VALIDATION_ERROR"}', true],
    ["needs the email@example.com format", true],
    ["http status 500: oops", false],
  ];
  it.each(invalid)("%j is a refused address: %s", (text, expected) => {
    expect(isEmailValidationError(text)).toBe(expected);
  });
});
