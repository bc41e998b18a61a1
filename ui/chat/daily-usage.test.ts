import { describe, expect, it } from "vitest";
import { KEYS, LocalSettings } from "../local-settings";
import { MemoryStorage, throwingStorage } from "../test-support";
import { DAILY_LIMIT, DailyUsage, utcDate } from "./daily-usage";

function usageAt(time: { value: Date }, storage = new MemoryStorage()): DailyUsage {
  return new DailyUsage(new LocalSettings(() => storage), () => time.value);
}

describe("daily usage", () => {
  it("uses the UTC date, not the local one", () => {
    // 23:30 in UTC-05:00 is already the next day in UTC.
    expect(utcDate(new Date("2024-03-09T23:30:00-05:00"))).toBe("2024-03-10");
    expect(utcDate(new Date("2024-12-31T23:59:59Z"))).toBe("2024-12-31");
  });

  it("allows the hundredth turn, refuses the next, and starts again after midnight UTC", () => {
    const storage = new MemoryStorage();
    const time = { value: new Date("2024-05-01T10:00:00Z") };
    const usage = usageAt(time, storage);
    for (let i = 0; i < DAILY_LIMIT; i++) {
      expect(usage.limitReached()).toBe(false);
      usage.recordUse();
    }
    expect(storage.getItem(KEYS.dailyCount)).toBe("100");
    expect(usage.limitReached()).toBe(true);

    time.value = new Date("2024-05-01T23:59:59.999Z");
    expect(usage.limitReached()).toBe(true);
    time.value = new Date("2024-05-02T00:00:00Z");
    expect(usage.limitReached()).toBe(false);
    expect(storage.entries()).toMatchObject({
      [KEYS.dailyDate]: "2024-05-02",
      [KEYS.dailyCount]: "0",
    });
    usage.recordUse();
    expect(usage.today()).toBe(1);
  });

  it("counts a missing or non-numeric stored count as 0", () => {
    const storage = new MemoryStorage();
    const time = { value: new Date("2024-05-01T10:00:00Z") };
    storage.setItem(KEYS.dailyDate, "2024-05-01");
    storage.setItem(KEYS.dailyCount, "many");
    const usage = usageAt(time, storage);
    expect(usage.today()).toBe(0);
    usage.recordUse();
    expect(storage.getItem(KEYS.dailyCount)).toBe("1");
  });

  it("counts 0 and never reaches the limit when storage is unusable", () => {
    const time = { value: new Date("2024-05-01T10:00:00Z") };
    const usage = new DailyUsage(new LocalSettings(() => throwingStorage), () => time.value);
    usage.recordUse();
    expect(usage.today()).toBe(0);
    expect(usage.limitReached()).toBe(false);
  });
});
