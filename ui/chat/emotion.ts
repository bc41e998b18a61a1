// Picks the reply's mood from its wording. The rules are tried in order and the first with any
// fragment in the text wins; letter case matters ("ww" laughs, "WW" does not).

export type Emotion = "happy" | "sad" | "angry" | "surprised" | "confused" | "neutral";

const RULES: readonly [Emotion, readonly (string | RegExp)[]][] = [
  ["happy", ["笑", /w{2,}/, "嬉", "楽しい", "たのしい", "最高", "やった"]],
  ["sad", ["困", "悲", "つらい", "泣", "しんど", "寂", "さみしい"]],
  ["angry", ["怒", "むか", "腹立", "イラ", "許せ"]],
  ["surprised", ["驚", "びっくり", "えっ", "まじ", "本当"]],
  // "困惑" can never decide: "困" of the sad rule matches first. Kept so the table reads as
  // designed should the order ever change.
  ["confused", ["困惑", "わからない", "どうしよう", "うーん"]],
];

export function detectEmotion(text: string): Emotion {
  for (const [emotion, fragments] of RULES) {
    if (fragments.some((f) => (typeof f === "string" ? text.includes(f) : f.test(text)))) {
      return emotion;
    }
  }
  return "neutral";
}
