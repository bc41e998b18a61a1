// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeHost, loadPageMarkup, removeFakeHost, type Handler } from "../test-support";
import { AccountOverlay, TEXT } from "./overlay";

let hooks: {
  setSendControls: ReturnType<typeof vi.fn>;
  refreshPlaceholder: ReturnType<typeof vi.fn>;
};
let overlay: AccountOverlay;

const $ = <T extends HTMLElement>(id: string): T => document.getElementById(id) as T;
const status = (): string => $("auth-status").textContent ?? "";

beforeEach(() => {
  loadPageMarkup();
  hooks = { setSendControls: vi.fn(), refreshPlaceholder: vi.fn() };
  overlay = new AccountOverlay(document, hooks);
});
afterEach(removeFakeHost);

const withAccount =
  (id: string | null): Handler =>
  () => ({ has_credentials: id !== null, account_id: id });

describe("account gate", () => {
  it("does nothing without the host", async () => {
    await overlay.gate();
    expect(overlay.isShown()).toBe(false);
    expect(hooks.setSendControls).not.toHaveBeenCalled();
  });

  const branches: {
    name: string;
    handlers: Record<string, Handler>;
    shown: boolean;
    send: boolean;
    flag: boolean | undefined;
    text: string;
    current: string;
  }[] = [
    {
      name: "no credentials",
      handlers: { proxy_get_account_status: withAccount(null) },
      shown: true,
      send: false,
      flag: false,
      text: TEXT.firstStep,
      current: "未ログイン",
    },
    {
      name: "a failing status call",
      handlers: {
        proxy_get_account_status: () => {
          throw "tts lock poisoned";
        },
      },
      shown: true,
      send: false,
      flag: undefined,
      text: TEXT.firstStep,
      current: "",
    },
    {
      name: "credentials the proxy rejects (or cannot check)",
      handlers: {
        proxy_get_account_status: withAccount("acc-1"),
        proxy_validate_stored: () => false,
      },
      shown: true,
      send: false,
      flag: false,
      text: TEXT.invalidLogin,
      current: "現在のアカウント: acc-1",
    },
    {
      name: "credentials the proxy accepts",
      handlers: {
        proxy_get_account_status: withAccount("acc-1"),
        proxy_validate_stored: () => true,
      },
      shown: false,
      send: true,
      flag: true,
      text: "",
      current: "現在のアカウント: acc-1",
    },
    {
      // The desktop's own proxy: no sign-up and nothing to validate (a call would fail the test).
      name: "the local proxy",
      handlers: {
        proxy_get_account_status: () => ({
          has_credentials: true,
          account_id: null,
          local_proxy: true,
          code_log: "/home/u/.cache/dev.pebblet.Pebblet/proxy.log",
        }),
        proxy_validate_stored: () => {
          throw "not asked for the local proxy";
        },
      },
      shown: false,
      send: true,
      flag: true,
      text: "",
      current: "現在のアカウント: " + TEXT.localAccount,
    },
    {
      name: "a validation call that fails",
      handlers: {
        proxy_get_account_status: withAccount("acc-1"),
        proxy_validate_stored: () => {
          throw "http error: timeout";
        },
      },
      shown: false,
      send: true,
      flag: true,
      text: "",
      current: "現在のアカウント: acc-1",
    },
  ];
  it.each(branches)("with $name", async ({ handlers, shown, send, flag, text, current }) => {
    installFakeHost(handlers);
    overlay.show(!shown); // start from the other state
    await overlay.gate();
    expect(overlay.isShown()).toBe(shown);
    expect($("auth-overlay").getAttribute("aria-hidden")).toBe(shown ? "false" : "true");
    expect(hooks.setSendControls).toHaveBeenLastCalledWith(send);
    expect(overlay.credentials).toBe(flag);
    expect(status()).toBe(text);
    expect($("auth-current").textContent).toBe(current);
    expect(hooks.refreshPlaceholder).toHaveBeenCalled();
  });
});

describe("send code", () => {
  const refused: [string, string][] = [
    ["", TEXT.emailMissing],
    ["   ", TEXT.emailMissing],
    ["user@example", TEXT.emailFormat],
    ["us er@example.com", TEXT.emailFormat],
    ["user@@example.com", TEXT.emailFormat],
    ["user@example.", TEXT.emailFormat],
  ];
  it.each(refused)("refuses %j without a command", async (email, text) => {
    const host = installFakeHost({});
    $<HTMLInputElement>("auth-email").value = email;
    await overlay.sendCode();
    expect(status()).toBe(text);
    expect(host.calls).toEqual([]);
  });

  const outcomes: [string, Handler, string][] = [
    ["success", () => null, TEXT.sent],
    ["409", () => Promise.reject("http status 409: Conflict"), TEXT.exists],
    ["account exists", () => Promise.reject("account already exists"), TEXT.exists],
    [
      "the mail service's refusal",
      () => Promise.reject("http status 422: Invalid `to` field. Use email@example.com"),
      TEXT.sendFormat,
    ],
    ["other failures", () => Promise.reject("http error: refused"), TEXT.sendFailed],
    [
      "an unreachable proxy (named by the host)",
      () => Promise.reject({ message: "http error: Couldn't connect", code: "proxy_unreachable" }),
      TEXT.proxyUnreachable,
    ],
    [
      "a second request too soon (named by the host)",
      () => Promise.reject({ message: "http status 429: {}", code: "too_soon" }),
      TEXT.tooSoon,
    ],
    [
      "a refused address (named by the host)",
      () => Promise.reject({ message: "http status 400: {}", code: "email_invalid" }),
      TEXT.sendFormat,
    ],
  ];
  it.each(outcomes)("reports %s", async (_name, handler, text) => {
    const host = installFakeHost({ proxy_auth_request: handler });
    $<HTMLInputElement>("auth-email").value = "  user@example.com ";
    const done = overlay.sendCode();
    expect(status()).toBe(TEXT.sending);
    await done;
    expect(status()).toBe(text);
    expect(host.calls).toEqual([
      { cmd: "proxy_auth_request", args: { email: "user@example.com" } },
    ]);
    // The field keeps its text (an e-mail input itself drops the surrounding spaces).
    expect($<HTMLInputElement>("auth-email").value).toBe("user@example.com");
  });
});

describe("a code asked for by hand from the local proxy", () => {
  it("says which file holds it instead of asking to check the mail", async () => {
    installFakeHost({
      proxy_get_account_status: () => ({
        has_credentials: true,
        account_id: null,
        local_proxy: true,
        code_log: "/home/u/.cache/dev.pebblet.Pebblet/proxy.log",
      }),
      proxy_auth_request: () => null,
    });
    await overlay.refreshStatus();
    $<HTMLInputElement>("auth-email").value = "me@example.com";
    await overlay.sendCode();
    expect(status()).toBe(TEXT.sentToLog + "/home/u/.cache/dev.pebblet.Pebblet/proxy.log");
    expect(status()).not.toContain("メールを確認");
  });
});

describe("register, log in, remove", () => {
  it("registers with the trimmed e-mail and code and the password as typed", async () => {
    const host = installFakeHost({ proxy_auth_verify_and_store: () => "acc-42" });
    overlay.show(true);
    $<HTMLInputElement>("auth-email").value = " a@b.co ";
    $<HTMLInputElement>("auth-code").value = " 123456 ";
    $<HTMLInputElement>("auth-password").value = " pass word ";
    await overlay.register();
    expect(host.calls[0]?.args).toEqual({
      email: "a@b.co",
      code: "123456",
      password: " pass word ",
    });
    expect(status()).toBe("登録完了: acc-42");
    expect(overlay.isShown()).toBe(false);
    expect(hooks.setSendControls).toHaveBeenLastCalledWith(true);
    expect(overlay.credentials).toBe(true);
  });

  it("asks for every register field and reports a failure", async () => {
    installFakeHost({
      proxy_auth_verify_and_store: () => Promise.reject("http status 400: bad code"),
    });
    overlay.show(true);
    $<HTMLInputElement>("auth-email").value = "a@b.co";
    $<HTMLInputElement>("auth-code").value = "1";
    await overlay.register();
    expect(status()).toBe(TEXT.registerMissing);
    $<HTMLInputElement>("auth-password").value = "x";
    await overlay.register();
    expect(status()).toBe(TEXT.registerFailed);
    expect(overlay.isShown()).toBe(true);
    expect($<HTMLInputElement>("auth-code").value).toBe("1");
  });

  // Each failure the host names reads as one sentence; the host's text never shows.
  const named: [string, "register" | "login", string, string][] = [
    [
      "password_too_short",
      "register",
      'http status 400: {"message":"at least 8"}',
      TEXT.passwordTooShort,
    ],
    ["code_invalid", "register", "xdg path error: verify failed", TEXT.codeInvalid],
    ["account_exists", "register", "http status 409: {}", TEXT.exists],
    ["wrong_password", "login", "xdg path error: invalid credentials", TEXT.wrongPassword],
    ["proxy_unreachable", "login", "http error: Couldn't connect", TEXT.proxyUnreachable],
    ["keyring_unavailable", "login", "xdg path error: no Secret Service", TEXT.keyringUnavailable],
  ];
  it.each(named)("a %s failure of %s says so", async (code, step, message, text) => {
    const reject = (): Promise<never> => Promise.reject({ message, code });
    installFakeHost({ proxy_auth_verify_and_store: reject, proxy_login_with_validation: reject });
    for (const [id, value] of [
      ["auth-email", "a@b.co"],
      ["auth-code", "123456"],
      ["auth-password", "short"],
      ["auth-account-id", "acc"],
      ["auth-login-password", "pw"],
    ]) {
      $<HTMLInputElement>(id!).value = value!;
    }
    await (step === "register" ? overlay.register() : overlay.login());
    expect(status()).toBe(text);
    expect($("auth-status").classList.contains("error")).toBe(true);
  });

  it("logs in with accountId and password", async () => {
    const host = installFakeHost({ proxy_login_with_validation: () => null });
    overlay.show(true);
    $<HTMLInputElement>("auth-account-id").value = " me@example.com ";
    await overlay.login();
    expect(status()).toBe(TEXT.loginMissing);
    $<HTMLInputElement>("auth-login-password").value = "secret12";
    await overlay.login();
    expect(host.calls[0]).toEqual({
      cmd: "proxy_login_with_validation",
      args: { accountId: "me@example.com", password: "secret12" },
    });
    expect(status()).toBe(TEXT.loggedIn);
    expect(overlay.isShown()).toBe(false);
    expect(overlay.credentials).toBe(true);
  });

  it("reports a failed login and keeps the overlay open", async () => {
    installFakeHost({ proxy_login_with_validation: () => Promise.reject("invalid credentials") });
    overlay.show(true);
    $<HTMLInputElement>("auth-account-id").value = "acc";
    $<HTMLInputElement>("auth-login-password").value = "pw";
    await overlay.login();
    expect(status()).toBe(TEXT.loginFailed);
    expect(overlay.isShown()).toBe(true);
  });

  it("removes the credentials, blocks sending and keeps the overlay open", async () => {
    installFakeHost({ proxy_clear_credentials: () => null });
    overlay.show(true);
    $("auth-current").textContent = "現在のアカウント: acc";
    await overlay.clear();
    expect(status()).toBe(TEXT.cleared);
    expect($("auth-current").textContent).toBe("未ログイン");
    expect(hooks.setSendControls).toHaveBeenLastCalledWith(false);
    expect(hooks.refreshPlaceholder).toHaveBeenLastCalledWith(false);
    expect(overlay.isShown()).toBe(true);
  });

  it("reports a failed removal", async () => {
    installFakeHost({
      proxy_clear_credentials: () => Promise.reject("no Secret Service answered"),
    });
    await overlay.clear();
    expect(status()).toBe(TEXT.clearFailed);
    expect(hooks.setSendControls).not.toHaveBeenCalled();
  });
});

describe("account button", () => {
  it("toggles the overlay and shows the logged-in account both ways", async () => {
    installFakeHost({ proxy_get_account_status: withAccount("acc-9") });
    overlay.wire($("account-btn"));
    $("account-btn").click();
    await vi.waitFor(() => expect(status()).toBe("ログイン済み: acc-9"));
    expect(overlay.isShown()).toBe(true);
    overlay.setStatus("");
    $("account-btn").click();
    expect(overlay.isShown()).toBe(false);
    await vi.waitFor(() => expect(status()).toBe("ログイン済み: acc-9"));
  });

  it("the close button only hides the overlay", () => {
    overlay.wire(null);
    overlay.show(true);
    $("auth-close").click();
    expect(overlay.isShown()).toBe(false);
    expect(hooks.setSendControls).not.toHaveBeenCalled();
  });
});
