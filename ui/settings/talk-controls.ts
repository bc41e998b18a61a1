// The three conversation switches of the settings card, kept in local settings: replies spoken
// sentence by sentence as they stream in (on unless switched off), hands-free talk and the
// latency line (both off unless switched on).
import { KEYS, type LocalSettings } from "../local-settings";

export interface TalkSwitchEvents {
  onHandsFree?(on: boolean): void;
  onLatency?(on: boolean): void;
}

interface Switch {
  id: string;
  key: string;
  fallback: boolean;
}

const SWITCHES = {
  streamReplies: { id: "stream-replies", key: KEYS.streamReplies, fallback: true },
  handsFree: { id: "hands-free", key: KEYS.handsFree, fallback: false },
  latency: { id: "latency-display", key: KEYS.latency, fallback: false },
} as const satisfies Record<string, Switch>;

type SwitchName = keyof typeof SWITCHES;

export class TalkSettings {
  private readonly values: Record<SwitchName, boolean>;
  private readonly boxes: Partial<Record<SwitchName, HTMLInputElement>> = {};

  constructor(private readonly settings: LocalSettings) {
    // "1" and "0" only; anything else counts as missing.
    const read = (s: Switch): boolean => settings.readStrictFlag(s.key) ?? s.fallback;
    this.values = {
      streamReplies: read(SWITCHES.streamReplies),
      handsFree: read(SWITCHES.handsFree),
      latency: read(SWITCHES.latency),
    };
  }

  get streamReplies(): boolean {
    return this.values.streamReplies;
  }

  get handsFree(): boolean {
    return this.values.handsFree;
  }

  get latency(): boolean {
    return this.values.latency;
  }

  /** Hands-free talk switched off by the page itself (its microphone or detector failed). */
  turnOffHandsFree(): void {
    this.values.handsFree = false;
    this.settings.writeFlag(SWITCHES.handsFree.key, false);
    const box = this.boxes.handsFree;
    if (box) box.checked = false;
  }

  /** Shows each stored value in its checkbox (writing it back normalised) and wires them. */
  setUp(doc: Document, events: TalkSwitchEvents = {}): void {
    for (const name of Object.keys(SWITCHES) as SwitchName[]) {
      const { id, key } = SWITCHES[name];
      this.settings.writeFlag(key, this.values[name]);
      const box = doc.getElementById(id);
      if (!(box instanceof HTMLInputElement)) continue;
      box.checked = this.values[name];
      this.boxes[name] = box;
      box.addEventListener("change", () => {
        this.values[name] = box.checked;
        this.settings.writeFlag(key, box.checked);
        if (name === "handsFree") events.onHandsFree?.(box.checked);
        if (name === "latency") events.onLatency?.(box.checked);
      });
    }
  }
}
