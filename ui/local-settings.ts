// The page-only settings kept in the web view's local storage. Every access is guarded: storage
// that is missing, full or refuses access (private modes, a broken profile) yields the default on
// read and silently skips the write, so the page keeps working and only forgets.

/** Where the settings live; the browser's localStorage unless a test passes its own. */
export type StorageSource = () => Storage | null | undefined;

export const KEYS = {
  config: "quillo_config",
  alwaysOnTop: "quillo.window.alwaysOnTop",
  volume: "quillo.audio.volume",
  mute: "quillo.audio.mute",
  opacity: "quillo.window.opacity",
  inputOnly: "quillo.ui.inputOnly",
  modelVisible: "quillo.ui.modelVisible",
  modelCustomPath: "quillo.model.customPath",
  modelFlip: "quillo.model.flip",
  armRelax: "quillo.model.armRelax",
  armAutoForward: "quillo.model.armAutoForward",
  armAutoOutward: "quillo.model.armAutoOutward",
  dailyDate: "quillo.daily.date",
  dailyCount: "quillo.daily.count",
  proactiveDate: "quillo.proactive.date",
  proactiveCount: "quillo.proactive.count",
  proactiveLastAt: "quillo.proactive.lastAt",
  streamReplies: "quillo.chat.streamReplies",
  handsFree: "quillo.voice.handsFree",
  latency: "quillo.dev.latency",
} as const;

export interface NumberSetting {
  key: string;
  fallback: number;
  min: number;
  max: number;
}

/** The clamped numeric settings with their defaults and ranges. */
export const NUMBERS = {
  volume: { key: KEYS.volume, fallback: 0.8, min: 0, max: 1 },
  opacity: { key: KEYS.opacity, fallback: 1, min: 0.4, max: 1 },
  armRelax: { key: KEYS.armRelax, fallback: 1, min: 0, max: 1 },
  armAutoForward: { key: KEYS.armAutoForward, fallback: 0.18, min: 0, max: 1 },
  armAutoOutward: { key: KEYS.armAutoOutward, fallback: 0.22, min: -3, max: 3 },
} as const satisfies Record<string, NumberSetting>;

export function clamp(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, value));
}

/**
 * A number written as text: the shortest decimal that reads back as the same number, which is
 * what JavaScript's own number-to-text conversion gives ("0.8", "1", "-0.35").
 */
export function numberText(value: number): string {
  return String(value);
}

/** Text that is a finite number, or null for missing, blank and non-numeric text. */
export function parseNumber(raw: string | null): number | null {
  if (raw === null || raw.trim() === "") return null;
  const value = Number(raw);
  return Number.isFinite(value) ? value : null;
}

export class LocalSettings {
  constructor(private readonly source: StorageSource = defaultStorage) {}

  read(key: string): string | null {
    try {
      return this.source()?.getItem(key) ?? null;
    } catch {
      return null;
    }
  }

  write(key: string, value: string): void {
    try {
      this.source()?.setItem(key, value);
    } catch {
      // Storage unusable: the change takes effect but is not remembered.
    }
  }

  remove(key: string): void {
    try {
      this.source()?.removeItem(key);
    } catch {
      // As for write.
    }
  }

  /** True exactly for a stored "1". */
  readFlag(key: string): boolean {
    return this.read(key) === "1";
  }

  /** True for "1", false for "0", null for anything else (which counts as missing). */
  readStrictFlag(key: string): boolean | null {
    const raw = this.read(key);
    return raw === "1" ? true : raw === "0" ? false : null;
  }

  writeFlag(key: string, on: boolean): void {
    this.write(key, on ? "1" : "0");
  }

  /** The stored number clamped to its range; the default for missing or non-numeric text. */
  readNumber(setting: NumberSetting): number {
    const value = parseNumber(this.read(setting.key));
    return value === null ? setting.fallback : clamp(value, setting.min, setting.max);
  }

  writeNumber(key: string, value: number): void {
    this.write(key, numberText(value));
  }
}

function defaultStorage(): Storage | null {
  // Reading the property itself throws where storage is forbidden.
  return globalThis.localStorage ?? null;
}
