// The page's working copy of the user configuration: loaded from the host (or, outside the host,
// from local storage), repaired so that the page can rely on it, and saved whole on every change.
import { getConfig, saveConfig } from "./commands";
import {
  isRecord,
  repairConfig,
  uiDefaultConfig,
  type Json,
  type QuilloConfig,
} from "./config-record";
import { hasHost } from "./host";
import { KEYS, type LocalSettings } from "./local-settings";

/** Holds the working copy and knows where to save it. */
export class ConfigStore {
  private copy: QuilloConfig | null = null;

  constructor(private readonly settings: LocalSettings) {}

  get(): QuilloConfig | null {
    return this.copy;
  }

  /** Loads, switches the provider to the proxy, repairs and saves (always). */
  async load(): Promise<QuilloConfig> {
    let loaded: unknown;
    try {
      loaded = await getConfig();
    } catch {
      loaded = this.readStored();
    }
    const record: Json = isRecord(loaded) ? loaded : uiDefaultConfig();
    this.copy = record as QuilloConfig;
    if (record["provider"] !== "open_ai") {
      record["provider"] = "open_ai";
      await this.save();
    }
    repairConfig(record);
    await this.save();
    return this.copy;
  }

  /** Saves the whole copy; failures are ignored (the copy keeps the change). */
  async save(): Promise<void> {
    const copy = this.copy;
    if (!copy) return;
    if (hasHost()) {
      try {
        await saveConfig(copy);
      } catch {
        // A failed save is silent by design; the next change saves the whole copy again.
      }
    } else {
      this.settings.write(KEYS.config, JSON.stringify(copy));
    }
  }

  private readStored(): unknown {
    const raw = this.settings.read(KEYS.config);
    if (raw === null) return null;
    try {
      return JSON.parse(raw) as unknown;
    } catch {
      return null;
    }
  }
}
