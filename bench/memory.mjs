// The long-term memory's benchmark: runs bench/memory_bench (the cost on a text turn, printed by
// the program itself) and counts the tokens of the profile rewrite it captured, a profile at its
// bound, with the o200k_base and cl100k_base encodings (the GPT-4o and GPT-4 families).
// Usage: node bench/memory.mjs PATH/TO/memory_bench
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { getEncoding } from "js-tiktoken";

const program = process.argv[2];
if (!program) {
  console.error("usage: node bench/memory.mjs PATH/TO/memory_bench");
  process.exit(2);
}

const dir = mkdtempSync(join(tmpdir(), "pebblet-memory-"));
try {
  const out = join(dir, "rewrite.json");
  execFileSync(program, [out], { stdio: ["ignore", "inherit", "inherit"] });
  const request = JSON.parse(readFileSync(out, "utf8"));
  const profile = request.messages[1].content.split("\n\n")[0];

  // Chat requests cost about 3 tokens per message on top of the contents, and 3 to start the reply.
  const tokens = (encoding, messages) =>
    messages.reduce((sum, m) => sum + 3 + encoding.encode(m.content).length, 3);
  const rows = ["o200k_base", "cl100k_base"].map((name) => {
    const encoding = getEncoding(name);
    return {
      name,
      rules: encoding.encode(request.messages[0].content).length,
      quote: encoding.encode(request.messages[1].content).length,
      total: tokens(encoding, request.messages),
      note: encoding.encode(`Memory (structured JSON):\n${profile}`).length,
    };
  });
  const characters = [...request.messages[1].content].length;
  console.log(
    `\n| one profile rewrite, profile at its bound + 4 turns of talk (${characters} characters quoted) | o200k_base | cl100k_base |`,
  );
  console.log("|---|---|---|");
  for (const [label, key] of [
    ["rules (system message)", "rules"],
    ["profile and talk (user message)", "quote"],
    ["whole request, with message overhead", "total"],
    ["the profile note every turn carries", "note"],
  ]) {
    console.log(`| ${label} | ${rows[0][key]} tokens | ${rows[1][key]} tokens |`);
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}
