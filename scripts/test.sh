#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds every preset and runs all tests: natively,
# for the ARM target under qemu-arm (also the arm-compat build for old glibc),
# natively under the sanitizers, and against musl natively and for ARM.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh cmake g++ g++-arm-linux-gnueabi qemu-user googletest libgtest-dev clang \
    libclang-rt-14-dev binutils-arm-linux-gnueabi pkg-config dpkg-dev file lintian abigail-tools mandoc python3 musl-tools musl-dev
# musl for armel, unpacked into build/musl-armel once (the arm-musl preset's root).
scripts/musl-armel.sh >/dev/null

for preset in native arm arm-compat asan tsan musl arm-musl; do
    echo "=== $preset: build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)"
    echo "=== $preset: test"
    ctest --preset "$preset"
done

# trelvo-cat --forward against a real collector (rsyslogd on 127.0.0.1).
scripts/collector-test.sh build/native build/arm

# The library as applications get it (installed, packaged), the packages as
# Debian's tools judge them, then the fuzzer.
scripts/consumer-test.sh
scripts/package-test.sh
scripts/fuzz.sh
echo "=== all tests passed"
