#!/usr/bin/env bash
# Runs the Pebblet benchmarks in a private test session and prints a table:
#   - round trip of sequential get_config calls through the page's command bridge (p50, p99);
#   - whole-process time of `pebblet call get_config` (min, median, max);
#   - PSS of the window's process tree with the page idle;
#   - host overhead of a text turn against the loopback fake proxy (bench/text_turn.mjs);
#   - host time of generate_tts_audio and transcribe_audio with 1 MiB of audio (bench/voice.mjs);
#   - turns in flight together through one `pebblet call -` session, and a healthy turn beside
#     stuck ones (bench/call_overlap.mjs; with $PEBBLET_OLD_BIN, an older build side by side);
#   - the avatar in the real window: frame rate and cost, CPU, memory, model loads (bench/avatar.mjs);
#   - idle cost and start-up against reference windows launched the same way: CPU and PSS idle,
#     minimised and speaking, process start to first paint and end of boot, `pebblet call` against
#     `sqlite3 -version` (bench/idle.mjs);
#   - the built-in speech engine: time of a short and a long sentence and start-up, against Open
#     JTalk run directly and /bin/true, and the desktop's first spoken reply while the engine is
#     not yet running, against the next replies (bench/voice_engine.mjs; pebblet-voice beside
#     pebblet; BENCH_ENGINE_RUNS, BENCH_ENGINE_STARTS, BENCH_FIRST_REPLY_RUNS);
#   - the account and chat proxy: time of a chat request through it against the same loopback
#     stand-in upstream called directly (p50, p99, ratio), requests per second with 64 clients
#     through it and directly, and its RSS idle and under that load (bench/proxy.mjs;
#     pebblet-proxy beside pebblet; BENCH_PROXY_RUNS, BENCH_PROXY_CLIENTS, BENCH_PROXY_SECONDS,
#     BENCH_PROXY_ROUNDS);
#   - reading JSON: a 0.95 MB body of many keys against one of a single string, in the desktop
#     (`pebblet call -`), the proxy and the engine (bench/json_parse.mjs; BENCH_PARSE_RUNS);
#   - the proxy on SQLite, on PostgreSQL and as two instances sharing PostgreSQL: requests per
#     second and latency with 64 clients, against one instance on SQLite (bench/proxy_instances.mjs;
#     starts a throw-away PostgreSQL 15 server of its own; BENCH_INSTANCES_CLIENTS,
#     BENCH_INSTANCES_SECONDS, BENCH_INSTANCES_ROUNDS, PEBBLET_PG_BIN);
#   - time from send to first sound in the real window, the classic turn against the streamed one,
#     with a stand-in model writing a 6-sentence reply at 30 tokens/s and the built-in speech
#     engine, against the first sentence's own generation and synthesis time
#     (bench/first_sound.mjs; BENCH_FIRST_SOUND_TURNS, BENCH_TOKENS_PER_S);
#   - the first start, on a fresh account and on a returning one, each round in a test session of
#     its own: process start to the page's first pixels on the screen and to a usable composer,
#     against a blank page's first pixels in the reference window (bench/first_start.mjs;
#     BENCH_FIRST_START_RUNS, BENCH_FIRST_START_FRAMES; needs pebblet_paint_watch, else next to
#     pebblet in bench/pebblet_paint_watch, or $PEBBLET_PAINT_WATCH).
#
# Usage: bench/run.sh [PATH/TO/pebblet [PATH/TO/pebblet_fake_proxy]]
#   (defaults: $PEBBLET_BIN, else build/pebblet; $PEBBLET_FAKE_PROXY, else
#   build/tests/fakes/pebblet_fake_proxy)
# Environment: BENCH_CALLS, BENCH_RUNS, BENCH_IDLE_MS (see bench/bench.mjs), BENCH_TURNS,
# BENCH_IN_FLIGHT, BENCH_PARALLEL_TURNS (see bench/text_turn.mjs); PEBBLET_BENCH_LAUNCHER (the
# reference window, else next to pebblet in bench/pebblet_bench_launcher), PEBBLET_WINDOW_STATE
# (else next to pebblet in tests/e2e/window_state) and the BENCH_* of bench/idle.mjs;
# BENCH_ENGINE_RUNS, BENCH_ENGINE_STARTS (see bench/voice_engine.mjs);
# BENCH_ONLY=idle runs bench/idle.mjs alone; BENCH_ONLY=voice-engine runs bench/voice_engine.mjs
# alone (it needs no window, so no test session and none of the other tools); BENCH_ONLY=proxy
# runs bench/proxy.mjs alone (no window either; only pebblet-proxy needs to be built there);
# BENCH_ONLY=proxy-instances runs bench/proxy_instances.mjs alone (the same);
# BENCH_ONLY=proxy-load runs bench/proxy_load.mjs alone: /healthz and a signed-in chat under a
# flood of wrong passwords and under 1000 idle connections, against the same proxy unloaded
# (BENCH_LOAD_RUNS, BENCH_FLOOD_CLIENTS, BENCH_IDLE_CONNECTIONS; not part of the full run);
# BENCH_ONLY=first-sound runs bench/first_sound.mjs alone (in a test session);
# BENCH_ONLY=first-start runs bench/first_start.mjs alone (it starts its own test sessions);
# BENCH_ONLY=json-parse runs bench/json_parse.mjs alone: the time each program (pebblet call -,
# pebblet-proxy, pebblet-voice) takes to read a 0.95 MB JSON body of many keys against one of a
# single string, and the engine's GET /version beside such a body (no window; BENCH_PARSE_RUNS);
# BENCH_ONLY=memory runs bench/memory.mjs alone: the long-term memory's cost on a text turn and the
# tokens of one profile rewrite (no window; $PEBBLET_MEMORY_BENCH, else bench/memory_bench beside
# pebblet's build folder, built by the target memory_bench);
# BENCH_ONLY=package runs bench/package_size.sh alone: the Debian package's installed size and its
# dependency closure on a minimal Debian 12 root ($PEBBLET_DEB, else the newest
# build-package/pebblet_*.deb; needs root and mmdebstrap, so it is not part of the full run).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [[ "${BENCH_ONLY:-}" == package ]]; then
  exec "$here/package_size.sh" ${PEBBLET_DEB:+"$PEBBLET_DEB"}
fi
bin="${1:-${PEBBLET_BIN:-$here/../build/pebblet}}"
account_proxy="$(dirname "$bin")/pebblet-proxy"
need_account_proxy() {
  if [[ ! -x "$account_proxy" ]]; then
    echo "bench: no account proxy at $account_proxy (build the target pebblet-proxy)" >&2
    exit 1
  fi
  account_proxy="$(readlink -f "$account_proxy")"
}
if [[ "${BENCH_ONLY:-}" == proxy ]]; then
  need_account_proxy
  exec node "$here/proxy.mjs" "$account_proxy"
fi
if [[ "${BENCH_ONLY:-}" == memory ]]; then
  memory_bench="${PEBBLET_MEMORY_BENCH:-$(dirname "$bin")/bench/memory_bench}"
  if [[ ! -x "$memory_bench" ]]; then
    echo "bench: no memory benchmark at $memory_bench (build the target memory_bench)" >&2
    exit 1
  fi
  exec node "$here/memory.mjs" "$memory_bench"
fi
if [[ "${BENCH_ONLY:-}" == proxy-load ]]; then
  need_account_proxy
  exec node "$here/proxy_load.mjs" "$account_proxy"
fi
if [[ "${BENCH_ONLY:-}" == proxy-instances ]]; then
  need_account_proxy
  exec node "$here/proxy_instances.mjs" "$account_proxy"
fi

if [[ ! -x "$bin" ]]; then
  echo "bench: no pebblet binary at $bin (build it first or pass its path)" >&2
  exit 1
fi
bin="$(readlink -f "$bin")"
build="$(dirname "$bin")"
engine="$build/pebblet-voice"
if [[ ! -x "$engine" ]]; then
  echo "bench: no speech engine at $engine (build the target pebblet-voice)" >&2
  exit 1
fi

if [[ "${BENCH_ONLY:-}" == voice-engine ]]; then
  exec node "$here/voice_engine.mjs" "$engine"
fi
if [[ "${BENCH_ONLY:-}" == json-parse ]]; then
  need_account_proxy
  exec node "$here/json_parse.mjs" "$bin" "$account_proxy" "$engine"
fi
if [[ "${BENCH_ONLY:-}" == first-sound ]]; then
  exec "$here/../scripts/test-session.sh" node "$here/first_sound.mjs" "$bin"
fi

proxy="${2:-${PEBBLET_FAKE_PROXY:-$here/../build/tests/fakes/pebblet_fake_proxy}}"
if [[ ! -x "$proxy" ]]; then
  echo "bench: no fake proxy at $proxy (build the target pebblet_fake_proxy or pass its path)" >&2
  exit 1
fi
proxy="$(readlink -f "$proxy")"
launcher="${PEBBLET_BENCH_LAUNCHER:-$build/bench/pebblet_bench_launcher}"
window_state="${PEBBLET_WINDOW_STATE:-$build/tests/e2e/window_state}"
for tool in "$launcher" "$window_state"; do
  if [[ ! -x "$tool" ]]; then
    echo "bench: no $tool (build the targets pebblet_bench_launcher and window_state, or set" \
      "PEBBLET_BENCH_LAUNCHER / PEBBLET_WINDOW_STATE)" >&2
    exit 1
  fi
done
export PEBBLET_WINDOW_STATE="$(readlink -f "$window_state")"
launcher="$(readlink -f "$launcher")"
paint_watch="${PEBBLET_PAINT_WATCH:-$build/bench/pebblet_paint_watch}"
if [[ ! -x "$paint_watch" ]]; then
  echo "bench: no $paint_watch (build the target pebblet_paint_watch or set PEBBLET_PAINT_WATCH)" >&2
  exit 1
fi
paint_watch="$(readlink -f "$paint_watch")"

if [[ "${BENCH_ONLY:-}" == first-start ]]; then
  exec node "$here/first_start.mjs" "$bin" "$launcher" "$paint_watch"
fi

if [[ "${BENCH_ONLY:-}" == idle ]]; then
  exec "$here/../scripts/test-session.sh" node "$here/idle.mjs" "$bin" "$launcher"
fi

need_account_proxy
"$here/../scripts/test-session.sh" bash -c \
  'node "$1/bench.mjs" "$2" && node "$1/text_turn.mjs" "$2" "$3" && node "$1/voice.mjs" "$2" "$3" && node "$1/call_overlap.mjs" "$3" "$2" ${4:+"$4"} && node "$1/avatar.mjs" "$2" && node "$1/idle.mjs" "$2" "$5" && node "$1/voice_engine.mjs" "$6" && node "$1/proxy.mjs" "$7" && node "$1/json_parse.mjs" "$2" "$7" "$6" && node "$1/proxy_instances.mjs" "$7" && node "$1/first_sound.mjs" "$2"' \
  bench "$here" "$bin" "$proxy" "${PEBBLET_OLD_BIN:-}" "$launcher" "$engine" "$account_proxy"
# Each of its rounds is a test session of its own (fresh folders, bus and keyring).
node "$here/first_start.mjs" "$bin" "$launcher" "$paint_watch"
