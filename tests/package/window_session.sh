# shellcheck shell=bash
# Sourced inside a private session of scripts/test-session.sh (Xvfb, compositor, window manager):
# starts the program and finds its top-level window.
#
#   window_start PEBBLET       starts it; sets window_pid
#   window_find                waits until its window is shown; sets window_line to xwininfo's
#                              line for it: ID "TITLE": ("WM_CLASS name" "WM_CLASS class") WxH+X+Y ...
#   window_stop                ends it

window_start() {
  "$1" >"$PEBBLET_TEST_ROOT/pebblet.log" 2>&1 &
  window_pid=$!
}

window_find() {
  window_line=""
  for _ in $(seq 600); do
    window_line=$(xwininfo -root -tree 2>/dev/null | grep -m1 '"Pebblet": (' || true)
    # The window is created unmapped and shown once the page has committed.
    if [[ -n "$window_line" ]] &&
      xwininfo -id "$(awk '{print $1}' <<<"$window_line")" 2>/dev/null | grep -q 'IsViewable'; then
      return 0
    fi
    kill -0 "$window_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "no Pebblet window appeared; its output:" >&2
  cat "$PEBBLET_TEST_ROOT/pebblet.log" >&2
  return 1
}

window_stop() {
  kill "$window_pid" 2>/dev/null || true
  wait "$window_pid" 2>/dev/null || true
}
