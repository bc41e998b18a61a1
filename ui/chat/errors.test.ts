import { afterEach, describe, expect, it, vi } from "vitest";
import { HostError } from "../host";
import {
  ERROR_CODES,
  chatNotice,
  dailyResetTime,
  failureCode,
  isAccountExistsError,
  isEmailValidationError,
  noticeFor,
  type NoticeCode,
} from "./errors";

afterEach(() => {
  vi.unstubAllEnvs();
  vi.restoreAllMocks();
});

describe("the notice of each kind of failure", () => {
  // One short Japanese sentence saying what happened, then one saying what to do.
  const cases: [NoticeCode, RegExp][] = [
    ["no_model_service", /モデルサービス.*設定されていません。.*設定/],
    ["model_unreachable", /モデルサービスにつながりませんでした。/],
    ["model_key_refused", /API キーを受け付けませんでした。.*キーを確かめて/],
    ["model_unknown", /そのモデルがありません。.*モデル名/],
    ["daily_limit", /利用上限に達しました。\d{1,2}:\d{2} からまた話せます。/],
    ["proxy_unreachable", /プロキシにつながりませんでした。/],
    ["auth_required", /ログインしてください。/],
    ["mic_unavailable", /マイクを使えませんでした。/],
    ["voice_failed", /声を出せませんでした。/],
    ["keyring_unavailable", /キーリングを使えませんでした。/],
    ["unknown", /^うまくいきませんでした。.*ログ/],
  ];
  it.each(cases)("%s", (code, text) => {
    const notice = noticeFor(code, new Date("2026-05-01T12:00:00Z"));
    expect(notice.code).toBe(code);
    expect(notice.text).toMatch(text);
    // Never the host's words: no ASCII letters but "API" and "Pebblet", no digits but a time.
    expect(notice.text.replace(/API|Pebblet|\d{1,2}:\d{2}/g, "")).not.toMatch(/[A-Za-z0-9{}"]/);
  });

  it("offers a button to the model service settings only when none is set", () => {
    for (const code of [...ERROR_CODES, "unknown" as const]) {
      const { action } = noticeFor(code);
      if (code === "no_model_service") {
        expect(action).toEqual({ label: "設定を開く", section: "model-service" });
      } else {
        expect(action).toBeNull();
      }
    }
  });
});

describe("the daily reset time", () => {
  // The allowance is counted per UTC day: it starts again at the next UTC midnight, local time.
  const cases: [string, string, string][] = [
    ["Asia/Tokyo", "2026-05-01T12:00:00Z", "9:00"],
    ["Asia/Tokyo", "2026-05-01T23:59:00Z", "9:00"],
    ["UTC", "2026-05-01T00:00:00Z", "0:00"],
    ["Asia/Kolkata", "2026-12-31T20:00:00Z", "5:30"],
    ["America/New_York", "2026-07-01T03:00:00Z", "20:00"],
  ];
  it.each(cases)("in %s at %s it is %s", (zone, now, time) => {
    vi.stubEnv("TZ", zone);
    expect(dailyResetTime(new Date(now))).toBe(time);
  });
});

describe("the kind of a failure", () => {
  it("is the host's code when the host gave one, whatever the text says", () => {
    expect(failureCode(new HostError("http status 401: Unauthorized", "daily_limit"))).toBe(
      "daily_limit",
    );
    // A code this page does not know names nothing: the text is not searched then.
    expect(failureCode(new HostError("http status 401: Unauthorized", "brand_new"))).toBeNull();
  });

  // Without a code (a host or proxy of an older version) the text is all there is.
  const fallback: [string, NoticeCode | null][] = [
    ["http status 401: Unauthorized", "auth_required"],
    ["(401)", "auth_required"],
    ["Missing Proxy Credentials", "auth_required"],
    ["http status 4010: teapot", null],
    ["code x401y", null],
    ["http status 429: Daily limit exceeded", "daily_limit"],
    ["RATE LIMIT hit", "daily_limit"],
    ["http status 4290: odd", null],
    ["401 and 429", "auth_required"],
    ["http status 409: Account already exists", "account_exists"],
    [
      'http status 400: {"error":"validation_error","message":"the password must be at least 8"}',
      "password_too_short",
    ],
    [
      'http status 400: {"error":"validation_error","message":"the e-mail address is not valid"}',
      "email_invalid",
    ],
    ["http error: connection refused", null],
    ["", null],
  ];
  it.each(fallback)("%j without a code is %s", (text, code) => {
    expect(failureCode(new HostError(text))).toBe(code);
    expect(failureCode(text)).toBe(code);
  });
});

describe("a failed chat turn", () => {
  it("tells the notice and puts the host's full text in the console only", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const text = 'http status 503: {"error":"service_unavailable","message":"No upstream ..."}';
    const notice = chatNotice(new HostError(text, "no_model_service"));
    expect(notice.code).toBe("no_model_service");
    expect(notice.text).not.toContain("503");
    expect(warn).toHaveBeenCalledWith(expect.stringContaining(text));
    expect(warn).toHaveBeenCalledWith(expect.stringContaining("[no_model_service]"));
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
