#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Unpacks Debian's musl for armel (musl, musl-dev) into a directory of its
# own, the root that cmake/arm-linux-musleabi.cmake builds against and
# qemu-arm runs from, with Debian's compiler wrapper for it (musl-dev's
# usr/bin/arm-linux-musleabi-gcc) pointed into that root.  The
# packages are fetched with an apt state of their own (lists and cache under
# the directory), so the machine's apt and dpkg are left as they were: no
# foreign architecture is configured.  Done once; later runs find the root.
# usage: musl-armel.sh [DIR]   (default build/musl-armel; prints the root)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(realpath -m "${1:-build/musl-armel}")
root=$dir/root
if [ -f "$root/.unpacked" ]; then
    echo "$root"
    exit 0
fi
scripts/armel-unpack.sh "$dir" musl musl-dev
# What musl-dev's postinst does on a device, relative to the root.
ln -s ../../../lib/arm-linux-musleabi/libc.so "$root.new/usr/lib/arm-linux-musleabi/libc.so"
# The wrapper and the file of GCC settings it names (musl's headers, start
# files and libc) point under /usr; here they are under the root.  The
# program interpreter stays /lib/ld-musl-arm.so.1, the device's.
wrapper=$root.new/usr/bin/arm-linux-musleabi-gcc
settings=$(sed -n 's|.*"\(/usr/[^"]*\)"$|\1|p' "$wrapper")
[ -f "$root.new$settings" ] || { echo "musl-armel.sh: $wrapper names no file of the root" >&2; exit 1; }
sed -i "s|/usr/|$root/usr/|g" "$wrapper" "$root.new$settings"
touch "$root.new/.unpacked"
mv "$root.new" "$root"
echo "$root"
