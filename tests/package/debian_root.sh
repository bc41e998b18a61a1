# shellcheck shell=bash
# Shared by the package's install test and its size benchmark (sourced, not run): a minimal
# Debian 12 root made by mmdebstrap, kept as a tarball in a cache folder so that a second run
# downloads nothing.
#
#   debian_root_tarball [PACKAGE...]  prints the path of a cached tarball of a minimal root
#                                     (variant apt) with PACKAGE... installed, making it once
#   debian_root_extract TARBALL DIR   unpacks it into the empty folder DIR
#
# Environment: PEBBLET_TEST_CACHE (default ${XDG_CACHE_HOME:-~/.cache}/pebblet-test),
# PEBBLET_DEBIAN_MIRROR (default: this machine's Debian mirror, else deb.debian.org).

debian_root_cache() {
  echo "${PEBBLET_TEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pebblet-test}"
}

# This machine's Debian mirror, from apt's deb822 or one-line sources.
debian_mirror() {
  local mirror=${PEBBLET_DEBIAN_MIRROR:-}
  if [[ -z "$mirror" ]]; then
    mirror=$(awk '/^URIs:/ && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  fi
  if [[ -z "$mirror" ]]; then
    mirror=$(awk '$1 == "deb" && $2 ~ /debian\/?$/ && $2 !~ /security/ {print $2; exit}' \
      /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true)
  fi
  echo "${mirror:-http://deb.debian.org/debian}"
}

# Whether this process may build and enter a root: root itself (chroot, mounts).
debian_root_possible() {
  [[ $(id -u) -eq 0 ]] && command -v mmdebstrap >/dev/null 2>&1
}

debian_root_tarball() {
  local cache mirror security key tarball
  cache=$(debian_root_cache)
  mirror=$(debian_mirror)
  # The security archive lives beside the main one on deb.debian.org; other mirrors may not
  # carry it, so it is always taken from there.
  security=${PEBBLET_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
  # Same packages, same mirrors: same tarball. Sorted, so that the order given does not matter.
  key=$({
    printf '%s\n' "$mirror" "$security"
    printf '%s\n' "$@" | sort -u
  } | sha256sum | cut -c1-16)
  tarball="$cache/bookworm-$key.tar"
  if [[ ! -s "$tarball" ]]; then
    mkdir -p "$cache"
    echo "debian-root: making a Debian 12 root with ${*:-nothing more} (once; cached as $tarball)" >&2
    local include=()
    (($#)) && include=("--include=$(
      IFS=,
      echo "$*"
    )")
    # Written under another name and moved into place whole: an interrupted run leaves no
    # tarball that looks complete.
    mmdebstrap --quiet --format=tar --variant=apt --components=main,contrib "${include[@]}" bookworm \
      "$tarball.partial" \
      "deb $mirror bookworm main contrib" \
      "deb $mirror bookworm-updates main contrib" \
      "deb $security bookworm-security main contrib" >&2
    mv "$tarball.partial" "$tarball"
  fi
  echo "$tarball"
}

debian_root_extract() {
  tar -xf "$1" -C "$2" --same-owner --numeric-owner
}
