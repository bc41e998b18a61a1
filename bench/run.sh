#!/usr/bin/env bash
# Runs the Pebblet benchmarks in a private test session and prints a table:
#   - round trip of sequential get_config calls through the page's command bridge (p50, p99);
#   - whole-process time of `pebblet call get_config` (min, median, max);
#   - PSS of the window's process tree with the page idle.
#
# Usage: bench/run.sh [PATH/TO/pebblet]   (default: $PEBBLET_BIN, else build/pebblet)
# Environment: BENCH_CALLS, BENCH_RUNS, BENCH_IDLE_MS (see bench/bench.mjs).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bin="${1:-${PEBBLET_BIN:-$here/../build/pebblet}}"
if [[ ! -x "$bin" ]]; then
  echo "bench: no pebblet binary at $bin (build it first or pass its path)" >&2
  exit 1
fi
bin="$(readlink -f "$bin")"

exec "$here/../scripts/test-session.sh" node "$here/bench.mjs" "$bin"
