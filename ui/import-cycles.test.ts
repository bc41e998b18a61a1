// The page's modules form layers: no module may reach itself through its imports (type-only
// imports included, since they tie the modules' meaning together just the same). A circle makes
// start-up order depend on which module happens to load first and blurs which part owns what.
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const uiDir = dirname(fileURLToPath(import.meta.url));

/** Every TypeScript file under `dir`, tests left out (they sit on top of what they test). */
function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sources(path);
    return entry.name.endsWith(".ts") && !entry.name.endsWith(".test.ts") ? [path] : [];
  });
}

// `import … from "x"`, `export … from "x"`, `import "x"` and `import("x")`, across lines.
const SPECIFIER =
  /(?:\bimport\s[^"'`;]*?\bfrom\s*|\bexport\s[^"'`;]*?\bfrom\s*|\bimport\s*\(\s*|\bimport\s+)["']([^"']+)["']/g;

/** The relative imports of `text` as the page's own files they name. */
function localImports(file: string, text: string, known: ReadonlySet<string>): string[] {
  const found: string[] = [];
  for (const match of text.matchAll(SPECIFIER)) {
    const spec = match[1] ?? "";
    if (!spec.startsWith(".")) continue;
    const base = resolve(dirname(file), spec);
    const target = [base, `${base}.ts`, join(base, "index.ts")].find((p) => known.has(p));
    if (target) found.push(target);
  }
  return found;
}

/** Each circle as the list of files along it (first repeated at the end); none is reported twice. */
function findCycles(graph: ReadonlyMap<string, readonly string[]>): string[][] {
  const cycles: string[][] = [];
  const seen = new Set<string>();
  const done = new Set<string>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const visit = (node: string): void => {
    seen.add(node);
    stack.push(node);
    onStack.add(node);
    for (const next of graph.get(node) ?? []) {
      if (onStack.has(next)) cycles.push([...stack.slice(stack.indexOf(next)), next]);
      else if (!seen.has(next)) visit(next);
    }
    stack.pop();
    onStack.delete(node);
    done.add(node);
  };
  for (const node of graph.keys()) if (!done.has(node)) visit(node);
  return cycles;
}

describe("module layers", () => {
  it("finds a circle through type-only and re-exporting imports", () => {
    const known = new Set(["/p/a.ts", "/p/b/index.ts", "/p/c.ts"]);
    expect(
      localImports(
        "/p/a.ts",
        'import type {\n  X,\n} from "./b";\nexport { y } from "./c";\nimport "three";',
        known,
      ),
    ).toEqual(["/p/b/index.ts", "/p/c.ts"]);
    const graph = new Map([
      ["/p/a.ts", ["/p/b/index.ts"]],
      ["/p/b/index.ts", ["/p/c.ts"]],
      ["/p/c.ts", ["/p/a.ts"]],
    ]);
    expect(findCycles(graph)).toEqual([["/p/a.ts", "/p/b/index.ts", "/p/c.ts", "/p/a.ts"]]);
  });

  it("the page's modules import each other without circles", () => {
    const files = sources(uiDir);
    const known = new Set(files);
    const graph = new Map(
      files.map((f) => [f, localImports(f, readFileSync(f, "utf8"), known)] as const),
    );
    const circles = findCycles(graph).map((c) => c.map((f) => relative(uiDir, f)).join(" -> "));
    expect(circles).toEqual([]);
  });
});
