import { afterEach, describe, expect, it, vi } from "vitest";
import {
  HOST_UNAVAILABLE_ERROR,
  HostError,
  convertFileSrc,
  errorText,
  currentWindow,
  hasHost,
  invoke,
  listen,
  openDialog,
  openUrl,
  type PebbletBridge,
} from "./host";

function fakeBridge(overrides: Partial<PebbletBridge> = {}): PebbletBridge {
  return {
    invoke: vi.fn(async () => null),
    window: {
      setAlwaysOnTop: vi.fn(async () => undefined),
      startDragging: vi.fn(async () => undefined),
      close: vi.fn(async () => undefined),
    },
    dialog: { open: vi.fn(async () => null) },
    opener: { openUrl: vi.fn(async () => undefined) },
    convertFileSrc: vi.fn((p: string) => `asset://localhost/${encodeURIComponent(p)}`),
    ...overrides,
  };
}

afterEach(() => {
  globalThis.__PEBBLET__ = undefined;
});

describe("without the window shell", () => {
  const asyncCalls: [string, () => Promise<unknown>][] = [
    ["invoke", () => invoke("get_config")],
    ["setAlwaysOnTop", () => currentWindow.setAlwaysOnTop(true)],
    ["startDragging", () => currentWindow.startDragging()],
    ["close", () => currentWindow.close()],
    ["openDialog", () => openDialog({ title: "t" })],
    ["openUrl", () => openUrl("https://example.com")],
  ];

  it("reports no host", () => {
    expect(hasHost()).toBe(false);
  });

  it.each(asyncCalls)("%s fails at once with the shell error and no code", async (_name, call) => {
    let settled = false;
    const result = call().finally(() => {
      settled = true;
    });
    await expect(result).rejects.toMatchObject({ message: HOST_UNAVAILABLE_ERROR, code: null });
    expect(settled).toBe(true);
  });

  it("convertFileSrc throws the same plain string", () => {
    expect(() => convertFileSrc("/home/u/a.vrm")).toThrow(HOST_UNAVAILABLE_ERROR);
    try {
      convertFileSrc("/home/u/a.vrm");
    } catch (e) {
      expect(typeof e).toBe("string");
    }
  });

  it("names the window shell and the command that starts the app", () => {
    expect(HOST_UNAVAILABLE_ERROR).toMatch(/window shell/);
    expect(HOST_UNAVAILABLE_ERROR).toContain("make run");
  });

  it("treats a bridge object without invoke as absent", async () => {
    globalThis.__PEBBLET__ = {} as PebbletBridge;
    expect(hasHost()).toBe(false);
    await expect(invoke("get_config")).rejects.toMatchObject({ message: HOST_UNAVAILABLE_ERROR });
  });
});

describe("with the window shell", () => {
  it("passes the command name and arguments and resolves with the result", async () => {
    const b = fakeBridge({ invoke: vi.fn(async () => ({ provider: "open_ai" })) });
    globalThis.__PEBBLET__ = b;
    expect(hasHost()).toBe(true);
    const answer = invoke("save_config", { cfg: { a: 1 } });
    await expect(answer).resolves.toEqual({ provider: "open_ai" });
    await invoke("get_config");
    expect(b.invoke).toHaveBeenNthCalledWith(1, "save_config", { cfg: { a: 1 } });
    expect(b.invoke).toHaveBeenNthCalledWith(2, "get_config", {});
  });

  // WebKit's reply API rejects with an Error whose message is the host's text; the page gets a
  // HostError whose text is that bare text, read the same way by errorText and String.
  const failures: [string, () => unknown, string][] = [
    [
      "an Error",
      () => Promise.reject(new Error("http status 401: Unauthorized")),
      "http status 401: Unauthorized",
    ],
    ["a plain string", () => Promise.reject("cfg lock poisoned"), "cfg lock poisoned"],
    ["an error-like object", () => Promise.reject({ message: "empty message" }), "empty message"],
    [
      "a synchronous throw",
      () => {
        throw new Error("bridge broken");
      },
      "bridge broken",
    ],
    ["a number", () => Promise.reject(429), "429"],
  ];

  it.each(failures)("rejects with the plain text of %s", async (_, fail, text) => {
    globalThis.__PEBBLET__ = fakeBridge({ invoke: vi.fn(fail) as PebbletBridge["invoke"] });
    const reason = await invoke("send_text_message", { text: "x" }).catch((e: unknown) => e);
    expect(reason).toBeInstanceOf(HostError);
    expect(reason).toMatchObject({ message: text, code: null });
    expect(errorText(reason)).toBe(text);
    expect(String(reason)).toBe(text);
  });

  // The window shell's bridge rejects with {message, code} when the host named the failure.
  const coded: [string, unknown, string | null][] = [
    [
      "a failure with a code",
      { message: "http status 429: x", code: "daily_limit" },
      "daily_limit",
    ],
    ["an empty code", { message: "t", code: "" }, null],
    ["a code that is not text", { message: "t", code: 429 }, null],
  ];
  it.each(coded)("keeps the code of %s", async (_, reason, code) => {
    const fail = vi.fn(() => Promise.reject(reason)) as PebbletBridge["invoke"];
    globalThis.__PEBBLET__ = fakeBridge({ invoke: fail });
    await expect(invoke("send_text_message", { text: "x" })).rejects.toMatchObject({ code });
  });

  it("forwards window, dialog, opener and file conversion calls", async () => {
    const b = fakeBridge({
      dialog: { open: vi.fn(async () => ["/home/u/a.vrm", "/home/u/b.vrm"]) },
    });
    globalThis.__PEBBLET__ = b;
    await currentWindow.setAlwaysOnTop(false);
    await currentWindow.startDragging();
    await openUrl("mailto:a@b.c");
    const filters = [{ name: "VRM/FBX", extensions: ["vrm", "fbx"] }];
    await expect(openDialog({ title: "t", filters })).resolves.toEqual([
      "/home/u/a.vrm",
      "/home/u/b.vrm",
    ]);
    expect(b.window.setAlwaysOnTop).toHaveBeenCalledWith(false);
    expect(b.window.startDragging).toHaveBeenCalledOnce();
    expect(b.opener.openUrl).toHaveBeenCalledWith("mailto:a@b.c");
    expect(b.dialog.open).toHaveBeenCalledWith({ title: "t", filters });
    expect(convertFileSrc("/home/u/a b.vrm")).toBe("asset://localhost/%2Fhome%2Fu%2Fa%20b.vrm");
  });

  it("turns a window operation failure into its text", async () => {
    const b = fakeBridge();
    b.window.close = vi.fn(async () => Promise.reject(new Error("window gone")));
    globalThis.__PEBBLET__ = b;
    await expect(currentWindow.close()).rejects.toMatchObject({ message: "window gone" });
  });
});

describe("host events", () => {
  it("listen subscribes through the bridge and hands back its unsubscribe", () => {
    const unsubscribe = vi.fn();
    const bridgeListen = vi.fn((_name: string, _cb: (payload: unknown) => void) => unsubscribe);
    globalThis.__PEBBLET__ = fakeBridge({ listen: bridgeListen });
    const got: unknown[] = [];
    const off = listen("chat_stream", (payload) => got.push(payload));
    expect(bridgeListen).toHaveBeenCalledWith("chat_stream", expect.any(Function));
    bridgeListen.mock.calls[0]?.[1]({ kind: "piece" });
    expect(got).toEqual([{ kind: "piece" }]);
    off();
    expect(unsubscribe).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["without the window shell", undefined],
    ["with a shell that sends no events", fakeBridge()],
  ])("%s, listening does nothing and unsubscribing is harmless", (_name, bridge) => {
    globalThis.__PEBBLET__ = bridge;
    const off = listen("chat_stream", () => undefined);
    expect(() => off()).not.toThrow();
  });
});
