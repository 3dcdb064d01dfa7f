#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds every preset and runs all tests: natively,
# for the ARM target under qemu-arm (also the arm-compat build for old glibc),
# natively under the sanitizers, and against musl natively and for ARM.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
# Runs one suite and says how long it took (tests/README.md quotes them).
suite() {
    local start=$SECONDS
    "$@"
    echo "--- $1: $((SECONDS - start)) s"
}

scripts/deps.sh cmake g++ g++-arm-linux-gnueabi qemu-user googletest libgtest-dev clang \
    libclang-rt-14-dev binutils-arm-linux-gnueabi pkg-config dpkg-dev file lintian abigail-tools mandoc python3 \
    lnav systemd musl-tools musl-dev libssl-dev openssl
# musl for armel, unpacked into build/musl-armel once (the arm-musl preset's root).
scripts/musl-armel.sh >/dev/null
# OpenSSL for armel, unpacked into build/openssl-armel once (the ARM trelvo-cat's TLS).
scripts/openssl-armel.sh >/dev/null

for preset in native arm arm-compat asan tsan musl arm-musl; do
    echo "=== $preset: build"
    cmake --preset "$preset" >/dev/null
    # The presets build with warnings as errors (a plain configure does not:
    # tests/consumer/test.sh).
    grep -q -- '-Werror' "build/$preset/CMakeFiles/trelvo.dir/flags.make" || {
        echo "test.sh: the $preset preset builds without -Werror" >&2
        exit 1
    }
    start=$SECONDS
    cmake --build --preset "$preset" -j "$(nproc)" 2>&1 | tee "build/$preset-build.log"
    echo "--- $preset build: $((SECONDS - start)) s"
    # GCC's notes on ARM that C++ parameter passing changed in GCC 7.1 are
    # switched off (-Wno-psabi): none may come back.
    if grep -q 'parameter passing for argument of type' "build/$preset-build.log"; then
        echo "test.sh: the $preset build shows GCC's -Wpsabi notes" >&2
        exit 1
    fi
    echo "=== $preset: test"
    start=$SECONDS
    ctest --preset "$preset"
    echo "--- $preset tests: $((SECONDS - start)) s"
done

# trelvo-cat without TLS (-DTRELVO_TLS=OFF, for a device without OpenSSL):
# it builds, needs no libssl, and refuses relps:// in plain words.
echo "=== no-tls: build"
cmake -S . -B build/no-tls -DCMAKE_BUILD_TYPE=Release -DTRELVO_WERROR=ON -DTRELVO_TLS=OFF \
    -DTRELVO_BUILD_TESTS=OFF -DTRELVO_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build/no-tls -j "$(nproc)" --target trelvo-cat >/dev/null
! readelf -d build/no-tls/tools/trelvo-cat | grep -q 'NEEDED.*lib\(ssl\|crypto\)' || {
    echo "test.sh: trelvo-cat built without TLS needs OpenSSL" >&2
    exit 1
}
st=0
msg=$(build/no-tls/tools/trelvo-cat -f --forward relps://127.0.0.1:2515 2>&1) || st=$?
[ "$st" -eq 2 ] && grep -q 'built without TLS' <<<"$msg" || {
    echo "test.sh: trelvo-cat without TLS took relps:// ($st): $msg" >&2
    exit 1
}

# trelvo-cat --forward against a real collector (rsyslogd on 127.0.0.1).
suite tests/collector/test.sh build/native build/arm
# The same over TLS (relps://, tls://), against rsyslogd and impostors.
suite tests/tls/test.sh build/native build/arm
# Two collectors in a network namespace, the one in use cut off by nftables.
suite tests/failover/test.sh build/native
# contrib/rsyslog/collector.conf and collector-tls.conf as drop-ins: nothing global, line feeds.
suite tests/conf/test.sh build/native
# A fleet of 30 devices against a tier of 3 collectors, one killed and one
# stopped for a while.
suite tests/fleet/test.sh build/native
# The forwarder under runit or BusyBox init (contrib/init/trelvo-forward).
suite tests/service/test.sh build/native
# contrib/lnav/trelvo.json with Debian's lnav.
suite tests/lnav/test.sh build/native

# The library as applications get it (installed, packaged), the packages as
# Debian's tools judge them and on a device, then the fuzzer.
suite tests/consumer/test.sh
suite tests/package/test.sh
# docs/shipping.md's command blocks, pasted, with those packages.
suite tests/shipping/test.sh build/packages
# The armel packages installed on a Debian armel root, forwarding from there.
suite tests/device/test.sh build/packages
suite tests/fuzz/test.sh
echo "=== all tests passed in $((SECONDS - started)) s"
