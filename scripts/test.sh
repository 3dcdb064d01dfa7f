#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds every preset and runs all tests: natively,
# for the ARM target under qemu-arm (also the arm-compat build for old glibc),
# and natively under the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh cmake g++ g++-arm-linux-gnueabi qemu-user googletest libgtest-dev clang \
    libclang-rt-14-dev binutils-arm-linux-gnueabi pkg-config dpkg-dev file lintian abigail-tools mandoc python3

for preset in native arm arm-compat asan tsan; do
    echo "=== $preset: build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)"
    echo "=== $preset: test"
    ctest --preset "$preset"
done

# trelvo-cat --forward against a real collector (rsyslogd on 127.0.0.1).
scripts/collector-test.sh build/native build/arm

# The library as applications get it (installed, packaged), the packages as
# Debian's tools judge them and on a device, then the fuzzer.
scripts/consumer-test.sh
scripts/package-test.sh
# The armel packages installed on a Debian armel root, forwarding from there.
scripts/device-test.sh build/packages
scripts/fuzz.sh
echo "=== all tests passed"
