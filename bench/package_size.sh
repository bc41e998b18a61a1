#!/usr/bin/env bash
# Prints what installing the Debian package costs on a minimal Debian 12 system: the package's
# own installed size, and the packages and installed size its dependencies add to a minimal root
# (mmdebstrap's "apt" variant), each against that minimal root itself (the anchor); then the
# closure's largest packages.
#
#   bench/package_size.sh [PEBBLET.deb]   (default: the newest build-package/pebblet_*.deb)
#
# Sizes are dpkg's Installed-Size sums (KiB, what apt reports) and the bytes of the root's files.
# Makes and caches the roots as the install test does (tests/package/debian_root.sh; needs root
# and mmdebstrap, and the Debian mirror on first use).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../tests/package/debian_root.sh"

deb=${1:-$(ls -t "$here"/../build-package/pebblet_*.deb 2>/dev/null | head -n1 || true)}
if [[ -z "$deb" || ! -s "$deb" ]]; then
  echo "bench: no package (run \`make package\` or pass the .deb)" >&2
  exit 1
fi
if ! debian_root_possible; then
  echo "bench: making a Debian 12 root needs root and mmdebstrap" >&2
  exit 1
fi

mapfile -t deps < <(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/\|.*//; s/\(.*\)//; s/:any//; s/[[:space:]]//g' | grep .)
minimal=$(debian_root_tarball)
closure=$(debian_root_tarball "${deps[@]}")

work=$(mktemp -d "${TMPDIR:-/tmp}/pebblet-size.XXXXXXXX")
trap 'rm -rf "$work"' EXIT

# "PACKAGES KIB BYTES" of a root tarball: installed packages and their Installed-Size sum from
# its dpkg status, and the bytes of all its files.
measure() {
  local dir
  dir="$work/$(basename "$1")"
  mkdir -p "$dir"
  tar -xf "$1" -C "$dir" ./var/lib/dpkg/status
  dpkg-query --admindir="$dir/var/lib/dpkg" -W -f='${db:Status-Abbrev} ${Installed-Size}\n' |
    awk '$1 == "ii" {n++; k += $2} END {printf "%d %d ", n, k}'
  tar -tvf "$1" | awk '{b += $3} END {printf "%d\n", b}'
}
read -r base_n base_k base_b < <(measure "$minimal")
read -r all_n all_k all_b < <(measure "$closure")
own_k=$(dpkg-deb -f "$deb" Installed-Size)
own_b=$(dpkg-deb -c "$deb" | awk '{b += $3} END {print b}')

row() { # name packages KiB bytes
  awk -v name="$1" -v n="$2" -v k="$3" -v b="$4" -v bk="$base_k" -v bb="$base_b" 'BEGIN {
    printf "%-44s %9d %11.1f %7.2f %11.1f %7.2f\n", name, n, k / 1024, k / bk, b / 1048576, b / bb }'
}
echo "Debian package $(basename "$deb"): installed cost on a minimal Debian 12 root"
printf "%-44s %9s %11s %7s %11s %7s\n" "" packages "dpkg MiB" "x root" "files MiB" "x root"
row "minimal Debian 12 root (anchor)" "$base_n" "$base_k" "$base_b"
row "pebblet package alone" 1 "$own_k" "$own_b"
row "its dependency closure, added to the root" $((all_n - base_n)) $((all_k - base_k)) $((all_b - base_b))
row "root + closure + pebblet" $((all_n + 1)) $((all_k + own_k)) $((all_b + own_b))

# Where the closure's size goes: its largest packages.
installed() {
  dpkg-query --admindir="$work/$(basename "$1")/var/lib/dpkg" -W \
    -f='${db:Status-Abbrev} ${Installed-Size} ${Package}\n' | awk '$1 == "ii" {print $3, $2}' | sort
}
echo
echo "largest packages of the dependency closure (dpkg MiB, share of the closure):"
join -v1 <(installed "$closure") <(installed "$minimal") | sort -k2,2nr | head -n 10 |
  awk -v total=$((all_k - base_k)) '{printf "  %-40s %8.1f %6.1f%%\n", $1, $2 / 1024, 100 * $2 / total}'
