// The developer's latency line: for each turn, how long from the start of the turn until the
// reply's first text, its first sound and the turn's end. Shown (and logged to the console, one
// line a turn) only while its local setting is on.
import type { TurnMarks } from "../voice/reply";

export interface TurnTimes {
  firstText: number | null;
  firstSound: number | null;
  end: number;
}

/** The console line of one turn. */
export function latencyLogLine(times: TurnTimes): string {
  const ms = (v: number | null): string => (v === null ? "none" : `${Math.round(v)} ms`);
  return (
    `Pebblet latency: first token ${ms(times.firstText)}, first sound ${ms(times.firstSound)}, ` +
    `end of turn ${ms(times.end)}`
  );
}

/**
 * The overlay line of one turn; a turn still running (`end` null) shows "…" for what has not
 * happened yet, an ended one "—" for what never happened.
 */
export function latencyOverlayText(times: Omit<TurnTimes, "end"> & { end: number | null }): string {
  const pending = times.end === null ? "…" : "—";
  const ms = (v: number | null): string => (v === null ? pending : `${Math.round(v)}ms`);
  return `初回文字 ${ms(times.firstText)} / 初回音声 ${ms(times.firstSound)} / 終了 ${ms(times.end)}`;
}

/** One turn being timed. */
export interface TurnTimer extends TurnMarks {
  /** The turn has ended: reports it (once). */
  finish(): void;
}

interface TurnTimesRecord {
  /** Every timed turn of the page's life, oldest first, for benchmarks (only while shown). */
  __pebbletTurnTimes?: TurnTimes[];
}

/** Keeps the turn's times where benchmarks and tests read them. */
function recordGlobally(times: TurnTimes): void {
  const record = globalThis as TurnTimesRecord;
  (record.__pebbletTurnTimes ??= []).push(times);
}

const idle: TurnTimer = {
  firstText: () => undefined,
  firstSound: () => undefined,
  finish: () => undefined,
};

export class LatencyDisplay {
  constructor(
    /** The overlay line; none on a page without it. */
    private readonly line: HTMLElement | null,
    private readonly enabled: () => boolean,
    private readonly log: (line: string) => void = (line) => console.info(line),
    private readonly now: () => number = () => performance.now(),
    private readonly record: (times: TurnTimes) => void = recordGlobally,
  ) {}

  /** Shows or hides the overlay line as the setting says; it stays hidden until a turn is timed. */
  show(on: boolean): void {
    if (!this.line) return;
    const shown = on && this.line.textContent !== "";
    this.line.classList.toggle("hidden", !shown);
    this.line.setAttribute("aria-hidden", shown ? "false" : "true");
  }

  /** Starts timing a turn now; while the setting is off nothing is timed or shown. */
  begin(): TurnTimer {
    if (!this.enabled()) return idle;
    const start = this.now();
    let firstText: number | null = null;
    let firstSound: number | null = null;
    let finished = false;
    // The line belongs to this turn from its start: the previous turn's figures would read as
    // this one's. Each moment shows as it happens.
    const showSoFar = (end: number | null): void => {
      if (!this.line) return;
      this.line.textContent = latencyOverlayText({ firstText, firstSound, end });
      this.show(this.enabled());
    };
    showSoFar(null);
    return {
      firstText: () => {
        if (finished || firstText !== null) return;
        firstText = this.now() - start;
        showSoFar(null);
      },
      firstSound: () => {
        if (finished || firstSound !== null) return;
        firstSound = this.now() - start;
        showSoFar(null);
      },
      finish: () => {
        if (finished) return;
        finished = true;
        const times = { firstText, firstSound, end: this.now() - start };
        this.log(latencyLogLine(times));
        this.record(times);
        showSoFar(times.end);
      },
    };
  }
}
