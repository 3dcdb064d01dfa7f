#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages libtrelvo (the library) and libtrelvo-dev (header,
# CMake package, pkg-config file, man page) for amd64 and armel with CPack,
# into build/packages/.  Each architecture has its own build in build/pkg-<arch>.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh cmake g++ g++-arm-linux-gnueabi binutils-arm-linux-gnueabi dpkg-dev gzip

out=build/packages
rm -rf "$out"
mkdir -p "$out"
for arch in amd64 armel; do
    dir=build/pkg-$arch
    toolchain=()
    [ "$arch" = armel ] && toolchain=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/arm-linux-gnueabi.cmake")
    # The multiarch library directory, as Debian's own packages use; GNUInstallDirs
    # picks it natively but not when cross compiling.
    multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
    echo "=== package $arch"
    cmake -S . -B "$dir" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" \
        -DTRELVO_BUILD_TESTS=OFF -DTRELVO_BUILD_EXAMPLES=OFF -DTRELVO_BUILD_BENCH=OFF >/dev/null
    cmake --build "$dir" -j "$(nproc)" >/dev/null
    rm -rf "$dir/cpack"
    cpack --config "$dir/CPackConfig.cmake" -B "$dir/cpack" >/dev/null
    debs=("$dir"/cpack/*.deb)
    cp "${debs[@]}" "$out"/
done

for deb in "$out"/*.deb; do
    echo "--- $deb"
    dpkg-deb --field "$deb" Package Version Architecture Depends Section
    dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print "   ", $6}'
done
