#!/usr/bin/env bash
# Installs what building, running and testing Pebblet needs on Debian 12, then the page's npm
# packages. Quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang-format
  # host libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libsqlite3-dev libbrotli-dev nlohmann-json3-dev
  libcurl4-openssl-dev libsecret-1-dev libsoup-3.0-dev ca-certificates
  # pebblet-proxy: its HTTP server and its password hashing
  libmicrohttpd-dev libsodium-dev libpq-dev
  # the proxy's tests on a throw-away PostgreSQL server
  postgresql-15
  # the benchmarks: `sqlite3 -version` is the yardstick of `pebblet call`'s start-up
  sqlite3
  # Japanese text and emoji in the page render as empty boxes without these
  fonts-noto-cjk fonts-noto-color-emoji
  # the system voice plays its speech with pw-play, paplay or, on any machine, aplay
  alsa-utils
  # pebblet-voice, the built-in Japanese voice engine: Open JTalk, its dictionary and its voice
  # (the voice is in Debian's contrib section, enabled below)
  open-jtalk open-jtalk-mecab-naist-jdic hts-voice-nitech-jp-atr503-m001
  # microphone recording in the web view (WebKitGTK records audio/mp4 through GStreamer)
  gstreamer1.0-plugins-bad gstreamer1.0-libav
  # the Debian package: building it (dpkg-buildflags, dpkg-shlibdeps, the icons from their SVG),
  # checking it, and installing it into a throw-away Debian 12 root in the tests
  dpkg-dev librsvg2-bin lintian desktop-file-utils appstream mmdebstrap
  # tests: unit tests, the real window under Xvfb driven by WebKitWebDriver
  libgtest-dev libgmock-dev libcpp-httplib-dev python3-aiosmtpd chromium webkit2gtk-driver xvfb xcompmgr openbox x11-utils dbus gnome-keyring
  # the real mouse of the window tests (XTest)
  libxtst-dev
  # the first-use test reads the model service key straight from the Secret Service
  libsecret-tools
)
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

# True when some apt source already offers the contrib section.
contrib_enabled() {
  grep -qsE '^[[:space:]]*Components:.*\bcontrib\b' /etc/apt/sources.list.d/*.sources ||
    grep -qsE '^[[:space:]]*deb[[:space:]].*\bcontrib\b' /etc/apt/sources.list /etc/apt/sources.list.d/*.list
}

# The HTS voice is the only package we take from contrib. Debian's own source files are left as
# they are: contrib is added as a file of ours for the same mirror and suite as Debian's main
# section (deb822 on Debian 12 images, the one-line format on older ones).
enable_contrib() {
  local file mirror suite
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    file=/etc/apt/sources.list.d/pebblet-contrib.sources
    mirror=$(awk '/^URIs:/ && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
    suite=$(awk '/^Suites:/ && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
    [[ -n "$mirror" && -n "$suite" ]] || { echo "bootstrap: cannot read the Debian mirror from debian.sources" >&2; exit 1; }
    printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: contrib\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$mirror" "$suite" | "${sudo[@]}" tee "$file" >/dev/null
  else
    file=/etc/apt/sources.list.d/pebblet-contrib.list
    read -r mirror suite < <(awk '$1 == "deb" && $2 !~ /security/ {print $2, $3; exit}' /etc/apt/sources.list 2>/dev/null) || true
    [[ -n "${mirror:-}" && -n "${suite:-}" ]] || { echo "bootstrap: cannot read the Debian mirror from /etc/apt/sources.list" >&2; exit 1; }
    echo "deb $mirror $suite contrib" | "${sudo[@]}" tee "$file" >/dev/null
  fi
  echo "bootstrap: enabled Debian's contrib section ($mirror $suite) in $file for hts-voice-nitech-jp-atr503-m001"
}

if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null 2>&1 || { echo "bootstrap: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
    sudo=(sudo)
  fi
  if [[ " ${missing[*]} " == *" hts-voice-nitech-jp-atr503-m001 "* ]] && ! contrib_enabled; then
    enable_contrib
  fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's packages, exactly as locked; redone only when the lock file changed.
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
