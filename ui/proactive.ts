// Proactive small talk: when enabled, the companion speaks first now and then. A 30 second tick
// checks the interval since the last completed proactive turn, today's proactive maximum and the
// daily usage limit, and while the user is not busy with the page asks the host for one short
// remark suited to the user's status. Failures are silent: nothing is recorded, so the next tick
// simply tries again.
import type { QuilloConfig } from "./config-record";
import { utcDate, type DailyUsage } from "./chat/daily-usage";
import type { LatencyDisplay } from "./chat/latency";
import type { ChatLog } from "./chat/log";
import { endTurnState } from "./chat/turn";
import { KEYS, parseNumber, type LocalSettings } from "./local-settings";
import type { UiStateStore } from "./ui-state";
import type { ReplyPipeline, ReplyVoice } from "./voice/reply";

export const PROACTIVE_TICK_MS = 30_000;
export const MIN_INTERVAL_MINUTES = 5;
export const DEFAULT_INTERVAL_MINUTES = 120;
export const DEFAULT_DAILY_MAX = 100;

const STATUS_LABELS: Record<string, string> = {
  work: "仕事中",
  gaming: "ゲーム中",
  watching_video: "動画視聴中",
  idle: "暇な時間",
};

/** The user's status as the prompt names it; "working" and unknown values read "作業中". */
export function statusLabel(status: string): string {
  return STATUS_LABELS[status] ?? "作業中";
}

/** The fixed request sent in place of the user's words. */
export function proactivePrompt(status: string): string {
  return `今のユーザー状態は「${statusLabel(status)}」。短い雑談か質問を1つ、優しく話しかけて。`;
}

/**
 * The interval the field's text stands for: at least 5 minutes; an empty field, zero or text
 * that is no number gives the default. The field's maximum is only a hint and is not enforced.
 */
export function intervalFromField(raw: string): number {
  const value = parseNumber(raw);
  if (value === null || value === 0) return DEFAULT_INTERVAL_MINUTES;
  return Math.max(MIN_INTERVAL_MINUTES, value);
}

/** Completed proactive turns per UTC day and the time of the last one. */
export class ProactiveCounter {
  constructor(
    private readonly settings: LocalSettings,
    private readonly now: () => Date = () => new Date(),
  ) {}

  /** Today's count; a count stored for an earlier day is reset to 0 first. */
  today(): number {
    const today = utcDate(this.now());
    if (this.settings.read(KEYS.proactiveDate) !== today) {
      this.settings.write(KEYS.proactiveDate, today);
      this.settings.write(KEYS.proactiveCount, "0");
      return 0;
    }
    return parseNumber(this.settings.read(KEYS.proactiveCount)) ?? 0;
  }

  /** Milliseconds since the epoch of the last completed turn; 0 when there was none. */
  lastAt(): number {
    return parseNumber(this.settings.read(KEYS.proactiveLastAt)) ?? 0;
  }

  /**
   * Counts one completed turn and stores its time. Reads today's count first, so a turn that
   * ends after midnight UTC counts as the new day's first rather than continuing yesterday's.
   */
  recordCompleted(): void {
    const next = this.today() + 1;
    this.settings.write(KEYS.proactiveDate, utcDate(this.now()));
    this.settings.write(KEYS.proactiveCount, String(next));
    this.settings.write(KEYS.proactiveLastAt, String(this.now().getTime()));
  }
}

export interface ProactiveDeps {
  config: { get(): QuilloConfig | null; save(): Promise<void> };
  state: UiStateStore;
  usage: DailyUsage;
  counter: ProactiveCounter;
  log: ChatLog;
  voice: ReplyVoice;
  replies: ReplyPipeline;
  now: () => Date;
  latency?: LatencyDisplay;
  /** Whether a card (settings, account) is open: the user is busy with it, not talking. */
  cardOpen?: () => boolean;
}

/** Why a tick does nothing, or null when it runs a turn; the names serve tests and debugging. */
export type TickSkip = "no-config" | "off" | "card-open" | "maximum-reached" | "too-soon";

export function tickSkipReason(deps: ProactiveDeps): TickSkip | null {
  const cfg = deps.config.get();
  if (!cfg) return "no-config";
  if (cfg.proactive.enabled !== true) return "off";
  // Nothing is said under an open card; the first tick after it closes speaks if it is due.
  if (deps.cardOpen?.() === true) return "card-open";
  if (deps.counter.today() >= cfg.proactive.daily_max) return "maximum-reached";
  const interval = Math.max(MIN_INTERVAL_MINUTES, cfg.proactive.interval_minutes) * 60_000;
  if (deps.now().getTime() - deps.counter.lastAt() < interval) return "too-soon";
  return null;
}

/** One proactive turn; resolves whether or not anything was said. */
export async function proactiveTurn(deps: ProactiveDeps): Promise<void> {
  const { config, state, usage, counter, log, voice, replies } = deps;
  const cfg = config.get();
  // Not while the user types, records, waits for a transcript or listens to a reply, nor while
  // a streamed reply is still coming in (the state stays "idle" until its first sound).
  if (
    !cfg ||
    cfg.proactive.enabled !== true ||
    state.get() !== "idle" ||
    replies.streaming ||
    usage.limitReached()
  ) {
    return;
  }
  const prompt = proactivePrompt(cfg.status);
  const claim = voice.claim();
  const timer = deps.latency?.begin();
  log.showTyping();
  try {
    usage.recordUse();
    // A whole reply is shown before its speech is requested: the avatar's speaking motion
    // covers the wait.
    await replies.reply({
      text: prompt,
      claim,
      timing: "before-speech",
      ...(timer ? { marks: timer } : {}),
    });
    // Counted even when a newer turn or a recording kept it from being voiced: it was shown.
    counter.recordCompleted();
  } catch {
    // Silent by design: no bubble, no count and no time, so the next tick tries again.
    log.removeTyping();
  }
  timer?.finish();
  endTurnState(state);
}

export interface TickTimer {
  every(ms: number, callback: () => void): void;
}

const browserTimer: TickTimer = {
  every: (ms, callback) => void setInterval(callback, ms),
};

/** The settings card's two controls and the tick that runs for the page's whole life. */
export class ProactiveTalk {
  /** Turns started by the tick, newest last (tests wait on them). */
  readonly turns: Promise<void>[] = [];
  // A turn whose request outlasts the 30 second tick must not be joined by a second one: two
  // remarks at once, each counted.
  private inFlight = false;

  constructor(
    private readonly deps: ProactiveDeps,
    private readonly timer: TickTimer = browserTimer,
  ) {}

  /** Shows the configuration in the controls, wires them and starts the tick. */
  setUp(checkbox: HTMLInputElement | null, field: HTMLInputElement | null): void {
    const cfg = this.deps.config.get();
    if (cfg) {
      // Fixed in the copy only; written with the next save.
      if (!cfg.proactive.daily_max) cfg.proactive.daily_max = DEFAULT_DAILY_MAX;
      if (checkbox) checkbox.checked = cfg.proactive.enabled === true;
      if (field) field.value = String(cfg.proactive.interval_minutes ?? DEFAULT_INTERVAL_MINUTES);
    }
    const onChange = (): void => {
      const copy = this.deps.config.get();
      if (!copy) return;
      if (checkbox) copy.proactive.enabled = checkbox.checked;
      if (field) {
        copy.proactive.interval_minutes = intervalFromField(field.value);
        field.value = String(copy.proactive.interval_minutes);
      }
      void this.deps.config.save();
    };
    checkbox?.addEventListener("change", onChange);
    field?.addEventListener("change", onChange);
    this.timer.every(PROACTIVE_TICK_MS, () => this.tick());
  }

  tick(): void {
    if (this.inFlight || tickSkipReason(this.deps) !== null) return;
    this.inFlight = true;
    this.turns.push(
      proactiveTurn(this.deps).finally(() => {
        this.inFlight = false;
      }),
    );
  }
}
