#!/usr/bin/env bash
# Checks the Debian package as a distribution would: lintian (no errors; its warnings are
# printed), the desktop entry with desktop-file-validate, the AppStream metadata with
# `appstreamcli validate --no-net`, and that the package holds and declares what the desktop
# needs: the icons the entry names at every size, the manual pages, the proxy's unit and
# settings, and the run-time packages the programs call or load.
#
#   tests/package/lint_test.sh PEBBLET.deb
set -euo pipefail
deb=${1:?usage: lint_test.sh PEBBLET.deb}
[[ -s "$deb" ]] || { echo "lint test: no package at $deb" >&2; exit 1; }
for tool in lintian desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null 2>&1 || { echo "lint test: missing $tool (run scripts/bootstrap.sh)" >&2; exit 1; }
done

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/pebblet-lint.XXXXXXXX")
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/tree"

# lintian: errors fail the test; everything it says is shown.
lintian --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || true
cat "$work/lintian.txt"
if grep -qE '^E: ' "$work/lintian.txt"; then
  fail "lintian reports errors"
else
  pass "lintian: no errors ($(grep -cE '^W: ' "$work/lintian.txt" || true) warnings)"
fi

app_id=dev.pebblet.Pebblet
desktop="$work/tree/usr/share/applications/$app_id.desktop"
metainfo="$work/tree/usr/share/metainfo/$app_id.metainfo.xml"
if [[ -f "$desktop" ]] && desktop-file-validate "$desktop"; then
  pass "desktop-file-validate"
else
  fail "desktop entry missing or invalid"
fi
if [[ -f "$metainfo" ]] && appstreamcli validate --no-net --pedantic "$metainfo"; then
  pass "appstreamcli validate --no-net"
else
  fail "AppStream metadata missing or invalid"
fi

# The entry and the window must agree: its icon name and window class are the application id.
for key in "Icon=$app_id" "StartupWMClass=$app_id" "Exec=pebblet" "Comment[ja]="; do
  awk -v key="$key" 'index($0, key) == 1 {found = 1} END {exit !found}' "$desktop" 2>/dev/null ||
    fail "the desktop entry has no line $key..."
done
grep -q "<release version=\"$(dpkg-deb -f "$deb" Version)\"" "$metainfo" 2>/dev/null ||
  fail "the AppStream releases do not name the package's version"

expected=(
  usr/bin/pebblet usr/bin/pebblet-voice usr/bin/pebblet-proxy usr/lib/pebblet/libpebblet-window.so
  "usr/share/icons/hicolor/scalable/apps/$app_id.svg"
  usr/share/man/man1/pebblet.1.gz usr/share/man/man1/pebblet-voice.1.gz
  usr/share/man/man8/pebblet-proxy.8.gz
  usr/lib/systemd/system/pebblet-proxy.service etc/pebblet-proxy/pebblet-proxy.env
  usr/share/doc/pebblet/copyright usr/share/doc/pebblet/changelog.gz
)
for size in 16 22 24 32 48 64 128 256 512; do
  expected+=("usr/share/icons/hicolor/${size}x$size/apps/$app_id.png")
done
missing=()
for path in "${expected[@]}"; do [[ -f "$work/tree/$path" ]] || missing+=("$path"); done
[[ ${#missing[@]} -eq 0 ]] && pass "the package holds its ${#expected[@]} expected files" ||
  fail "missing from the package: ${missing[*]}"
for size in 16 48 512; do
  png="$work/tree/usr/share/icons/hicolor/${size}x$size/apps/$app_id.png"
  [[ -f "$png" ]] || continue
  # Width and height: the big-endian words at bytes 16 and 20 of a PNG.
  dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}')
  [[ "$dims" == "${size}x$size" ]] || fail "the ${size}x$size icon is $dims"
done
grep -q "^/etc/pebblet-proxy/pebblet-proxy.env$" <(dpkg-deb -I "$deb" conffiles 2>/dev/null) &&
  pass "the proxy's settings are a conffile" || fail "the proxy's settings are not a conffile"
for script in preinst postinst prerm postrm; do
  dpkg-deb -I "$deb" "$script" >/dev/null 2>&1 && fail "the package has a $script script"
done

depends=$(dpkg-deb -f "$deb" Depends)
for need in libwebkit2gtk-4.1-0 libgtk-3-0 libsecret-1-0 libsoup-3.0-0 libmicrohttpd12 libsodium23 \
  libpq5 fonts-noto-cjk fonts-noto-color-emoji gstreamer1.0-plugins-good gstreamer1.0-plugins-bad \
  gstreamer1.0-libav open-jtalk open-jtalk-mecab-naist-jdic hts-voice-nitech-jp-atr503-m001 alsa-utils; do
  re="[, ]${need//./\\.}[ ,(]"
  [[ ",$depends," =~ $re ]] || fail "Depends lacks $need: $depends"
done
[[ "$(dpkg-deb -f "$deb" Recommends)" == *gnome-keyring* ]] || fail "Recommends lacks gnome-keyring"
pass "Depends: $depends"

if ((failures)); then
  echo "lint test: $failures check(s) failed" >&2
  exit 1
fi
echo "lint test: all checks passed"
