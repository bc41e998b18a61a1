#!/usr/bin/env bash
# The real window's identity matches the desktop entry the package installs: X11's WM_CLASS
# (name and class) is the entry's StartupWMClass, so that docks and the desktop's task list put
# the window under the entry's name and icon.
#
#   tests/package/window_class_test.sh PEBBLET DESKTOP_ENTRY   (runs its own private session)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ -z "${PEBBLET_TEST_ROOT:-}" ]]; then
  exec "$here/../../scripts/test-session.sh" "$0" "$@"
fi
pebblet=${1:?usage: window_class_test.sh PEBBLET DESKTOP_ENTRY}
entry=${2:?usage: window_class_test.sh PEBBLET DESKTOP_ENTRY}
# shellcheck source=tests/package/window_session.sh
source "$here/window_session.sh"

wm_class=$(sed -n 's/^StartupWMClass=//p' "$entry")
[[ -n "$wm_class" ]] || { echo "FAIL: $entry has no StartupWMClass" >&2; exit 1; }
window_start "$pebblet"
trap window_stop EXIT
window_find
# shellcheck disable=SC2154 # set by window_find
echo "window: $window_line"
expected="(\"$wm_class\" \"$wm_class\")"
if [[ "$window_line" != *"$expected"* ]]; then
  echo "FAIL: the window's WM_CLASS is not $expected" >&2
  exit 1
fi
echo "ok: WM_CLASS $expected matches StartupWMClass"
