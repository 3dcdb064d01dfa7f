#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Unpacks Debian's OpenSSL for armel (libssl3, libssl-dev) into a directory
# of its own, the root that cmake/arm-linux-gnueabi.cmake adds to its search
# path, so that the ARM trelvo-cat is built with TLS and runs under qemu-arm.
# The packages are fetched with an apt state of their own (lists and cache
# under the directory), as scripts/musl-armel.sh does: the machine's apt and
# dpkg are left as they were.  The control files go to DEBIAN/, where
# dpkg-shlibdeps -S finds libssl3's symbols.  Done once; later runs find the root.
# usage: openssl-armel.sh [DIR]   (default build/openssl-armel; prints the root)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(realpath -m "${1:-build/openssl-armel}")
root=$dir/root
if [ -f "$root/.unpacked" ]; then
    echo "$root"
    exit 0
fi
scripts/armel-unpack.sh "$dir" libssl3 libssl-dev
dpkg-deb -e "$dir"/debs/libssl3_*.deb "$root.new/DEBIAN"
[ -f "$root.new/usr/include/openssl/ssl.h" ] && [ -e "$root.new/usr/lib/arm-linux-gnueabi/libssl.so" ] ||
    { echo "openssl-armel.sh: libssl-dev:armel has no openssl/ssl.h or libssl.so" >&2; exit 1; }
touch "$root.new/.unpacked"
mv "$root.new" "$root"
echo "$root"
