#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The armel packages on an armel system, as a device gets them: in the device
# root of scripts/device-root.sh (Debian 12 armel, its programs run by
# qemu-user-static as an ARM1176), libtrelvo, libtrelvo-dev, trelvo-tools and trelvo-collector
# install with dpkg -i and their dependencies are met; consumers
# cross-compiled against the installed -dev (the root as sysroot, through
# pkg-config and the CMake package) run there and write their records; man
# finds the pages; the root's trelvo-cat forwards over relp://, tcp:// and relps://
# to a collector rsyslogd on this machine, every
# record once, nothing lost when the collector is killed mid-way; dpkg -r
# removes it all but the settings and the forwarder's state, dpkg --purge
# those too.  The cached root is never changed: the test runs on an
# overlay of it in a mount namespace of its own, with a private /tmp.
# usage: tests/device/test.sh [PACKAGE_DIR]
#   PACKAGE_DIR  where the .deb files are (default: build them with package.sh)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

if [ -z "${TRELVO_DEVICE_TEST_INSIDE:-}" ]; then
    scripts/deps-no-start.sh cmake g++ g++-arm-linux-gnueabi binutils-arm-linux-gnueabi pkg-config \
        dpkg-dev rsyslog rsyslog-relp rsyslog-openssl librelp0 openssl iproute2 util-linux mount
    device_root=$(scripts/device-root.sh)
    packages=${1:-}
    if [ -z "$packages" ]; then
        scripts/package.sh >/dev/null
        packages=build/packages
    fi
    cmake -S . -B build/device-load -DCMAKE_BUILD_TYPE=Release -DTRELVO_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build build/device-load -j4 --target trelvo_forward_load >/dev/null
    TRELVO_DEVICE_TEST_INSIDE=1 TRELVO_DEVICE_ROOT=$device_root TRELVO_DEVICE_PACKAGES=$root/$packages \
        exec tests/lib/private-tmp.sh "$0"
fi

checks=device-test
# shellcheck source=tests/lib/checks.sh
. tests/lib/checks.sh

# --- The device: an overlay on the cached root, with /proc and /dev.
work=/tmp/device
dev=$work/root
mkdir -p "$work/upper" "$work/overlay-work" "$dev"
mount -t overlay overlay -o "lowerdir=$TRELVO_DEVICE_ROOT,upperdir=$work/upper,workdir=$work/overlay-work" "$dev"
mount -t proc proc "$dev/proc"
mount --rbind /dev "$dev/dev"
mount -t tmpfs -o mode=1777 tmpfs "$dev/tmp"
on_device() { QEMU_CPU=arm1176 chroot "$dev" "$@"; }
[ "$(on_device /bin/uname -m)" = armv6l ] || fail "the device root does not run as armv6l"

# --- Installed with dpkg -i (which configures a package only when its
# dependencies are met); apt agrees.
packages=(libtrelvo libtrelvo-dev trelvo-tools trelvo-collector)
debs=()
for pkg in "${packages[@]}"; do
    arch=armel
    [ "$pkg" != trelvo-collector ] || arch=all
    deb=("$TRELVO_DEVICE_PACKAGES/${pkg}"_*_$arch.deb)
    if [ ${#deb[@]} -ne 1 ] || [ ! -f "${deb[0]}" ]; then
        fail "no single ${pkg}_*_$arch.deb in $TRELVO_DEVICE_PACKAGES"
    fi
    cp "${deb[0]}" "$dev/root/"
    debs+=("/root/$(basename "${deb[0]}")")
done
echo "=== dpkg -i ${debs[*]##*/}"
on_device dpkg -i "${debs[@]}" >"$work/dpkg-i.out" 2>&1 || { cat "$work/dpkg-i.out"; fail "dpkg -i failed"; }
for pkg in "${packages[@]}"; do
    status=$(on_device dpkg-query -W -f='${Status} ${Architecture}' "$pkg")
    arch=armel
    [ "$pkg" != trelvo-collector ] || arch=all
    [ "$status" = "install ok installed $arch" ] || fail "$pkg: $status"
done
on_device apt-get check -q >"$work/apt-check.out" 2>&1 || { cat "$work/apt-check.out"; fail "apt-get check"; }
ok "dpkg -i of libtrelvo, libtrelvo-dev, trelvo-tools (armel) and trelvo-collector (all, with the root's rsyslog) in the device root; apt-get check finds every dependency met"

# --- Consumers cross-compiled with the root as sysroot, run on the device.
# PROGRAM (a path inside the root) TAG MESSAGE: its one record is in its file.
run_on_device() {
    local program=$1 tag=$2 message=$3 path
    path=$(on_device "$program") || fail "$program exited $?"
    [[ $path =~ ^/tmp/trelvo_pid([0-9]+)_tid([0-9]+)\.2\.txt$ ]] || fail "$program printed '$path'"
    local record="^[0-9]{10}\\.[0-9]{6} pid:${BASH_REMATCH[1]} tid:${BASH_REMATCH[2]} $tag: $message\$"
    if [ "$(wc -l <"$dev$path")" -ne 1 ] || ! grep -Eq "$record" "$dev$path"; then
        fail "$program: $path holds '$(cat "$dev$path")', not one record matching $record"
    fi
    rm -f "$dev$path"
}
arm_flags=(-march=armv6 -marm -mfloat-abi=soft)
multiarch=arm-linux-gnueabi
pc=$(PKG_CONFIG_SYSROOT_DIR=$dev PKG_CONFIG_LIBDIR=$dev/usr/lib/$multiarch/pkgconfig:$dev/usr/share/pkgconfig \
    pkg-config --cflags --libs trelvo)
# Every path it names is in the root, none on this machine.
[[ $pc == *-ltrelvo* && " $pc" != *" -I/usr"* && " $pc" != *" -L/usr"* ]] ||
    fail "pkg-config in the root gives '$pc'"
# shellcheck disable=SC2086  # the flags are words
arm-linux-gnueabi-gcc --sysroot="$dev" "${arm_flags[@]}" -Wall -Wextra -Werror \
    tests/consumer/consumer.c $pc -o "$dev/root/consumer_pc"
run_on_device /root/consumer_pc consumer-c "hello from C 42"
ok "consumer built with --sysroot=<device root> and the root's pkg-config file writes its record on the device"

build=$work/consumer-cmake
cmake -S tests/consumer -B "$build" --toolchain "$root/cmake/arm-linux-gnueabi.cmake" \
    -DCMAKE_SYSROOT="$dev" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "the CMake consumer does not configure"; }
grep -q "trelvo 1\\.[0-9.]* from $dev/usr/lib/$multiarch/cmake/trelvo" "$work/cmake.log" ||
    fail "find_package found another trelvo: $(grep trelvo "$work/cmake.log")"
cmake --build "$build" --target consumer_c >"$work/cmake-build.log" 2>&1 ||
    { cat "$work/cmake-build.log"; fail "the CMake consumer does not build"; }
cp "$build/consumer_c" "$dev/root/consumer_cmake"
run_on_device /root/consumer_cmake consumer-c "hello from C 42"
ok "consumer built with -DCMAKE_SYSROOT=<device root> and find_package(trelvo) writes its record on the device"

# --- The manual pages, where the root has man-db.
if [ -x "$dev/usr/bin/man" ]; then
    for page in trelvo:/usr/share/man/man3/trelvo.3.gz trelvo_call:/usr/share/man/man3/trelvo.3.gz \
        trelvo-cat:/usr/share/man/man1/trelvo-cat.1.gz; do
        where=$(on_device man -w "${page%%:*}" 2>&1) || true
        [ "$where" = "${page#*:}" ] || fail "man -w ${page%%:*} on the device: $where"
    done
    text=$(MANWIDTH=80 on_device man trelvo-cat 2>/dev/null) || fail "man trelvo-cat on the device"
    grep -q -- '--forward' <<<"$text" || fail "man trelvo-cat on the device shows no --forward"
    ok "man finds trelvo(3), trelvo_call(3) and trelvo-cat(1) on the device"
fi

# --- Forwarding from the device to a collector on this machine.
# trelvo-cat of the package runs on the device; its state lives there too.
# The load is written by this machine's build of the load generator into the
# device's /tmp.
cat_bin=$work/device-trelvo-cat
printf '#!/bin/sh\nQEMU_CPU=arm1176 exec chroot %s /usr/bin/trelvo-cat "$@"\n' "$dev" >"$cat_bin"
chmod +x "$cat_bin"
load() {  # PROCESSES THREADS RATE SECONDS LIMIT
    unshare -m sh -c 'mount --bind "$1" /tmp && shift && exec "$@"' sh "$dev/tmp" \
        "$root/build/device-load/tests/trelvo_forward_load" "$@"
}
work=$work/collector
coll_pid="" fwd_pid=""
checks_passed=$passed  # result counts scenarios in passed and failed
passed=0 failed=0
# shellcheck source=tests/lib/collector.sh
. tests/lib/collector.sh
device_fresh() {
    fresh
    rm -f "$dev"/tmp/trelvo_pid* "$dev/var/tmp/forward-state"
}
trap stop_all EXIT

echo "=== forwarding from the device (rsyslogd $(rsyslogd -v | awk 'NR==1 {print $2}'))"
for scheme in relp tcp; do
    # Steady: 4 processes x 4 threads, rotating at 4 KiB.
    device_fresh
    port=$relp_port
    [ "$scheme" = tcp ] && port=$tcp_port
    st=0
    start_forwarder "$scheme://127.0.0.1:$port" --state /var/tmp/forward-state
    written=$(load 4 4 8000 3 4096)
    wait_for "$written" 60
    { stop_forwarder && check 4 4 $((written / 16)) 0; } || st=$?
    result "device $scheme: 4 processes x 4 threads, 8,000 records/s, rotating at 4 KiB: every record once" $st

    # The collector killed for 2 s mid-way and started again: over RELP
    # nothing lost (what was in flight may come twice); over TCP, which has
    # no answers, what the collector's kernel had not acknowledged is sent
    # again (it may come twice), and what it had taken but rsyslogd not yet
    # read is lost: within what may be in flight, 2,048 records, either way.
    device_fresh
    port=$relp_port
    [ "$scheme" = tcp ] && port=$tcp_port
    st=0
    start_forwarder "$scheme://127.0.0.1:$port" --state /var/tmp/forward-state
    load 4 4 8000 5 4096 >"$work/written" &
    load_pid=$!
    sleep 2
    stop_collector KILL
    sleep 2
    start_collector
    wait "$load_pid"
    written=$(cat "$work/written")
    # Over TCP, what was lost never comes: do not wait long for it.
    wait_for "$written" "$([ "$scheme" = relp ] && echo 60 || echo 8)" unique
    if [ "$scheme" = relp ]; then
        { stop_forwarder && check 4 4 $((written / 16)) 256; } || st=$?
        result "device relp: collector killed for 2 s mid-way: nothing lost" $st
    else
        { stop_forwarder && check 4 4 $((written / 16)) 2048 2048; } || st=$?
        result "device tcp: collector killed for 2 s mid-way: only what was in flight lost or sent twice" $st
    fi
done

# Over TLS: relps:// from the device (the root's libssl3) to a collector of
# contrib/rsyslog/collector-tls.conf; the device's certificate and key in
# its /etc/trelvo (mode 0700, the key 0600), as docs/shipping.md sets it up.
# shellcheck source=tests/lib/tls.sh
. tests/lib/tls.sh
pki=$dev/etc/trelvo
mkdir -m 0700 -p "$pki"
make_fleet "$pki"
fresh_tls
rm -f "$dev"/tmp/trelvo_pid* "$dev/var/tmp/forward-state"
st=0
start_forwarder "relps://127.0.0.1:$relp_port" --state /var/tmp/forward-state \
    --cacert /etc/trelvo/ca.pem --cert /etc/trelvo/device.pem --key /etc/trelvo/device.key
# Rotating at 64 KiB: the quick rotations are the relp:// scenarios'; here
# the emulated device's TLS is the slow part, and it is given the time.
written=$(load 4 4 4000 3 65536)
wait_for "$written" 120
{ stop_forwarder && check 4 4 $((written / 16)) 0 && ! grep -q . "$work/forwarder.err"; } || st=$?
[ "$st" -eq 0 ] || sed 's/^/    /' "$work/forwarder.err" | head -5
result "device relps: to imrelp tls=\"on\" (openssl), 4 processes x 4 threads, 4,000 records/s: every record once" $st
stop_all
trap - EXIT
scenarios=$passed passed=$checks_passed
[ "$failed" -eq 0 ] || fail "$failed forwarding scenarios failed"
ok "forwarding from the device: $scenarios scenarios passed"

# --- The forwarder's state, written by the installed init script where the
# service keeps it: dpkg -r keeps it, dpkg --purge removes it.
printf '%s\n' "TRELVO_COLLECTOR=tcp://127.0.0.1:9" >"$dev/root/forward.default"
printf '%s\n' "1797959621.208483 pid:42 tid:42 svc: record" >"$dev/tmp/trelvo_pid42_tid42.2.txt"
QEMU_CPU=arm1176 chroot "$dev" env TRELVO_FORWARD_DEFAULTS=/root/forward.default \
    /usr/share/trelvo/init/trelvo-forward >"$work/forward.out" 2>&1 &
forwarder=$!
for _ in $(seq 200); do
    [ -s "$dev/var/lib/trelvo/forward.state" ] && break
    sleep 0.05
done
kill -TERM "$forwarder"
wait "$forwarder" || true
rm -f "$dev/tmp/trelvo_pid42_tid42.2.txt"
[ -s "$dev/var/lib/trelvo/forward.state" ] || fail "the init script wrote no state on the device: $(cat "$work/forward.out")"

# --- Removed with dpkg -r: none of their files is left but the conffiles
# and the state, which go with dpkg --purge.
files=() conffiles=()
for pkg in "${packages[@]}"; do
    while read -r f; do
        [ -n "$f" ] && conffiles+=("$f")
    done < <(on_device dpkg-query -W -f='${Conffiles}\n' "$pkg" | awk '{print $1}')
    while read -r f; do
        [ -d "$dev$f" ] || files+=("$f")
    done < <(on_device dpkg-query -L "$pkg")
done
is_conffile() { printf '%s\n' "${conffiles[@]}" | grep -qxF -- "$1"; }
for how in -r --purge; do
    on_device dpkg "$how" trelvo-collector trelvo-tools libtrelvo-dev libtrelvo >"$work/../dpkg$how.out" 2>&1 ||
        { cat "$work/../dpkg$how.out"; fail "dpkg $how failed"; }
    if [ "$how" = -r ]; then
        [ -s "$dev/var/lib/trelvo/forward.state" ] || fail "dpkg -r removed the forwarder's state"
    else
        [ ! -e "$dev/var/lib/trelvo" ] || fail "dpkg --purge left $(find "$dev/var/lib/trelvo")"
    fi
    for pkg in "${packages[@]}"; do
        status=$(on_device dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
        [[ $status != *"ok installed"* ]] || fail "$pkg is still installed after dpkg $how: $status"
    done
    for f in "${files[@]}"; do
        if [ "$how" = -r ] && is_conffile "$f"; then continue; fi
        if [ -e "$dev$f" ] || [ -L "$dev$f" ]; then fail "dpkg $how left $f"; fi
    done
done
on_device apt-get check -q >/dev/null 2>&1 || fail "apt-get check after dpkg -r"
ok "dpkg -r removes the four packages and all ${#files[@]} of their files but ${#conffiles[@]} conffiles and the forwarder's state; dpkg --purge those"
checks_done
