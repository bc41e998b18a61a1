// The daily usage counter: how many turns ran on the current UTC day, with a fixed limit. The
// day is the UTC calendar date, so the count resets at midnight UTC whatever the local zone.
import { KEYS, type LocalSettings } from "../local-settings";

export const DAILY_LIMIT = 100;

/** The UTC calendar date of `now` as YYYY-MM-DD. */
export function utcDate(now: Date): string {
  const pad = (n: number): string => String(n).padStart(2, "0");
  return `${String(now.getUTCFullYear()).padStart(4, "0")}-${pad(now.getUTCMonth() + 1)}-${pad(now.getUTCDate())}`;
}

export class DailyUsage {
  constructor(
    private readonly settings: LocalSettings,
    private readonly now: () => Date = () => new Date(),
  ) {}

  /** Today's count; a stored count of an earlier day is reset to 0 first. */
  today(): number {
    const today = utcDate(this.now());
    if (this.settings.read(KEYS.dailyDate) !== today) {
      this.settings.write(KEYS.dailyDate, today);
      this.settings.write(KEYS.dailyCount, "0");
      return 0;
    }
    const count = Number(this.settings.read(KEYS.dailyCount) ?? "");
    return Number.isFinite(count) ? count : 0;
  }

  /** Counts one turn. Callers test the limit just before, which has already reset a new day. */
  recordUse(): void {
    const count = Number(this.settings.read(KEYS.dailyCount) ?? "");
    const next = (Number.isFinite(count) ? count : 0) + 1;
    this.settings.write(KEYS.dailyDate, utcDate(this.now()));
    this.settings.write(KEYS.dailyCount, String(next));
  }

  limitReached(): boolean {
    return this.today() >= DAILY_LIMIT;
  }
}
