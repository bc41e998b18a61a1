import { describe, expect, it } from "vitest";
import { flush } from "../test-support";
import { SpeechQueue } from "./speech-queue";

/** A synthesis the test finishes (or fails) when it likes. */
interface Pending {
  text: string;
  resolve(): void;
  reject(reason: unknown): void;
}

/** A sound the test ends when it likes; `started` tells whether it got past its start. */
interface Sound {
  text: string;
  end(): void;
}

function rig(options: { mayStart?: () => boolean } = {}) {
  const syntheses: Pending[] = [];
  const sounds: Sound[] = [];
  const errors: string[] = [];
  const events: string[] = [];
  const stops: number[] = [];
  const decoder = new TextDecoder();
  const queue = new SpeechQueue({
    synthesize: (text) =>
      new Promise<Uint8Array>((resolve, reject) => {
        events.push(`synth:${text}`);
        syntheses.push({
          text,
          resolve: () => resolve(new TextEncoder().encode(text)),
          reject,
        });
      }),
    play: (bytes, onStart) =>
      new Promise<boolean>((resolve) => {
        const text = decoder.decode(bytes);
        if (options.mayStart && !options.mayStart()) {
          resolve(false);
          return;
        }
        onStart();
        events.push(`play:${text}`);
        sounds.push({
          text,
          end: () => {
            events.push(`end:${text}`);
            resolve(true);
          },
        });
      }),
    stop: () => {
      stops.push(sounds.length);
      sounds.at(-1)?.end();
    },
    onError: (text, reason) => void errors.push(`${text}: ${String(reason)}`),
    ...(options.mayStart ? { mayContinue: options.mayStart } : {}),
  });
  const synthesis = (text: string): Pending => {
    const found = syntheses.find((s) => s.text === text);
    if (!found) throw new Error(`no synthesis of ${text}`);
    return found;
  };
  const sound = (text: string): Sound => {
    const found = sounds.find((s) => s.text === text);
    if (!found) throw new Error(`no sound of ${text}`);
    return found;
  };
  /** Pushes sentences "s0".."s{n-1}"; each ends 10 characters after the one before. */
  const pushAll = (n: number): void => {
    for (let i = 0; i < n; i++) queue.push(`s${i}`, "neutral", (i + 1) * 10);
  };
  return { queue, syntheses, sounds, errors, events, stops, synthesis, sound, pushAll };
}

describe("speech queue", () => {
  it("plays in order when the syntheses finish out of order", async () => {
    const r = rig();
    r.pushAll(3);
    r.queue.close();
    r.synthesis("s2").resolve();
    r.synthesis("s1").resolve();
    await flush();
    expect(r.sounds).toEqual([]); // s0 is not there yet, so nothing may play
    r.synthesis("s0").resolve();
    await flush();
    r.sound("s0").end();
    await flush();
    r.sound("s1").end();
    await flush();
    r.sound("s2").end();
    await r.queue.done;
    expect(r.events.filter((e) => !e.startsWith("synth"))).toEqual([
      "play:s0",
      "end:s0",
      "play:s1",
      "end:s1",
      "play:s2",
      "end:s2",
    ]);
    expect(r.queue.spokenSentences).toEqual(["s0", "s1", "s2"]);
  });

  it("requests speech at most two sentences ahead of the one playing", async () => {
    const r = rig();
    r.pushAll(6);
    await flush();
    // The first to play and two after it.
    expect(r.syntheses.map((s) => s.text)).toEqual(["s0", "s1", "s2"]);
    for (const s of r.syntheses) s.resolve();
    await flush();
    expect(r.sounds.map((s) => s.text)).toEqual(["s0"]);
    expect(r.syntheses).toHaveLength(3); // still only two ahead while s0 plays
    r.sound("s0").end();
    await flush();
    expect(r.syntheses.map((s) => s.text)).toEqual(["s0", "s1", "s2", "s3"]);
    // A sentence queued while the window has room is requested at once.
    r.sound("s1").end();
    await flush();
    expect(r.syntheses.map((s) => s.text)).toEqual(["s0", "s1", "s2", "s3", "s4"]);
    expect(r.queue.requested).toBe(5);
  });

  it("requests a sentence the moment it is queued when the window has room", async () => {
    const r = rig();
    r.queue.push("first", "happy", 6);
    expect(r.syntheses.map((s) => s.text)).toEqual(["first"]);
    r.queue.push("second", "happy", 13);
    expect(r.syntheses.map((s) => s.text)).toEqual(["first", "second"]);
  });

  it("barge-in stops the sound at once, drops the queue and tells how far it got", async () => {
    const r = rig();
    r.pushAll(5);
    for (const s of r.syntheses) s.resolve();
    await flush();
    r.sound("s0").end();
    await flush();
    expect(r.sounds.map((s) => s.text)).toEqual(["s0", "s1"]);

    // s1 is playing: it counts as spoken.
    expect(r.queue.drop()).toBe(20);
    expect(r.stops).toHaveLength(1);
    await r.queue.done;
    // Nothing more is played or requested, also for syntheses still finishing.
    for (const s of r.syntheses) s.resolve();
    r.queue.push("late", "neutral", 99);
    await flush();
    expect(r.sounds.map((s) => s.text)).toEqual(["s0", "s1"]);
    expect(r.syntheses.map((s) => s.text)).toEqual(["s0", "s1", "s2", "s3"]);
    expect(r.queue.spokenSentences).toEqual(["s0", "s1"]);
    expect(r.queue.drop()).toBe(20); // a second drop changes nothing
  });

  it("barge-in before the first sound: nothing was spoken and nothing is stopped", async () => {
    const r = rig();
    r.pushAll(2);
    expect(r.queue.drop()).toBe(0);
    expect(r.stops).toEqual([]);
    r.synthesis("s0").resolve();
    await r.queue.done;
    expect(r.sounds).toEqual([]);
  });

  it("a failed synthesis skips its sentence, is reported, and the rest still plays", async () => {
    const r = rig();
    r.pushAll(3);
    r.queue.close();
    r.synthesis("s0").resolve();
    r.synthesis("s1").reject("http status 503: engine down");
    r.synthesis("s2").resolve();
    await flush();
    r.sound("s0").end();
    await flush();
    r.sound("s2").end();
    await r.queue.done;
    expect(r.errors).toEqual(["s1: http status 503: engine down"]);
    expect(r.queue.spokenSentences).toEqual(["s0", "s2"]);
    // The sentence after the failed one was requested in its turn.
    expect(r.syntheses.map((s) => s.text)).toEqual(["s0", "s1", "s2"]);
  });

  it("once the voice is taken away, the rest of the reply is neither played nor requested", async () => {
    let may = true;
    const r = rig({ mayStart: () => may });
    r.pushAll(5);
    for (const s of r.syntheses) s.resolve();
    await flush();
    may = false; // a newer turn or an open microphone
    r.sound("s0").end();
    await r.queue.done;
    expect(r.sounds.map((s) => s.text)).toEqual(["s0"]);
    expect(r.syntheses).toHaveLength(3);
  });

  it("done waits for sentences still to come until the queue is closed", async () => {
    const r = rig();
    let done = false;
    void r.queue.done.then(() => (done = true));
    await flush();
    expect(done).toBe(false);
    r.queue.push("only", "neutral", 4);
    r.synthesis("only").resolve();
    await flush();
    r.sound("only").end();
    await flush();
    expect(done).toBe(false);
    r.queue.close();
    await flush();
    expect(done).toBe(true);
  });
});
