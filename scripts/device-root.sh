#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A device's root file system: Debian 12 for armel made with mmdebstrap
# (essential packages and apt, plus the C library's development files as a
# cross sysroot, librelp0, rsyslog with its RELP modules and man-db), kept
# in a cache outside the clone and reused while its package list is the
# same.  Its programs run on
# this machine through qemu-user-static and binfmt_misc; run them with
# QEMU_CPU=arm1176 in the environment to emulate the device's CPU.
#
# Prints the root's path on standard output, everything else on standard
# error.  The cached root is never changed by its users: they work on a
# copy (tests/device/test.sh mounts an overlay on it).  Needs root.
# usage: scripts/device-root.sh
#   TRELVO_DEVICE_CACHE  where the roots are kept (default /var/cache/trelvo)
set -euo pipefail
cd "$(dirname "$0")/.."

die() {
    echo "device-root.sh: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || die "needs root (mmdebstrap in root mode, chroot, binfmt_misc)"

scripts/deps.sh mmdebstrap arch-test qemu-user-static binfmt-support >&2 ||
    die "cannot install mmdebstrap, arch-test, qemu-user-static and binfmt-support with apt-get"

# --- ARM programs through qemu: binfmt_misc mounted, qemu-arm registered
# with the F flag (the interpreter is opened now, so it works in a chroot).
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/status" ]; then
    mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null ||
        die "binfmt_misc is not mounted at $binfmt and cannot be (a container without it?)"
fi
[ "$(cat "$binfmt/status")" = enabled ] || echo 1 >"$binfmt/status" ||
    die "binfmt_misc is disabled and cannot be enabled"
if ! grep -qx enabled "$binfmt/qemu-arm" 2>/dev/null; then
    update-binfmts --enable qemu-arm >&2 || die "update-binfmts --enable qemu-arm failed"
fi
grep -qx enabled "$binfmt/qemu-arm" 2>/dev/null || die "qemu-arm is not registered in $binfmt"
grep -q '^flags:.*F' "$binfmt/qemu-arm" ||
    die "qemu-arm is registered without the F flag: ARM programs would not run in a chroot"
interpreter=$(sed -n 's/^interpreter //p' "$binfmt/qemu-arm")
[ -x "$interpreter" ] || die "qemu-arm's interpreter $interpreter is missing"

# --- The root.  Its name is a hash of everything it is made from.
suite=bookworm arch=armel variant=apt
packages=(libc6-dev librelp0 rsyslog rsyslog-relp man-db)
# The mirror apt uses on this machine (the only one that may be reachable).
mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 2>/dev/null |
    awk -v s="$suite" '$2 == s && !found {print $1; found = 1}')
[ -n "$mirror" ] || die "apt knows no mirror of Debian $suite (apt-get indextargets): add one to its sources"
key=$(printf '%s\n' "$suite" "$arch" "$variant" "$mirror" "${packages[@]}" | sha256sum | cut -c1-16)
cache=${TRELVO_DEVICE_CACHE:-/var/cache/trelvo}
dir=$cache/device-root-$key
mkdir -p "$cache" || die "cannot create $cache"

# One build at a time; a second caller waits and then finds it made.
exec 8>"$cache/.lock"
flock 8
if [ ! -e "$dir/.trelvo-device-root" ]; then
    echo "=== device root: mmdebstrap $suite $arch ($variant + ${packages[*]}) from $mirror" >&2
    tmp=$dir.partial
    rm -rf "$tmp"
    start=$SECONDS
    include=$(
        IFS=,
        echo "${packages[*]}"
    )
    # No recommends: a device installs what it asks for.  The apt lists are
    # kept, so that apt inside the root resolves dependencies offline.
    if ! mmdebstrap --quiet --variant="$variant" --architectures="$arch" --include="$include" \
        --aptopt='APT::Install-Recommends "false"' --skip=cleanup/apt/lists \
        "$suite" "$tmp" "deb $mirror $suite main" >&2; then
        rm -rf "$tmp"
        die "mmdebstrap failed (is $mirror reachable?)"
    fi
    printf '%s\n' "suite $suite" "arch $arch" "variant $variant" "mirror $mirror" \
        "packages ${packages[*]}" >"$tmp/.trelvo-device-root"
    mv "$tmp" "$dir"
    echo "=== device root made in $((SECONDS - start)) s: $dir ($(du -sh "$dir" | cut -f1))" >&2
fi
exec 8>&-

# A program of the root runs (through binfmt_misc and qemu) as an ARM1176.
out=$(QEMU_CPU=arm1176 chroot "$dir" /bin/uname -m 2>&1) ||
    die "an ARM program of the root does not run: $out"
[ "$out" = armv6l ] || die "the root's uname -m says '$out', not armv6l"
echo "$dir"
