// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { LatencyDisplay } from "./latency";

function rig(enabled: boolean) {
  let clock = 1000;
  const lines: string[] = [];
  const line = document.createElement("div");
  line.className = "latency-line hidden";
  const display = new LatencyDisplay(
    line,
    () => enabled,
    (text) => void lines.push(text),
    () => clock,
  );
  return { display, lines, line, advance: (ms: number) => void (clock += ms) };
}

describe("latency line", () => {
  it("reports each turn once: first text, first sound and end, from the turn's start", () => {
    const r = rig(true);
    const timer = r.display.begin();
    r.advance(420.4);
    timer.firstText();
    r.advance(100);
    timer.firstText(); // only the first counts
    timer.firstSound();
    r.advance(2479.6);
    timer.finish();
    timer.finish();
    expect(r.lines).toEqual([
      "Pebblet latency: first token 420 ms, first sound 520 ms, end of turn 3000 ms",
    ]);
    expect(r.line.textContent).toBe("初回文字 420ms / 初回音声 520ms / 終了 3000ms");
    expect(r.line.classList.contains("hidden")).toBe(false);
  });

  it("a new turn replaces the previous turn's figures at once and shows each moment as it comes", () => {
    const r = rig(true);
    const first = r.display.begin();
    r.advance(10);
    first.finish();
    expect(r.line.textContent).toBe("初回文字 — / 初回音声 — / 終了 10ms");

    const second = r.display.begin();
    const seen = [r.line.textContent];
    r.advance(300);
    second.firstText();
    seen.push(r.line.textContent);
    r.advance(200);
    second.firstSound();
    seen.push(r.line.textContent);
    r.advance(500);
    second.finish();
    seen.push(r.line.textContent);
    expect(seen).toEqual([
      "初回文字 … / 初回音声 … / 終了 …",
      "初回文字 300ms / 初回音声 … / 終了 …",
      "初回文字 300ms / 初回音声 500ms / 終了 …",
      "初回文字 300ms / 初回音声 500ms / 終了 1000ms",
    ]);
    expect(r.line.classList.contains("hidden")).toBe(false);
    // A late mark from an ended turn changes nothing.
    second.firstText();
    expect(r.line.textContent).toBe("初回文字 300ms / 初回音声 500ms / 終了 1000ms");
  });

  it("a turn that never sounded says so", () => {
    const r = rig(true);
    const timer = r.display.begin();
    r.advance(50);
    timer.finish();
    expect(r.lines).toEqual([
      "Pebblet latency: first token none, first sound none, end of turn 50 ms",
    ]);
    expect(r.line.textContent).toBe("初回文字 — / 初回音声 — / 終了 50ms");
  });

  it("while switched off nothing is logged or shown", () => {
    const r = rig(false);
    const timer = r.display.begin();
    timer.firstText();
    timer.finish();
    expect(r.lines).toEqual([]);
    expect(r.line.textContent).toBe("");
    expect(r.line.classList.contains("hidden")).toBe(true);
  });
});
