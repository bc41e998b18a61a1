#!/usr/bin/env bash
# Installs the Debian package into a clean, throw-away Debian 12 root and runs it from there:
# the three programs' --version, the window module found from /usr/bin, `pebblet call
# get_config` with a temporary HOME and XDG folders, pebblet-voice answering GET /version and
# pebblet-proxy answering GET /healthz on loopback ports; then removes and purges it and checks
# that the users' files stay and only what the package installed goes.
#
#   tests/package/install_test.sh PEBBLET.deb
#
# The root is a minimal mmdebstrap root with the package's dependencies, cached as a tarball
# (tests/package/debian_root.sh); it needs root. Exit 77 (skipped) without root or mmdebstrap.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/debian_root.sh"

deb=${1:?usage: install_test.sh PEBBLET.deb}
[[ -s "$deb" ]] || { echo "install test: no package at $deb" >&2; exit 1; }
if ! debian_root_possible; then
  echo "install test: SKIPPED: installing into a throw-away root needs root and mmdebstrap" \
    "(running as uid $(id -u); scripts/bootstrap.sh installs mmdebstrap)" >&2
  exit 77
fi

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

version=$(dpkg-deb -f "$deb" Version)
# The dependencies' names, first of each alternative, without version constraints.
mapfile -t deps < <(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/\|.*//; s/\(.*\)//; s/:any//; s/[[:space:]]//g' | grep .)
tarball=$(debian_root_tarball "${deps[@]}")

work=$(mktemp -d "${TMPDIR:-/tmp}/pebblet-install.XXXXXXXX")
root="$work/root"
service_pids=()
# Stops the servers. unshare does not pass signals on, so SIGTERM goes to the server itself (its
# only child, PID 1 of the namespace), which stops cleanly; SIGKILL to unshare if it has not
# ended after that (--kill-child then ends the server too).
stop_services() {
  local pid
  for pid in "${service_pids[@]}"; do pkill -TERM -P "$pid" 2>/dev/null || true; done
  for pid in "${service_pids[@]}"; do
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  service_pids=()
}
cleanup() {
  stop_services
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
mkdir "$root"
debian_root_extract "$tarball" "$root"
cp "$deb" "$root/tmp/pebblet.deb"
mkdir -p "$root/tmp/home"

# The command line that runs a command inside the root, in a mount and PID namespace of its own
# with /proc mounted (the programs find their own folder through /proc/self/exe); everything it
# started ends with it. user_cmd adds a user's environment: a temporary HOME and XDG folders
# inside the root. Both set the array `cmd`, so that a server started with "${cmd[@]}" & has the
# pid of the namespace's owner in $!.
root_cmd() {
  cmd=(unshare --mount --pid --fork --kill-child -- chroot "$root" /bin/sh -c
    'mount -t proc proc /proc && exec "$@"' sh "$@")
}
user_cmd() {
  root_cmd env -i PATH=/usr/bin:/bin HOME=/tmp/home XDG_CONFIG_HOME=/tmp/home/config \
    XDG_DATA_HOME=/tmp/home/data XDG_CACHE_HOME=/tmp/home/cache LANG=C.UTF-8 "$@"
}
in_root() {
  local cmd
  root_cmd "$@"
  "${cmd[@]}"
}
as_user() {
  local cmd
  user_cmd "$@"
  "${cmd[@]}"
}
homes_listing() { (cd "$root" && find root home -mindepth 1 2>/dev/null | sort); }

# --- install ------------------------------------------------------------------------------------
homes_before=$(homes_listing)
if ! in_root dpkg -i /tmp/pebblet.deb >"$work/dpkg.log" 2>&1; then
  cat "$work/dpkg.log" >&2
  echo "install test: dpkg -i failed" >&2
  exit 1
fi
pass "dpkg -i into a clean Debian 12 root"
[[ "$(homes_listing)" == "$homes_before" ]] && pass "nothing written into home folders" ||
  fail "installing changed the home folders: $(diff <(echo "$homes_before") <(homes_listing))"
[[ ! -e "$root/etc/systemd/system/multi-user.target.wants/pebblet-proxy.service" ]] &&
  pass "pebblet-proxy.service installed but not enabled" || fail "pebblet-proxy.service was enabled"
[[ -f "$root/usr/lib/systemd/system/pebblet-proxy.service" ]] || fail "no pebblet-proxy.service unit"
[[ "$(stat -c %a "$root/etc/pebblet-proxy/pebblet-proxy.env" 2>/dev/null)" == 600 ]] &&
  pass "proxy settings private to root" || fail "/etc/pebblet-proxy/pebblet-proxy.env missing or not mode 600"

# --- run ----------------------------------------------------------------------------------------
for program in pebblet pebblet-voice pebblet-proxy; do
  got=$(as_user "$program" --version 2>&1) || true
  [[ "$got" == "$program $version" ]] && pass "$program --version" ||
    fail "$program --version printed '$got', expected '$program $version'"
done

# Window mode loads the module from /usr/lib/pebblet before it looks for a display: reaching
# the display check proves the module was found and its libraries resolved.
got=$(as_user pebblet 2>&1) && fail "pebblet without a display exited 0" || true
[[ "$got" == *"no display available"* ]] && pass "window module found from /usr/bin/pebblet" ||
  fail "pebblet without a display said '$got', expected the display message"

if as_user pebblet call get_config >"$work/config.json" 2>"$work/config.err" &&
  grep -q '"tts"' "$work/config.json"; then
  pass "pebblet call get_config"
else
  fail "pebblet call get_config: $(cat "$work/config.err" "$work/config.json")"
fi

# Starts a server inside the root on a free loopback port; sets `port` from its ready line.
start_server() {
  local name=$1 log="$work/$1.out"
  shift
  local cmd
  user_cmd "$@"
  "${cmd[@]}" >"$log" 2>"$work/$name.err" &
  service_pids+=($!)
  port=""
  for _ in $(seq 300); do
    port=$(sed -nE 's|.* ready on http://127\.0\.0\.1:([0-9]+)$|\1|p' "$log")
    [[ -n "$port" ]] && break
    kill -0 "${service_pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  [[ -n "$port" ]] || { echo "$name did not start: $(cat "$work/$name.err")" >&2; return 1; }
}
# GET PATH on a loopback port (bash's own /dev/tcp: nothing more is needed in or out of the root).
http_get() {
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$2" >&3
  cat <&3
  exec 3<&-
}

if start_server voice pebblet-voice --port 0; then
  answer=$(http_get "$port" /version)
  [[ "$answer" == "HTTP/1."?" 200"* && "$answer" == *"$version"* ]] &&
    pass "pebblet-voice answers GET /version" || fail "pebblet-voice GET /version answered: $answer"
else
  fail "pebblet-voice did not start"
fi
if start_server proxy pebblet-proxy --port 0 --database /tmp/home/proxy.sqlite; then
  answer=$(http_get "$port" /healthz)
  [[ "$answer" == "HTTP/1."?" 200"* && "$answer" == *'"ok":true'* ]] &&
    pass "pebblet-proxy answers GET /healthz" || fail "pebblet-proxy GET /healthz answered: $answer"
else
  fail "pebblet-proxy did not start"
fi
stop_services

# --- remove and purge ---------------------------------------------------------------------------
# A user's own files, as the program and the local proxy leave them, and an edited setting.
users_files=$(cd "$root/tmp/home" && find . -type f | sort)
[[ -n "$users_files" ]] || fail "the programs left no user files to keep"
echo "PEBBLET_PROXY_DAILY_ALLOWANCE=5" >>"$root/etc/pebblet-proxy/pebblet-proxy.env"
mapfile -t packaged < <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./|/|')

in_root dpkg --remove pebblet >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg --remove"; }
[[ ! -e "$root/usr/bin/pebblet" && ! -e "$root/usr/lib/pebblet" ]] && pass "remove takes the programs" ||
  fail "programs left after dpkg --remove"
grep -q DAILY_ALLOWANCE=5 "$root/etc/pebblet-proxy/pebblet-proxy.env" 2>/dev/null &&
  pass "remove keeps the edited settings" || fail "dpkg --remove dropped the edited settings"

in_root dpkg --purge pebblet >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg --purge"; }
left=()
for path in "${packaged[@]}"; do [[ -e "$root$path" ]] && left+=("$path"); done
[[ -e "$root/etc/pebblet-proxy" ]] && left+=(/etc/pebblet-proxy)
[[ ${#left[@]} -eq 0 ]] && pass "purge takes every file the package installed" ||
  fail "left after purge: ${left[*]}"
[[ "$(cd "$root/tmp/home" && find . -type f | sort)" == "$users_files" ]] &&
  pass "the users' files stay after purge" || fail "purging touched the users' files"

if ((failures)); then
  echo "install test: $failures check(s) failed" >&2
  exit 1
fi
echo "install test: all checks passed"
