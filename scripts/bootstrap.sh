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
  libcurl4-openssl-dev libsecret-1-dev ca-certificates
  # the benchmarks: `sqlite3 -version` is the yardstick of `pebblet call`'s start-up
  sqlite3
  # Japanese text and emoji in the page render as empty boxes without these
  fonts-noto-cjk fonts-noto-color-emoji
  # the system voice
  espeak-ng
  # microphone recording in the web view (WebKitGTK records audio/mp4 through GStreamer)
  gstreamer1.0-plugins-bad gstreamer1.0-libav
  # tests: unit tests, the real window under Xvfb driven by WebKitWebDriver
  libgtest-dev libgmock-dev libcpp-httplib-dev chromium webkit2gtk-driver xvfb xcompmgr openbox x11-utils dbus gnome-keyring
)
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null 2>&1 || { echo "bootstrap: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
    sudo=(sudo)
  fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's packages, exactly as locked; redone only when the lock file changed.
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
