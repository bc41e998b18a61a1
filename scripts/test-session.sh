#!/usr/bin/env bash
# Runs COMMAND inside a private, throw-away desktop session:
#   - HOME and the XDG directories point into a fresh temporary folder (exported as PEBBLET_TEST_ROOT),
#     so nothing touches the user's own files, configuration or keyring;
#   - a private D-Bus session bus with gnome-keyring's Secret Service, its login keyring created
#     and unlocked without a real password;
#   - Xvfb on a free display, with xcompmgr (without a compositor transparent windows are black)
#     and openbox as window manager.
# Everything it starts is stopped and the temporary folder removed when it exits, whatever the outcome.
# The exit status is COMMAND's.
#
# Usage: scripts/test-session.sh COMMAND [ARG...]
# Environment: PEBBLET_TEST_KEEP=1 keeps the temporary folder (its path is printed on stderr).
set -euo pipefail

if [[ $# -eq 0 ]]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi

log() { echo "test-session: $*" >&2; }

require() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      log "missing program '$tool' (run scripts/bootstrap.sh)"
      exit 127
    fi
  done
}

require Xvfb xcompmgr openbox dbus-daemon setpriv
root="$(mktemp -d "${TMPDIR:-/tmp}/pebblet-test.XXXXXXXX")"
pids=()

cleanup() {
  local status=$? pid i
  trap - EXIT INT TERM HUP
  # Stop in reverse order of start: COMMAND first, the bus and the X server last.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ "${PEBBLET_TEST_KEEP:-}" == 1 ]]; then
    log "kept $root"
  else
    rm -rf "$root"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Every child is started through setpriv so that it gets SIGTERM should this shell die without
# running its trap (SIGKILL), and nothing outlives the session.
spawn() {
  setpriv --pdeathsig TERM -- "$@" &
  pids+=($!)
}

export PEBBLET_TEST_ROOT="$root"
export HOME="$root/home"
export XDG_CONFIG_HOME="$root/config"
export XDG_DATA_HOME="$root/data"
export XDG_CACHE_HOME="$root/cache"
export XDG_RUNTIME_DIR="$root/runtime"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 0700 "$root" "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
# No inherited desktop may leak in.
unset WAYLAND_DISPLAY DISPLAY XAUTHORITY SSH_AUTH_SOCK GNOME_KEYRING_CONTROL SESSION_MANAGER \
  DBUS_SESSION_BUS_ADDRESS DBUS_STARTER_ADDRESS DBUS_STARTER_BUS_TYPE
export GDK_BACKEND=x11
export NO_AT_BRIDGE=1 # GTK's accessibility bridge is not needed and would start its own bus

# Private session bus. Started here rather than through dbus-run-session so that it is a child of
# this shell like everything else: dbus-run-session leaves its daemon behind when it is killed.
busfile="$root/bus-address"
: >"$busfile"
spawn dbus-daemon --session --nofork --nopidfile --print-address=9 9>"$busfile" 2>"$root/dbus.log"
for _ in $(seq 200); do
  [[ -s "$busfile" ]] && break
  if ! kill -0 "${pids[-1]}" 2>/dev/null; then
    log "dbus-daemon failed to start:"
    cat "$root/dbus.log" >&2
    exit 1
  fi
  sleep 0.05
done
if [[ ! -s "$busfile" ]]; then
  log "dbus-daemon did not report its address"
  exit 1
fi
DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$busfile")"
export DBUS_SESSION_BUS_ADDRESS

# X server. -displayfd lets Xvfb pick a free display number and write it once it accepts clients.
displayfile="$root/display"
: >"$displayfile"
spawn Xvfb -displayfd 9 -screen 0 1280x800x24 -nolisten tcp -noreset 9>"$displayfile" >"$root/xvfb.log" 2>&1
for _ in $(seq 200); do
  [[ -s "$displayfile" ]] && break
  if ! kill -0 "${pids[-1]}" 2>/dev/null; then
    log "Xvfb failed to start:"
    cat "$root/xvfb.log" >&2
    exit 1
  fi
  sleep 0.05
done
if [[ ! -s "$displayfile" ]]; then
  log "Xvfb did not report a display"
  exit 1
fi
export DISPLAY=":$(tr -d '[:space:]' <"$displayfile")"

# Compositor, then window manager. Both need a moment to select their root events; wait until
# openbox owns the WM selection so that the first window is managed (framed or not) by it.
spawn xcompmgr >"$root/xcompmgr.log" 2>&1
spawn openbox --sm-disable >"$root/openbox.log" 2>&1
wm_ready=0
for _ in $(seq 100); do
  if command -v xprop >/dev/null && xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
    wm_ready=1
    break
  fi
  sleep 0.05
done
if [[ $wm_ready != 1 ]]; then
  log "openbox did not come up (or xprop is missing); continuing"
fi

# Secret Service: gnome-keyring in this bus. --unlock reads the login keyring's password from stdin
# and creates that keyring, made the default collection, when it does not exist yet. The password is
# a lone newline: an empty read counts as "no password" and makes the daemon try to show a prompt,
# which fails without a display in the bus's activation environment and leaves no collection.
if command -v gnome-keyring-daemon >/dev/null 2>&1; then
  printf '\n' | setpriv --pdeathsig TERM -- gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$root/keyring.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
      break
    fi
    sleep 0.05
  done
else
  log "gnome-keyring-daemon not found: no Secret Service in this session"
fi

# COMMAND runs as a background child that this shell waits for: a foreground child would delay the
# signal traps until it ended, whereas `wait` returns at once on a signal so the clean-up can run.
# Standard input is passed on explicitly (a background job would otherwise get /dev/null).
exec 3<&0
setpriv --pdeathsig TERM -- "$@" <&3 3<&- &
cmd_pid=$!
pids+=("$cmd_pid")
exec 3<&-
set +e
wait "$cmd_pid"
status=$?
set -e
exit "$status"
