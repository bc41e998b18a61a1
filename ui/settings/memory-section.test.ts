// @vitest-environment happy-dom
// The memory section of the settings card against a fake host that keeps the memory: loading
// never overwrites unsaved text, the limit is enforced in the page, failures keep what was typed,
// forgetting takes two steps, and the switch keeps the page's configuration copy in step.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MemoryState } from "../commands";
import { uiDefaultConfig, type QuilloConfig } from "../config-record";
import {
  flush,
  installFakeHost,
  loadPageMarkup,
  removeFakeHost,
  type FakeHost,
} from "../test-support";
import {
  FORGET_CONFIRM_MS,
  MEMORY_TEXT,
  MemorySection,
  formatUpdatedAt,
  profileLength,
} from "./memory-section";
import { SettingsOverlay } from "./overlay";

const $ = <T extends HTMLElement>(id: string): T => document.getElementById(id) as T;
const text = (): HTMLTextAreaElement => $<HTMLTextAreaElement>("memory-profile");
const hidden = (id: string): boolean => $(id).classList.contains("hidden");

let host: FakeHost;
let store: MemoryState;
let config: QuilloConfig;
let section: MemorySection;

/** A host keeping the memory as the real one does (trim, limit, blank deletes). */
function installMemoryHost(initial: Partial<MemoryState> = {}): void {
  store = { profile: "", enabled: true, updated_at: null, limit: 600, ...initial };
  host = installFakeHost({
    get_memory_profile: () => ({ ...store }),
    set_memory_profile: (args) => {
      const value = String(args["text"]).trim();
      const length = [...value].length;
      if (length > store.limit) {
        throw `the profile is longer than ${store.limit} characters (${length})`;
      }
      store.profile = value;
      store.updated_at = value ? "2025-03-04T05:06:07Z" : null;
      return { ...store };
    },
    set_memory_enabled: (args) => {
      store.enabled = args["on"] === true;
      return { ...store };
    },
    forget_memory: () => {
      store.profile = "";
      store.updated_at = null;
      return { ...store };
    },
  });
}

function setUp(initial: Partial<MemoryState> = {}): void {
  installMemoryHost(initial);
  section = MemorySection.find(document, { config: { get: () => config } })!;
  section.wire();
}

function type(value: string): void {
  text().value = value;
  text().dispatchEvent(new Event("input"));
}

/** Makes `cmd` wait until the test settles it. */
function hold(cmd: string): { release(): void; fail(error: string): void } {
  const original = host.handlers[cmd]!;
  let release = (): void => undefined;
  let fail = (_: string): void => undefined;
  host.handlers[cmd] = (args) =>
    new Promise((resolve, reject) => {
      release = () => resolve(original(args));
      fail = (error) => reject(error);
    });
  return { release: () => release(), fail: (error) => fail(error) };
}

const sent = (cmd: string): Record<string, unknown>[] =>
  host.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

beforeEach(() => {
  loadPageMarkup();
  config = uiDefaultConfig();
  localStorage.clear();
  sessionStorage.clear();
});
afterEach(() => {
  removeFakeHost();
  vi.useRealTimers();
});

describe("profile length and update time", () => {
  it.each([
    ["plain text", "猫が好き", 4],
    ["the ends are trimmed as the host trims them", "  - 朝型 \n\n", 4],
    ["an emoji is one character", "😀😀", 2],
    ["a combining mark is a character of its own", "か\u3099", 2],
    ["blank is empty", " \n\t ", 0],
  ])("%s", (_, value, length) => {
    expect(profileLength(value)).toBe(length);
  });

  it.each([
    [null, "UTC", ""],
    ["not a time", "UTC", ""],
    ["2025-03-04T05:06:07Z", "Asia/Tokyo", "最終更新: 2025/03/04 14:06"],
    ["2025-12-31T23:59:59Z", "UTC", "最終更新: 2025/12/31 23:59"],
    // Midnight is 00, never 24.
    ["2025-01-01T15:00:00Z", "Asia/Tokyo", "最終更新: 2025/01/02 00:00"],
  ])("%s in %s reads %j", (iso, zone, line) => {
    expect(formatUpdatedAt(iso, zone)).toBe(line);
  });
});

describe("loading", () => {
  it("shows the host's profile, count, update time and switch, and keeps no copy", async () => {
    setUp({ profile: "- 猫が好き\n- 朝型", updated_at: "2025-03-04T05:06:07Z", enabled: false });
    expect(config.memory.enabled).toBe(true);
    await section.load();
    expect(text().value).toBe("- 猫が好き\n- 朝型");
    expect($("memory-count").textContent).toBe("11 / 600");
    expect($("memory-updated").textContent).toMatch(/^最終更新: 2025\/03\/0[45] \d\d:\d\d$/);
    expect($<HTMLInputElement>("memory-enabled").checked).toBe(false);
    // The configuration copy follows the host's value (a later save of the copy keeps it).
    expect(config.memory).toEqual({ enabled: false, max_recent_turns: 12 });
    expect(hidden("memory-dirty")).toBe(true);
    expect([localStorage.length, sessionStorage.length]).toEqual([0, 0]);
  });

  it("keeps unsaved text (typed before or during the load) and otherwise shows the rewrite", async () => {
    setUp({ profile: "- 古い" });
    await section.load();
    store.profile = "- ホストが書き直した";
    await section.load();
    expect(text().value).toBe("- ホストが書き直した");

    type("- 自分で書いた");
    const held = hold("get_memory_profile");
    const loading = section.load();
    type("- 自分で書いた続き");
    store.profile = "- また書き直した";
    held.release();
    await loading;
    expect(text().value).toBe("- 自分で書いた続き");
    expect(hidden("memory-dirty")).toBe(false);
    // Typing it back to the host's text makes it saved again.
    type("- また書き直した");
    expect(hidden("memory-dirty")).toBe(true);
  });

  it("a failed load shows the error and keeps the text", async () => {
    setUp();
    type("- 書きかけ");
    host.handlers["get_memory_profile"] = () => {
      throw "the conversation store is unavailable";
    };
    await section.load();
    expect(text().value).toBe("- 書きかけ");
    expect($("memory-status").textContent).toBe("エラー: the conversation store is unavailable");
    expect($("memory-status").classList.contains("error")).toBe(true);
  });

  it("an answer that is not a memory state is an error, not an empty profile", async () => {
    setUp({ profile: "- 猫" });
    await section.load();
    host.handlers["get_memory_profile"] = () => ({ profile: "x", enabled: true, limit: 600 });
    await section.load();
    expect(text().value).toBe("- 猫");
    expect($("memory-status").textContent).toBe(
      "エラー: get_memory_profile: the answer is not a memory state",
    );
  });

  it("without the host the section is disabled and says why", async () => {
    setUp();
    removeFakeHost();
    loadPageMarkup();
    section = MemorySection.find(document)!;
    section.wire();
    await section.load();
    const ids = ["memory-enabled", "memory-profile", "memory-save", "memory-forget"];
    expect(ids.map((id) => $<HTMLInputElement>(id).disabled)).toEqual([true, true, true, true]);
    expect($("memory-status").textContent).toBe(MEMORY_TEXT.noHost);
  });
});

describe("saving", () => {
  it("sends the trimmed text, confirms and shows the stored profile", async () => {
    setUp({ profile: "- 古い" });
    await section.load();
    type("  - 新しい\n- 夜型  ");
    expect(hidden("memory-dirty")).toBe(false);
    $("memory-save").click();
    await flush();
    expect(sent("set_memory_profile")).toEqual([{ text: "- 新しい\n- 夜型" }]);
    expect(text().value).toBe("- 新しい\n- 夜型");
    expect($("memory-status").textContent).toBe(MEMORY_TEXT.saved);
    expect(hidden("memory-dirty")).toBe(true);
    expect($("memory-updated").textContent).not.toBe("");
    // The confirmation goes with the next edit.
    type("- 新しい\n- 夜型\n- 犬");
    expect($("memory-status").textContent).toBe("");
    expect([localStorage.length, sessionStorage.length]).toEqual([0, 0]);
  });

  it.each([
    ["600 characters", "あ".repeat(600), 600, false],
    ["601 characters", "あ".repeat(601), 601, true],
    ["600 emoji (one character each)", "😀".repeat(600), 600, false],
    ["600 characters inside spaces", `  ${"あ".repeat(600)}\n`, 600, false],
  ])("%s: refused in the page when over the limit", async (_, value, length, over) => {
    setUp();
    await section.load();
    type(value);
    expect($("memory-count").textContent).toBe(`${length} / 600`);
    expect($("memory-count").classList.contains("over")).toBe(over);
    expect(text().getAttribute("aria-invalid")).toBe(over ? "true" : null);
    expect($<HTMLButtonElement>("memory-save").disabled).toBe(over);
    await section.save();
    expect(sent("set_memory_profile")).toHaveLength(over ? 0 : 1);
    expect(text().value).toBe(over ? value : value.trim());
  });

  it("the limit is the one the host gives", async () => {
    setUp({ limit: 10 });
    await section.load();
    type("あ".repeat(11));
    expect($("memory-count").textContent).toBe("11 / 10");
    expect($<HTMLButtonElement>("memory-save").disabled).toBe(true);
  });

  it("a refused save keeps the text and shows the host's error", async () => {
    setUp({ profile: "- 古い" });
    await section.load();
    host.handlers["set_memory_profile"] = () => {
      throw "database is locked";
    };
    type("- 大事なメモ");
    $("memory-save").click();
    await flush();
    expect(text().value).toBe("- 大事なメモ");
    expect($("memory-status").textContent).toBe("エラー: database is locked");
    expect(hidden("memory-dirty")).toBe(false);
    expect($<HTMLButtonElement>("memory-save").disabled).toBe(false);
    // A reload after the failure keeps it too.
    await section.load();
    expect(text().value).toBe("- 大事なメモ");
  });

  it("text typed while the save is under way stays, still unsaved", async () => {
    setUp();
    await section.load();
    type("- 一行目");
    const held = hold("set_memory_profile");
    const saving = section.save();
    expect($<HTMLButtonElement>("memory-save").disabled).toBe(true);
    type("- 一行目\n- 二行目");
    held.release();
    await saving;
    expect(store.profile).toBe("- 一行目");
    expect(text().value).toBe("- 一行目\n- 二行目");
    expect(hidden("memory-dirty")).toBe(false);
  });

  it("a load answered after a later save does not bring the old profile back", async () => {
    setUp({ profile: "- 古い" });
    await section.load();
    const held = hold("get_memory_profile");
    const loading = section.load();
    type("- 新しい");
    await section.save();
    held.release();
    await loading;
    expect(text().value).toBe("- 新しい");
    expect(hidden("memory-dirty")).toBe(true);
  });
});

describe("forgetting", () => {
  it("takes two steps: the first only asks, 'やめる' goes back, the second wipes", async () => {
    setUp({ profile: "- 猫が好き", updated_at: "2025-03-04T05:06:07Z" });
    await section.load();
    $("memory-forget").click();
    expect([hidden("memory-forget"), hidden("memory-forget-confirm")]).toEqual([true, false]);
    // The safe choice has the focus: a second Enter does not wipe anything.
    expect(document.activeElement?.id).toBe("memory-forget-no");
    $("memory-forget-no").click();
    expect([hidden("memory-forget"), hidden("memory-forget-confirm")]).toEqual([false, true]);
    expect(document.activeElement?.id).toBe("memory-forget");
    expect(sent("forget_memory")).toEqual([]);

    $("memory-forget").click();
    $("memory-forget-yes").click();
    await flush();
    expect(sent("forget_memory")).toHaveLength(1);
    expect(text().value).toBe("");
    expect($("memory-count").textContent).toBe("0 / 600");
    expect($("memory-updated").textContent).toBe("");
    expect($("memory-status").textContent).toBe(MEMORY_TEXT.forgotten);
    expect([hidden("memory-forget"), hidden("memory-forget-confirm")]).toEqual([false, true]);
  });

  it("unsaved text is wiped too once the host has forgotten", async () => {
    setUp({ profile: "- 猫" });
    await section.load();
    type("- 書きかけ");
    section.askForget();
    await section.forget();
    expect(text().value).toBe("");
    expect(hidden("memory-dirty")).toBe(true);
  });

  it("a failed forget keeps the text and shows the error", async () => {
    setUp({ profile: "- 猫" });
    await section.load();
    host.handlers["forget_memory"] = () => {
      throw "the conversation store is unavailable";
    };
    section.askForget();
    await section.forget();
    expect(text().value).toBe("- 猫");
    expect($("memory-status").textContent).toBe("エラー: the conversation store is unavailable");
    expect([hidden("memory-forget"), hidden("memory-forget-confirm")]).toEqual([false, true]);
  });

  it("the question goes back by itself after a few seconds", async () => {
    vi.useFakeTimers();
    setUp();
    section.askForget();
    vi.advanceTimersByTime(FORGET_CONFIRM_MS - 1);
    expect(hidden("memory-forget-confirm")).toBe(false);
    vi.advanceTimersByTime(1);
    expect([hidden("memory-forget"), hidden("memory-forget-confirm")]).toEqual([false, true]);
    expect(sent("forget_memory")).toEqual([]);
  });
});

describe("learning switch", () => {
  it("switching off tells the host and updates the configuration copy", async () => {
    setUp();
    await section.load();
    const box = $<HTMLInputElement>("memory-enabled");
    expect(box.checked).toBe(true);
    box.checked = false;
    box.dispatchEvent(new Event("change"));
    await flush();
    expect(sent("set_memory_enabled")).toEqual([{ on: false }]);
    expect(config.memory).toEqual({ enabled: false, max_recent_turns: 12 });
    expect(box.checked).toBe(false);
    expect(box.disabled).toBe(false);
  });

  it("a refusal puts the switch back and leaves the copy alone", async () => {
    setUp();
    await section.load();
    host.handlers["set_memory_enabled"] = () => {
      throw "cannot write config.json";
    };
    type("- 書きかけ");
    const box = $<HTMLInputElement>("memory-enabled");
    box.checked = false;
    box.dispatchEvent(new Event("change"));
    await flush();
    expect(box.checked).toBe(true);
    expect(config.memory.enabled).toBe(true);
    expect($("memory-status").textContent).toBe("エラー: cannot write config.json");
    expect(text().value).toBe("- 書きかけ");
  });

  it("starts from the configuration copy before the host has answered", () => {
    config.memory.enabled = false;
    setUp();
    expect($<HTMLInputElement>("memory-enabled").checked).toBe(false);
  });
});

describe("in the settings overlay", () => {
  it("loads on each opening, not again while open, and closing drops the question", async () => {
    installMemoryHost({ profile: "- 猫" });
    const overlay = new SettingsOverlay($("settings-overlay"), { config: { get: () => config } });
    overlay.wire(document, $("settings-btn"), $("settings-close"));
    expect(sent("get_memory_profile")).toHaveLength(0);
    $("settings-btn").click();
    await flush();
    expect(text().value).toBe("- 猫");
    document.dispatchEvent(new KeyboardEvent("keydown", { key: ",", ctrlKey: true }));
    expect(sent("get_memory_profile")).toHaveLength(1);

    await overlay.memory!.save();
    expect($("memory-status").textContent).toBe(MEMORY_TEXT.saved);
    overlay.memory!.askForget();
    $("settings-close").click();
    expect([hidden("memory-forget"), hidden("memory-forget-confirm")]).toEqual([false, true]);

    store.profile = "- 猫\n- 犬";
    $("settings-btn").click();
    await flush();
    expect(sent("get_memory_profile")).toHaveLength(2);
    expect(text().value).toBe("- 猫\n- 犬");
    // Each opening starts without the last visit's message.
    expect($("memory-status").textContent).toBe("");
  });
});
