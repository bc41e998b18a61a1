#!/usr/bin/env bash
# Builds the Debian package pebblet_<version>_amd64.deb.
#
#   packaging/build-deb.sh ROOT
#
# ROOT/bin is a build folder of its own, configured for the installed layout: the program in
# bin/ and its window module in lib/pebblet/ (so the build folder's own ../lib/pebblet is
# ROOT/lib/pebblet), compiled with Debian's hardening flags. Only what the package holds is
# built, then CPack writes the .deb into ROOT and its path is printed on the last line.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
root=${1:?usage: packaging/build-deb.sh ROOT}
mkdir -p "$root/bin"
root=$(cd "$root" && pwd)
build="$root/bin"

# Debian's flags for a package: fortified sources, stack protector, full RELRO with immediate
# binding. CMake reads no CPPFLAGS, so the preprocessor flags join the compiler's.
eval "$(cd "$src" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX=/usr -DPEBBLET_WINDOW_MODULE_DIR=../lib/pebblet \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  "-DCMAKE_C_FLAGS=$CPPFLAGS $CFLAGS" "-DCMAKE_CXX_FLAGS=$CPPFLAGS $CXXFLAGS" \
  "-DCMAKE_EXE_LINKER_FLAGS=$LDFLAGS" "-DCMAKE_MODULE_LINKER_FLAGS=$LDFLAGS" \
  "-DCMAKE_SHARED_LINKER_FLAGS=$LDFLAGS" >/dev/null
cmake --build "$build" --target pebblet pebblet_window pebblet-voice pebblet-proxy pebblet_package_data \
  -- -j"${PEBBLET_PACKAGE_JOBS:-2}"
rm -f "$root"/pebblet_*.deb
(cd "$build" && cpack -G DEB -B "$root" >/dev/null)
deb="pebblet_$("$build/pebblet" --version | cut -d" " -f2)_$(dpkg --print-architecture).deb"
rm -rf "$root/_CPack_Packages"
# CPack (3.25) adds postinst and postrm scripts calling ldconfig for any shared object under
# /usr/lib/*, the private window module included, and has no switch for it. ldconfig has nothing
# to do for /usr/lib/pebblet (libc's trigger runs it anyway), so the package is rebuilt without
# them: it has no maintainer scripts at all. Drop this once CPack can be told not to.
unpacked="$root/unpacked"
rm -rf "$unpacked"
dpkg-deb -R "$root/$deb" "$unpacked"
rm -f "$unpacked/DEBIAN/postinst" "$unpacked/DEBIAN/postrm"
dpkg-deb --root-owner-group -Zxz -b "$unpacked" "$root/$deb" >/dev/null
rm -rf "$unpacked"
ls "$root/$deb" >/dev/null
echo "$root/$deb"
