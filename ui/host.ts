// The page's only door to the host: a typed wrapper over the command bridge that the window
// shell injects as `window.__PEBBLET__`. Every failure leaves this module as a HostError: the
// host's text (for the log) and, when the host gave one, its kind code, on which the page decides
// what to tell the user (chat/errors.ts).

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
}

/** What the window shell injects into the page before any page script runs. */
export interface PebbletBridge {
  /**
   * Runs a host command; resolves with its JSON result, rejects with its error text, or with
   * `{message, code}` when the failure has a kind code.
   */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  window: {
    setAlwaysOnTop(on: boolean): Promise<void>;
    startDragging(): Promise<void>;
    close(): Promise<void>;
  };
  dialog: {
    /** Resolves with the chosen path (or paths when `multiple`), or null when cancelled. */
    open(options: OpenDialogOptions): Promise<string | string[] | null>;
  };
  opener: {
    openUrl(url: string): Promise<void>;
  };
  /**
   * Subscribes `callback` to the host's events of `name` (each payload parsed from JSON); gives
   * the function that ends the subscription. Absent from a shell that sends no events.
   */
  listen?(name: string, callback: (payload: unknown) => void): () => void;
  /** Turns a local file path into an address the web view may load. */
  convertFileSrc(path: string): string;
  /** What the shell knows of how WebGL will be drawn (WebGL itself hides the renderer). */
  render?: { software?: boolean };
}

declare global {
  var __PEBBLET__: PebbletBridge | undefined;
}

/** The error every bridge call fails with when the page runs outside the window shell. */
export const HOST_UNAVAILABLE_ERROR =
  "Pebblet window shell (GTK/WebKitGTK) runtime is not available: " +
  "the command bridge is missing; start the app with `make run`";

/** True when the page runs inside the window shell, whose command bridge is present. */
export function hasHost(): boolean {
  const bridge = globalThis.__PEBBLET__;
  return typeof bridge === "object" && bridge !== null && typeof bridge.invoke === "function";
}

/**
 * The plain text of any failure. WebKit's script-message replies reject with an `Error` object
 * rather than the bare string the host sent, so an `Error` gives its message.
 */
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (typeof reason === "object" && reason !== null && "message" in reason) {
    const { message } = reason;
    if (typeof message === "string") return message;
  }
  return String(reason);
}

/** A failed host call: the host's text, and its kind code (null when it gave none). */
export class HostError extends Error {
  override readonly name = "HostError";

  constructor(
    message: string,
    readonly code: string | null = null,
  ) {
    super(message);
  }

  /** The host's text alone, as the page's text of a failure was before it carried a code. */
  override toString(): string {
    return this.message;
  }
}

/** `reason` as a HostError, keeping the kind code a bridge answer carries. */
export function hostError(reason: unknown): HostError {
  if (reason instanceof HostError) return reason;
  let code: string | null = null;
  if (typeof reason === "object" && reason !== null && "code" in reason) {
    const value = reason.code;
    if (typeof value === "string" && value !== "") code = value;
  }
  return new HostError(errorText(reason), code);
}

/** The kind code of a failure, or null when it has none (or is not the host's). */
export function errorCode(reason: unknown): string | null {
  return reason instanceof HostError ? reason.code : null;
}

function bridge(): PebbletBridge {
  if (!hasHost()) throw HOST_UNAVAILABLE_ERROR;
  return globalThis.__PEBBLET__ as PebbletBridge;
}

/** Runs `call` on the bridge; every failure, thrown or rejected, becomes a rejected HostError. */
async function viaBridge<T>(call: (b: PebbletBridge) => Promise<T>): Promise<T> {
  try {
    return await call(bridge());
  } catch (reason) {
    throw hostError(reason);
  }
}

/** Calls host command `cmd` and gives its JSON result, whose type the caller names. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return viaBridge((b) => b.invoke(cmd, args) as Promise<T>);
}

/** True when the window shell can send the page events (see `listen`). */
export function canListen(): boolean {
  return hasHost() && typeof globalThis.__PEBBLET__?.listen === "function";
}

/**
 * Subscribes `callback` to the host's events of `name`; gives the function that unsubscribes.
 * Without a host (or one that sends no events) nothing ever arrives and unsubscribing does
 * nothing.
 */
export function listen(name: string, callback: (payload: unknown) => void): () => void {
  const bridge = globalThis.__PEBBLET__;
  if (!canListen() || !bridge?.listen) return () => undefined;
  return bridge.listen(name, callback);
}

/** Operations on the page's own window. */
export const currentWindow = {
  setAlwaysOnTop: (on: boolean): Promise<void> => viaBridge((b) => b.window.setAlwaysOnTop(on)),
  startDragging: (): Promise<void> => viaBridge((b) => b.window.startDragging()),
  close: (): Promise<void> => viaBridge((b) => b.window.close()),
};

/** The window shell's file-open dialog. */
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return viaBridge((b) => b.dialog.open(options));
}

/** Opens `url` in the user's default application (mailto, tel, http and https only). */
export function openUrl(url: string): Promise<void> {
  return viaBridge((b) => b.opener.openUrl(url));
}

/** True when the shell says WebGL will be drawn on the CPU, where every pixel costs CPU time. */
export function softwareRendering(): boolean {
  return hasHost() && globalThis.__PEBBLET__?.render?.software === true;
}

/** The address under which the web view may load local file `path`; throws the error text. */
export function convertFileSrc(path: string): string {
  try {
    return bridge().convertFileSrc(path);
  } catch (reason) {
    throw errorText(reason);
  }
}
