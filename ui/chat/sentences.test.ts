import { describe, expect, it } from "vitest";
import { SentenceCutter, type CutLimits } from "./sentences";

/** The sentences of `text` fed in `pieces` (code points per piece; 0 = all at once). */
function cut(text: string, pieceSize = 0, limits?: CutLimits): string[] {
  const cutter = new SentenceCutter(limits);
  const out: string[] = [];
  const chars = Array.from(text);
  const size = pieceSize === 0 ? chars.length : pieceSize;
  for (let i = 0; i < chars.length; i += size) {
    out.push(...cutter.push(chars.slice(i, i + size).join("")).map((s) => s.text));
  }
  out.push(...cutter.flush().map((s) => s.text));
  return out;
}

const SMALL: CutLimits = { clause: 12, hard: 20 };

describe("sentence cutter", () => {
  const cases: { name: string; text: string; sentences: string[]; limits?: CutLimits }[] = [
    {
      name: "Japanese end marks",
      text: "こんにちは！今日はいい天気なのだ。散歩する？ずんだ餅♪おしまい",
      sentences: ["こんにちは！", "今日はいい天気なのだ。", "散歩する？", "ずんだ餅♪", "おしまい"],
    },
    {
      name: "closing brackets and quotes stay with their sentence",
      text: '「それは本当？」（びっくりしたのだ！）He said "Wow!" Then left.',
      sentences: ["「それは本当？」", "（びっくりしたのだ！）", 'He said "Wow!"', "Then left."],
    },
    {
      name: "a quoted exclamation inside a sentence",
      text: "「すごい！」と言ったのだ。",
      sentences: ["「すごい！」と言ったのだ。"],
    },
    {
      name: "mixed Japanese and Western text",
      text: "OK!次はどうする?Let's go. Ready? はい。",
      sentences: ["OK!", "次はどうする?", "Let's go.", "Ready?", "はい。"],
    },
    {
      name: "runs of marks stay together",
      text: "えっ！？本当に!?うん。",
      sentences: ["えっ！？", "本当に!?", "うん。"],
    },
    {
      name: "decimal points, abbreviations and addresses do not cut",
      text: "It costs 3.5 dollars at example.com. Mr. Smith agrees, e.g. today.",
      sentences: ["It costs 3.5 dollars at example.com.", "Mr. Smith agrees, e.g. today."],
    },
    {
      name: "ellipses are pauses, not ends",
      text: "えっと…そうだね... Well... maybe. うーん……わかった。",
      sentences: ["えっと…そうだね... Well... maybe.", "うーん……わかった。"],
    },
    {
      name: "an ellipsis followed by an end mark ends",
      text: "そうなの…？うん",
      sentences: ["そうなの…？", "うん"],
    },
    {
      name: "line breaks cut; blank lines and spaces vanish",
      text: "一行目\r\n\n  二行目  \n三行目。",
      sentences: ["一行目", "二行目", "三行目。"],
    },
    {
      name: "emoji stay whole",
      text: "楽しいね😊！家族👨‍👩‍👧で行こう🇯🇵。",
      sentences: ["楽しいね😊！", "家族👨‍👩‍👧で行こう🇯🇵。"],
    },
    {
      name: "no end mark at all: the rest comes with the flush",
      text: "まだ途中だけど終わり",
      sentences: ["まだ途中だけど終わり"],
    },
    {
      name: "a number at the very end keeps its point",
      text: "答えは3.",
      sentences: ["答えは3."],
    },
    {
      name: "a long sentence's end mark after the clause length loses to its clause mark",
      text: "It costs 3.5 dollars, e.g. at example.com today.",
      sentences: ["It costs 3.5 dollars,", "e.g. at example.com today."],
    },
    {
      name: "a long clause is cut at its last 、 within the limit",
      text: "あいうえお、かきくけこ、さしすせそたちつてと。",
      sentences: ["あいうえお、かきくけこ、", "さしすせそたちつてと。"],
      limits: SMALL,
    },
    {
      name: "else at the first clause mark after the limit",
      text: "abcdefghijklmno, pqrst. uvw",
      sentences: ["abcdefghijklmno,", "pqrst.", "uvw"],
      limits: SMALL,
    },
    {
      name: "a comma inside a number is no clause mark",
      text: "合計は1,000,000円で、高い",
      sentences: ["合計は1,000,000円で、", "高い"],
      limits: { clause: 8, hard: 30 },
    },
    {
      name: "a very long sentence without marks is cut at the hard limit",
      text: "あ".repeat(45),
      sentences: ["あ".repeat(20), "あ".repeat(20), "あ".repeat(5)],
      limits: SMALL,
    },
    {
      name: "the hard limit prefers a space in Western text",
      text: "one two three four five six seven",
      sentences: ["one two three four", "five six seven"],
      limits: SMALL,
    },
    {
      name: "the hard limit never splits a surrogate pair or an emoji sequence",
      text: "😀".repeat(19) + "👍🏽" + "😀".repeat(5),
      sentences: ["😀".repeat(19), "👍🏽" + "😀".repeat(5)],
      limits: SMALL,
    },
    {
      name: "the hard limit never splits a flag",
      text: "あ" + "🇯🇵".repeat(12),
      sentences: ["あ" + "🇯🇵".repeat(9), "🇯🇵".repeat(3)],
      limits: SMALL,
    },
  ];

  it.each(cases)("$name", ({ text, sentences, limits }) => {
    expect(cut(text, 0, limits)).toEqual(sentences);
  });

  it.each(cases)("$name: the same cuts when the text arrives a character at a time", (c) => {
    expect(cut(c.text, 1, c.limits)).toEqual(c.sentences);
    expect(cut(c.text, 3, c.limits)).toEqual(c.sentences);
  });

  it("gives a sentence as soon as the text after its end mark is known", () => {
    const cutter = new SentenceCutter();
    expect(cutter.push("こんにちは")).toEqual([]);
    // "。" might yet be followed by a closing bracket: the next piece decides.
    expect(cutter.push("。")).toEqual([]);
    expect(cutter.push("元")).toEqual([{ text: "こんにちは。", end: 6 }]);
    expect(cutter.push("気？\n")).toEqual([{ text: "元気？", end: 9 }]);
    expect(cutter.flush()).toEqual([]);
  });

  it("each sentence's end is its offset in the whole reply", () => {
    const cutter = new SentenceCutter();
    const text = "  はい。 Sure! 😀です";
    const got = [...cutter.push(text), ...cutter.flush()];
    expect(got.map((s) => s.end)).toEqual([5, 11, text.length]);
    expect(got.map((s) => text.slice(0, s.end).trim())).toEqual([
      "はい。",
      "はい。 Sure!",
      text.trim(),
    ]);
  });
});
