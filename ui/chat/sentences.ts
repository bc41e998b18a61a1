// Cuts a reply that arrives piece by piece into sentences, each handed out as soon as it is
// complete, so that speech of the first sentence can be synthesised while the rest is still
// being written. The cut points do not depend on how the text was split into pieces: a sentence
// is given out only once the text after it decides where it ends.

/** One sentence of a reply. */
export interface Sentence {
  /** The sentence without surrounding white space; never empty. */
  text: string;
  /** Where it ends in the whole reply: the offset (UTF-16 units) just past it. */
  end: number;
}

export interface CutLimits {
  /**
   * A sentence that reaches this many characters (code points) without an end mark is cut at a
   * clause mark (、 or a comma): the last one within this length, else the first one after it.
   */
  clause: number;
  /** A sentence without any mark is cut at this many characters. */
  hard: number;
}

export const DEFAULT_LIMITS: CutLimits = { clause: 40, hard: 100 };

/** Marks that end a sentence wherever they stand. */
const STRONG_MARKS = new Set(["。", "！", "？", "!", "?", "♪", "．"]);
/** Marks that end a sentence only where the text around them says so. */
const DOTS = new Set([".", "…", "‥"]);
/** Closing brackets and quotes, which stay with the sentence their end mark closes. */
const CLOSERS = new Set([
  "」",
  "』",
  "）",
  ")",
  "】",
  "］",
  "]",
  "〉",
  "》",
  "〕",
  "｝",
  "}",
  '"',
  "'",
  "”",
  "’",
  "〟",
]);
const CLAUSE_MARKS = new Set(["、", "，", ","]);
/** Words whose full stop does not end the sentence ("Mr. Smith", "e.g. this"). */
const ABBREVIATIONS = new Set(["mr", "mrs", "ms", "dr", "st", "prof", "vs", "etc", "e.g", "i.e"]);

const isDigit = (ch: string | undefined): boolean => ch !== undefined && ch >= "0" && ch <= "9";
const isSpace = (ch: string | undefined): boolean => ch !== undefined && /\s/u.test(ch);
/** Japanese and Chinese text, where no space follows a full stop. */
const isCjk = (ch: string | undefined): boolean =>
  ch !== undefined && (ch.codePointAt(0) ?? 0) >= 0x2e80;

const isRegionalIndicator = (ch: string | undefined): boolean => {
  const cp = ch?.codePointAt(0) ?? 0;
  return cp >= 0x1f1e6 && cp <= 0x1f1ff;
};

/**
 * Characters that belong to the character before them: a cut before one of these, or after a
 * zero-width joiner, would tear an emoji or an accented letter apart.
 */
function joinsPrevious(ch: string): boolean {
  const cp = ch.codePointAt(0) ?? 0;
  return (
    cp === 0x200d || // zero-width joiner
    (cp >= 0xfe00 && cp <= 0xfe0f) || // variation selectors
    (cp >= 0x1f3fb && cp <= 0x1f3ff) || // skin tones
    (cp >= 0xe0020 && cp <= 0xe007f) || // tag characters (flags of regions)
    cp === 0x20e3 || // keycap
    /\p{M}/u.test(ch)
  );
}

/** Outcome of looking for the end of the sentence at the start of some text. */
type Cut = { at: number } | "wait";
/** A mark (index in code points) and where the sentence would end after it (null: undecided). */
interface Point {
  mark: number;
  cut: number | null;
}

export class SentenceCutter {
  private text = "";
  /** Where the sentence not yet given out starts. */
  private start = 0;

  constructor(private readonly limits: CutLimits = DEFAULT_LIMITS) {}

  /** Adds the next piece of the reply; gives every sentence it completes, in order. */
  push(piece: string): Sentence[] {
    this.text += piece;
    return this.cut(false);
  }

  /** The reply has ended: gives what is left, cut as a complete text would be. */
  flush(): Sentence[] {
    const out = this.cut(true);
    this.emit(out, this.text.length);
    return out;
  }

  /** Everything pushed so far. */
  get received(): string {
    return this.text;
  }

  private cut(final: boolean): Sentence[] {
    const out: Sentence[] = [];
    for (;;) {
      const found = this.findCut(this.text.slice(this.start), final);
      if (found === "wait") break;
      this.emit(out, this.start + found.at);
    }
    return out;
  }

  private emit(out: Sentence[], end: number): void {
    const text = this.text.slice(this.start, end).trim();
    this.start = end;
    if (text !== "") out.push({ text, end });
  }

  /**
   * Where the sentence at the start of `p` ends, or "wait" until more text decides it. The
   * rules, in order: an end mark (or line break) within the clause length; else the last clause
   * mark within it; else whichever comes first of an end mark and a clause mark within the hard
   * limit; else the hard limit. Each is applied only once the text that decides it is there.
   */
  private findCut(p: string, final: boolean): Cut {
    const chars = Array.from(p);
    const offsets: number[] = [];
    let offset = 0;
    for (const ch of chars) {
      offsets.push(offset);
      offset += ch.length;
    }
    offsets.push(offset);
    const { clause, hard } = this.limits;
    const length = chars.length;
    const cutAt = (point: Point | null): Cut =>
      point === null || point.cut === null ? "wait" : { at: offsets[point.cut] as number };

    const end = this.firstEnd(chars, final);
    if (end && end.mark < clause) return cutAt(end);
    // Short enough to wait for its end mark (at the end of the reply, flush gives it as it is).
    if (length <= clause) return "wait";

    // A long clause: cut after the last clause mark within the limit, else the first after it
    // unless an end mark comes first.
    let before: number | null = null;
    let after: Point | null = null;
    for (let i = 0; i < length && i < hard; i++) {
      if (!CLAUSE_MARKS.has(chars[i] as string)) continue;
      if (chars[i] === ",") {
        if (i + 1 === length && !final) {
          // "1," may become "1,000".
          if (i >= clause) after = { mark: i, cut: null };
          break;
        }
        if (isDigit(chars[i - 1]) && isDigit(chars[i + 1])) continue;
      }
      if (i < clause) {
        before = i;
        continue;
      }
      after = { mark: i, cut: i + 1 };
      break;
    }
    if (before !== null) return { at: offsets[before + 1] as number };
    const first = [end, after]
      .filter((point): point is Point => point !== null)
      .sort((x, y) => x.mark - y.mark)[0];
    if (first) return cutAt(first);
    // The hard cut needs the character after it, which may belong to the one before.
    if (length <= hard) return "wait";

    // No mark at all: cut at the hard limit, at a space in its second half if there is one,
    // never inside an emoji sequence.
    let at = hard;
    for (let i = hard - 1; i >= hard / 2; i--) {
      if (isSpace(chars[i])) {
        at = i + 1;
        break;
      }
    }
    while (at > 1 && (joinsPrevious(chars[at] ?? "") || chars[at - 1] === "\u200d")) at--;
    // A flag is a pair of regional indicators: cut only after a whole number of pairs.
    let indicators = 0;
    while (isRegionalIndicator(chars[at - 1 - indicators])) indicators++;
    if (indicators % 2 === 1 && isRegionalIndicator(chars[at]) && at > 1) at--;
    return { at: offsets[at] as number };
  }

  /**
   * The first end of a sentence within the hard limit: the mark's index and the index just past
   * it and its closing brackets (null while the text after it is still to come), or null.
   */
  private firstEnd(chars: string[], final: boolean): Point | null {
    for (let i = 0; i < chars.length && i < this.limits.hard; i++) {
      const ch = chars[i] as string;
      if (ch === "\n" || ch === "\r") return { mark: i, cut: i + 1 };
      if (!STRONG_MARKS.has(ch) && !DOTS.has(ch)) continue;
      let j = i;
      let strong = false;
      while (j < chars.length && (STRONG_MARKS.has(chars[j] as string) || DOTS.has(chars[j]!))) {
        if (STRONG_MARKS.has(chars[j] as string)) strong = true;
        j++;
      }
      const marksEnd = j;
      while (j < chars.length && CLOSERS.has(chars[j] as string)) j++;
      // The marks or closers may go on, or a digit may follow "3.": the next piece decides.
      if (j === chars.length && !final) return { mark: i, cut: null };
      const next = chars[j];
      if (strong) {
        // 「すごい！」と言った: a quoted exclamation inside a sentence.
        if (next === "と" && j > marksEnd) {
          i = j - 1;
          continue;
        }
        return { mark: i, cut: j };
      }
      if (this.fullStop(chars, i, marksEnd, next)) return { mark: i, cut: j };
      i = j - 1;
    }
    return null;
  }

  /** Whether a run of dots from `i` to `marksEnd` ends the sentence, given the character after. */
  private fullStop(
    chars: string[],
    i: number,
    marksEnd: number,
    next: string | undefined,
  ): boolean {
    // "..." and "…" are pauses, not ends.
    if (marksEnd - i !== 1 || chars[i] !== ".") return false;
    // A decimal point: 3.5
    if (isDigit(chars[i - 1]) && isDigit(chars[marksEnd])) return false;
    let w = i;
    while (w > 0 && /[\p{L}.]/u.test(chars[w - 1] as string)) w--;
    if (ABBREVIATIONS.has(chars.slice(w, i).join("").toLowerCase())) return false;
    return next === undefined || isSpace(next) || isCjk(next);
  }
}
