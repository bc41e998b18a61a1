// The account overlay and the account gate. All account work is done by host commands; the
// overlay collects input, calls them in order and reports the outcome in one status line.
import {
  proxyAuthRequest,
  proxyAuthVerifyAndStore,
  proxyClearCredentials,
  proxyGetAccountStatus,
  proxyLoginWithValidation,
  proxyValidateStored,
  type AccountStatus,
} from "../commands";
import { hasHost } from "../host";
import { failureCode, logFailure, type ErrorCode } from "../chat/errors";
import { DialogFocus } from "../dialog-focus";
import { byId } from "../dom";

/** One or more non-space, non-"@" characters, "@", the same, ".", the same; nothing else. */
export const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export const TEXT = {
  firstStep: "まずはアカウント作成（メール認証）をお願いします。",
  invalidLogin: "ログイン情報が無効です。ログイン/切り替えしてください。",
  noAccount: "未ログイン",
  currentPrefix: "現在のアカウント: ",
  loggedInPrefix: "ログイン済み: ",
  emailMissing: "メールアドレスを入力してください。",
  emailFormat: "メールアドレスの形式が正しくありません。",
  sending: "送信中…",
  sent: "認証コードを送信しました。メールを確認してください。",
  sentToLog: "内蔵プロキシはメールを送りません。認証コードはこのファイルに書かれています: ",
  localAccount: "この端末の内蔵プロキシ（登録は不要です）",
  exists: "すでにアカウントがあります。ログイン/切り替えをお試しください。",
  sendFormat: "このメールアドレスは使えません。入力を確かめてください。",
  sendFailed: "認証コードを送れませんでした。少し待ってからもう一度試してください。",
  tooSoon: "続けて試しすぎました。少し時間をおいてからもう一度試してください。",
  registerMissing: "メール/コード/パスワードを入力してください。",
  registering: "登録中…",
  registered: "登録完了: ",
  registerFailed: "登録できませんでした。少し待ってからもう一度試してください。",
  loginMissing: "アカウントIDとパスワードを入力してください。",
  loggingIn: "ログイン中…",
  loggedIn: "ログイン完了。",
  loginFailed: "ログインできませんでした。少し待ってからもう一度試してください。",
  clearing: "削除中…",
  cleared: "認証情報を削除しました。再登録してください。",
  clearFailed: "認証情報を削除できませんでした。もう一度試してください。",
  wrongPassword: "アカウントIDかパスワードが違います。確かめてもう一度入力してください。",
  passwordTooShort: "パスワードが短すぎます。8文字以上にしてください。",
  codeInvalid: "認証コードが違うか期限切れです。コードをもう一度送ってから入力してください。",
  proxyUnreachable:
    "Pebblet のプロキシにつながりませんでした。少し待ってからもう一度試してください。",
  keyringUnavailable:
    "キーリングを使えませんでした。キーリングを起動するかロックを解除してからもう一度試してください。",
} as const;

/** The account card's own words for the failures it can meet; any other uses the step's text. */
const STATUS_BY_CODE: Partial<Record<ErrorCode, string>> = {
  wrong_password: TEXT.wrongPassword,
  auth_required: TEXT.wrongPassword,
  password_too_short: TEXT.passwordTooShort,
  code_invalid: TEXT.codeInvalid,
  too_soon: TEXT.tooSoon,
  email_invalid: TEXT.sendFormat,
  account_exists: TEXT.exists,
  proxy_unreachable: TEXT.proxyUnreachable,
  keyring_unavailable: TEXT.keyringUnavailable,
};

/**
 * The status line for a failed account step: one sentence by the failure's kind, or `fallback`
 * (the step's own "could not" sentence). The host's text goes to the console.
 */
export function accountFailureText(what: string, reason: unknown, fallback: string): string {
  logFailure(what, reason);
  const code = failureCode(reason);
  return (code !== null ? STATUS_BY_CODE[code] : undefined) ?? fallback;
}

/** What the overlay needs from the rest of the page. */
export interface AccountHooks {
  setSendControls(enabled: boolean): void;
  /** Refreshes the empty-log placeholder from the credentials flag. */
  refreshPlaceholder(credentials: boolean | undefined): void;
}

export class AccountOverlay {
  /** Unset until the account status has been read once. */
  credentials: boolean | undefined = undefined;
  /** Where the local proxy writes a code asked for by hand; null for any other proxy. */
  private codeLog: string | null = null;

  private readonly overlay: HTMLElement;
  private readonly current: HTMLElement;
  private readonly status: HTMLElement;
  private readonly email: HTMLInputElement;
  private readonly code: HTMLInputElement;
  private readonly password: HTMLInputElement;
  private readonly accountId: HTMLInputElement;
  private readonly loginPassword: HTMLInputElement;
  private readonly focus: DialogFocus;

  constructor(
    private readonly doc: Document,
    private readonly hooks: AccountHooks,
  ) {
    this.overlay = byId(doc, "auth-overlay", HTMLElement);
    this.current = byId(doc, "auth-current", HTMLElement);
    this.status = byId(doc, "auth-status", HTMLElement);
    this.email = byId(doc, "auth-email", HTMLInputElement);
    this.code = byId(doc, "auth-code", HTMLInputElement);
    this.password = byId(doc, "auth-password", HTMLInputElement);
    this.accountId = byId(doc, "auth-account-id", HTMLInputElement);
    this.loginPassword = byId(doc, "auth-login-password", HTMLInputElement);
    this.focus = new DialogFocus(this.overlay, () => this.show(false));
  }

  isShown(): boolean {
    return !this.overlay.classList.contains("hidden");
  }

  show(shown: boolean): void {
    const was = this.isShown();
    this.overlay.classList.toggle("hidden", !shown);
    this.overlay.setAttribute("aria-hidden", shown ? "false" : "true");
    if (shown && !was) this.focus.opened();
    if (!shown && was) this.focus.closed();
  }

  /** Shows `text` on the status line; a failure (`failed`) in the failure's colour. */
  setStatus(text: string, failed = false): void {
    this.status.textContent = text;
    this.status.classList.toggle("error", failed);
  }

  statusText(): string {
    return this.status.textContent ?? "";
  }

  /**
   * Reads the account status and shows it on the current-account line. Gives nothing, and
   * changes nothing, when the host is absent or the call fails.
   */
  async refreshStatus(): Promise<AccountStatus | null> {
    if (!hasHost()) return null;
    let status: AccountStatus;
    try {
      status = await proxyGetAccountStatus();
    } catch {
      return null;
    }
    this.credentials = status.has_credentials === true;
    this.codeLog =
      status.local_proxy === true && typeof status.code_log === "string" ? status.code_log : null;
    const id = status.account_id;
    this.current.textContent =
      status.local_proxy === true
        ? TEXT.currentPrefix + TEXT.localAccount
        : status.has_credentials === true && typeof id === "string" && id !== ""
          ? TEXT.currentPrefix + id
          : TEXT.noAccount;
    return status;
  }

  /** Decides whether chatting is allowed; if not, blocks sending and opens the overlay. */
  async gate(): Promise<void> {
    if (!hasHost()) return;
    const status = await this.refreshStatus();
    this.hooks.refreshPlaceholder(this.credentials);
    if (status?.has_credentials !== true) {
      this.block(TEXT.firstStep);
      return;
    }
    // The desktop's own proxy needs no sign-up and no check: the host made its account.
    if (status.local_proxy === true) {
      this.hooks.setSendControls(true);
      this.show(false);
      return;
    }
    let valid: unknown;
    try {
      valid = await proxyValidateStored();
    } catch {
      // The proxy could not judge the stored account: trust it rather than lock the user out.
      this.hooks.setSendControls(true);
      this.show(false);
      return;
    }
    if (valid === true) {
      this.hooks.setSendControls(true);
      this.show(false);
      this.credentials = true;
    } else {
      this.block(TEXT.invalidLogin);
      this.credentials = false;
    }
    this.hooks.refreshPlaceholder(this.credentials);
  }

  /** Wires the overlay's buttons (boot step 4) and the status line's account button. */
  wire(accountButton: HTMLElement | null): void {
    const on = (id: string, action: () => Promise<void> | void): void => {
      byId(this.doc, id, HTMLElement).addEventListener("click", () => void action());
    };
    on("auth-close", () => this.show(false));
    on("auth-send-code", () => this.sendCode());
    on("auth-verify", () => this.register());
    on("auth-login", () => this.login());
    on("auth-clear", () => this.clear());
    // Enter in a form's field does what the form's button does.
    const submit = (fields: HTMLInputElement[], action: () => Promise<void>): void => {
      for (const field of fields) {
        field.addEventListener("keydown", (event) => {
          if (event.key !== "Enter" || event.isComposing) return;
          event.preventDefault();
          // A held key repeats: one press, one request.
          if (!event.repeat) void action();
        });
      }
    };
    submit([this.email], () => this.sendCode());
    submit([this.code, this.password], () => this.register());
    submit([this.accountId, this.loginPassword], () => this.login());
    accountButton?.addEventListener("click", () => void this.toggle());
  }

  async toggle(): Promise<void> {
    this.show(!this.isShown());
    const status = await this.refreshStatus();
    const id = status?.account_id;
    if (status?.has_credentials === true && typeof id === "string" && id !== "") {
      this.setStatus(TEXT.loggedInPrefix + id);
    }
  }

  async sendCode(): Promise<void> {
    const email = this.email.value.trim();
    if (email === "") return this.setStatus(TEXT.emailMissing);
    if (!EMAIL_PATTERN.test(email)) return this.setStatus(TEXT.emailFormat);
    this.setStatus(TEXT.sending);
    try {
      await proxyAuthRequest(email);
      this.setStatus(this.codeLog !== null ? TEXT.sentToLog + this.codeLog : TEXT.sent);
    } catch (reason) {
      this.setStatus(accountFailureText("sending the code", reason, TEXT.sendFailed), true);
    }
  }

  async register(): Promise<void> {
    const email = this.email.value.trim();
    const code = this.code.value.trim();
    const password = this.password.value;
    if (email === "" || code === "" || password === "") {
      return this.setStatus(TEXT.registerMissing);
    }
    this.setStatus(TEXT.registering);
    let accountId: unknown;
    try {
      accountId = await proxyAuthVerifyAndStore(email, code, password);
    } catch (reason) {
      return this.setStatus(accountFailureText("registering", reason, TEXT.registerFailed), true);
    }
    this.setStatus(TEXT.registered + String(accountId));
    this.signedIn();
  }

  async login(): Promise<void> {
    const accountId = this.accountId.value.trim();
    const password = this.loginPassword.value;
    if (accountId === "" || password === "") return this.setStatus(TEXT.loginMissing);
    this.setStatus(TEXT.loggingIn);
    try {
      await proxyLoginWithValidation(accountId, password);
    } catch (reason) {
      return this.setStatus(accountFailureText("logging in", reason, TEXT.loginFailed), true);
    }
    this.setStatus(TEXT.loggedIn);
    this.signedIn();
  }

  async clear(): Promise<void> {
    this.setStatus(TEXT.clearing);
    try {
      await proxyClearCredentials();
    } catch (reason) {
      return this.setStatus(
        accountFailureText("clearing the account", reason, TEXT.clearFailed),
        true,
      );
    }
    this.hooks.setSendControls(false);
    this.setStatus(TEXT.cleared);
    this.current.textContent = TEXT.noAccount;
    this.credentials = false;
    this.hooks.refreshPlaceholder(this.credentials);
  }

  private signedIn(): void {
    this.hooks.setSendControls(true);
    this.show(false);
    this.credentials = true;
    this.hooks.refreshPlaceholder(this.credentials);
  }

  private block(message: string): void {
    this.hooks.setSendControls(false);
    this.setStatus(message);
    this.show(true);
  }
}
