import { describe, expect, it } from "vitest";
import { detectEmotion, type Emotion } from "./emotion";

describe("emotion detector", () => {
  const cases: [string, Emotion][] = [
    ["やったね、びっくりしたのだ", "happy"], // rule 1 before rule 4
    ["それはwwおもしろい", "happy"],
    ["それはWWおもしろい", "neutral"], // upper case does not laugh
    ["w だけ", "neutral"],
    ["本当に困ったのだ", "sad"], // rule 2 before rule 4
    ["うーん", "confused"],
    ["困惑しているのだ", "sad"], // 困 of the sad rule decides first
    ["わからないのだ", "confused"],
    ["許せないのだ", "angry"],
    ["イライラするのだ", "angry"],
    ["えっ、まじで？", "surprised"],
    ["最高なのだ", "happy"],
    ["こんにちはなのだ", "neutral"],
    ["", "neutral"],
  ];
  it.each(cases)("%j gives %s", (text, emotion) => {
    expect(detectEmotion(text)).toBe(emotion);
  });
});
