import { describe, expect, it } from "vitest";
import { KEYS, LocalSettings, NUMBERS, numberText, parseNumber } from "./local-settings";
import { MemoryStorage, throwingStorage } from "./test-support";

function settingsWith(items: Record<string, string>): [LocalSettings, MemoryStorage] {
  const storage = new MemoryStorage();
  for (const [k, v] of Object.entries(items)) storage.setItem(k, v);
  return [new LocalSettings(() => storage), storage];
}

describe("numeric settings", () => {
  const cases: [string, keyof typeof NUMBERS, string | null, number][] = [
    ["missing volume", "volume", null, 0.8],
    ["empty volume", "volume", "", 0.8],
    ["blank volume", "volume", "  ", 0.8],
    ["non-numeric volume", "volume", "loud", 0.8],
    ["volume above range", "volume", "1.7", 1],
    ["negative volume", "volume", "-0.2", 0],
    ["infinite volume", "volume", "Infinity", 0.8],
    ["stored volume", "volume", "0.35", 0.35],
    ["opacity below range", "opacity", "0.1", 0.4],
    ["missing opacity", "opacity", null, 1],
    ["arm relax above range", "armRelax", "3", 1],
    ["missing arm forward", "armAutoForward", null, 0.18],
    ["missing arm outward", "armAutoOutward", null, 0.22],
    ["arm outward below range", "armAutoOutward", "-9", -3],
    ["arm outward negative within range", "armAutoOutward", "-1.5", -1.5],
  ];
  it.each(cases)("%s reads as expected", (_name, which, raw, expected) => {
    const setting = NUMBERS[which];
    const [settings] = settingsWith(raw === null ? {} : { [setting.key]: raw });
    expect(settings.readNumber(setting)).toBe(expected);
  });

  it("writes the shortest text that reads back as the same number", () => {
    expect([0.8, 1, 0.35, -0.22, 0].map(numberText)).toEqual(["0.8", "1", "0.35", "-0.22", "0"]);
    expect(parseNumber(numberText(0.1 + 0.2))).toBe(0.1 + 0.2);
  });
});

describe("flags", () => {
  const loose: [string | null, boolean][] = [
    ["1", true],
    ["0", false],
    ["true", false],
    [null, false],
  ];
  it.each(loose)("a stored %j reads as %s", (raw, expected) => {
    const [settings] = settingsWith(raw === null ? {} : { [KEYS.mute]: raw });
    expect(settings.readFlag(KEYS.mute)).toBe(expected);
  });

  const strict: [string | null, boolean | null][] = [
    ["1", true],
    ["0", false],
    ["yes", null],
    ["", null],
    [null, null],
  ];
  it.each(strict)("a strict flag stored as %j reads as %s", (raw, expected) => {
    const [settings] = settingsWith(raw === null ? {} : { [KEYS.alwaysOnTop]: raw });
    expect(settings.readStrictFlag(KEYS.alwaysOnTop)).toBe(expected);
  });
});

describe("unusable storage", () => {
  const sources: [string, () => Storage | null | undefined][] = [
    ["storage whose calls throw", () => throwingStorage],
    [
      "storage whose lookup throws",
      () => {
        throw new Error("SecurityError");
      },
    ],
    ["no storage at all", () => undefined],
  ];
  it.each(sources)("%s gives defaults and skips writes silently", (_name, source) => {
    const settings = new LocalSettings(source);
    expect(settings.read(KEYS.volume)).toBeNull();
    expect(settings.readNumber(NUMBERS.volume)).toBe(0.8);
    expect(settings.readFlag(KEYS.mute)).toBe(false);
    expect(() => {
      settings.write(KEYS.volume, "0.5");
      settings.writeFlag(KEYS.mute, true);
      settings.remove(KEYS.modelCustomPath);
    }).not.toThrow();
  });
});
