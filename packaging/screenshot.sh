#!/usr/bin/env bash
# Takes packaging/screenshots/pebblet-window.png, the AppStream screenshot, from the real window:
# the program of a build folder in a private session (Xvfb with a compositor and a window
# manager, temporary HOME and keyring), signed in to a stand-in chat proxy with a question being
# typed (packaging/screenshot-scene.mjs), over a plain desktop colour.
#
#   packaging/screenshot.sh [BUILD_DIR]   (default: build; needs pebblet and tests/e2e's
#                                          grab_screen and paint_root built there)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
if [[ -z "${PEBBLET_TEST_ROOT:-}" ]]; then
  build=$(readlink -f "${1:-$src/build}")
  exec "$src/scripts/test-session.sh" "$0" "$build"
fi
build=$1
"$build/tests/e2e/paint_root" '#4a5a7e'
PEBBLET_GRAB_SCREEN="$build/tests/e2e/grab_screen" \
  node "$src/packaging/screenshot-scene.mjs" "$build/pebblet" "$src/packaging/screenshots/pebblet-window.png"
