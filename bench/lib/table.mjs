// Figures against an anchor, and the report that prints them: one table with the anchor beside
// each figure, notes under it, then what failed (the run then ends with status 1).
import { percentile } from "../call-session.mjs";
import { printTable } from "../proc.mjs";

export { percentile };
export const sorted = (v) => [...v].sort((a, b) => a - b);
export const median = (v) => percentile(sorted(v), 50);
export const fixed = (v, digits) => (Number.isFinite(v) ? v.toFixed(digits) : "n/a");
export const times = (v, anchor) => (anchor > 0 ? `${(v / anchor).toFixed(2)}×` : "n/a");

/**
 * Prints `title`, then `rows` under the columns case, figure, p50, p99, anchor, anchor p50,
 * anchor p99 and ratio p50, each note indented under it, then `footnote`; each failure goes to
 * standard error.
 */
export function printReport({ title, rows, notes, footnote, failures }) {
  console.log("");
  console.log(title);
  printTable(rows, [
    "case",
    "figure",
    "p50",
    "p99",
    "anchor",
    "anchor p50",
    "anchor p99",
    "ratio p50",
  ]);
  for (const note of notes) console.log(`  ${note}`);
  console.log(`  ${footnote}`);
  for (const failure of failures) console.error(`FAILED ${failure}`);
  if (failures.length) process.exitCode = 1;
}

/**
 * A row of `figure`: p50 and p99 of the sorted `values`, beside the same of the sorted
 * `anchorValues` under the anchor's name, and the ratio at p50; `digits` after the point.
 */
export function anchoredRow(label, figure, values, anchor, anchorValues, digits) {
  const [p50, anchorP50] = [percentile(values, 50), percentile(anchorValues, 50)];
  return [
    label,
    figure,
    fixed(p50, digits),
    fixed(percentile(values, 99), digits),
    anchor,
    fixed(anchorP50, digits),
    fixed(percentile(anchorValues, 99), digits),
    times(p50, anchorP50),
  ];
}

/**
 * A row of the difference `figure` of the sorted `values` less the sorted `anchorValues`: at
 * p50 and at p99, `digits` after the point, with the ratio at p50 when `withRatio`.
 */
export function differenceRow(figure, values, anchorValues, digits, withRatio = false) {
  const [p50, anchorP50] = [percentile(values, 50), percentile(anchorValues, 50)];
  return [
    "",
    figure,
    fixed(p50 - anchorP50, digits),
    fixed(percentile(values, 99) - percentile(anchorValues, 99), digits),
    "",
    "",
    "",
    withRatio ? times(p50, anchorP50) : "",
  ];
}

/** A row of a single figure `value` (a rate: no p99, no decimals) beside the anchor's `anchorValue`. */
export function anchoredRateRow(label, figure, value, anchor, anchorValue) {
  return [
    label,
    figure,
    fixed(value, 0),
    "",
    anchor,
    fixed(anchorValue, 0),
    "",
    times(value, anchorValue),
  ];
}
