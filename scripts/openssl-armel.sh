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
rm -rf "$dir/apt" "$dir/debs" "$root.new"
mkdir -p "$dir/apt/lists/partial" "$dir/apt/cache/archives/partial" "$dir/debs" "$root.new"
apt_opts=(-qq -o "Dir::State::Lists=$dir/apt/lists" -o "Dir::Cache=$dir/apt/cache"
    -o Dir::State::status=/dev/null -o APT::Architecture=armel -o APT::Architectures::=armel
    -o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" update >&2
(cd "$dir/debs" && apt-get "${apt_opts[@]}" download libssl3 libssl-dev >&2)
for deb in "$dir"/debs/*.deb; do
    dpkg -x "$deb" "$root.new"
    case $(basename "$deb") in libssl3_*) dpkg-deb -e "$deb" "$root.new/DEBIAN" ;; esac
done
rm -rf "$dir/apt"
[ -f "$root.new/usr/include/openssl/ssl.h" ] && [ -e "$root.new/usr/lib/arm-linux-gnueabi/libssl.so" ] ||
    { echo "openssl-armel.sh: libssl-dev:armel has no openssl/ssl.h or libssl.so" >&2; exit 1; }
touch "$root.new/.unpacked"
mv "$root.new" "$root"
echo "$root"
