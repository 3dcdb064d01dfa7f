#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer target tests/fuzz/record_fuzzer.cpp together with the
# library's sources and runs it for a minute in a private mount namespace with
# a tmpfs on /tmp, so the log files it writes never reach the real /tmp.
# Exits non-zero when the fuzzer finds a crash or a wrong record.
#
# Environment: TRELVO_FUZZ_SECONDS (default 60) is the run time;
# TRELVO_FUZZ_SRC (default src) is the directory of library sources to build,
# so a deliberately broken copy can show that the target catches the fault.
set -euo pipefail
cd "$(dirname "$0")/../.."

scripts/deps.sh clang libclang-rt-14-dev util-linux mount

seconds=${TRELVO_FUZZ_SECONDS:-60}
src=${TRELVO_FUZZ_SRC:-src}
out=build/fuzz
mkdir -p "$out/corpus"

echo "=== fuzz: build ($src)"
clang++ -std=c++20 -fno-exceptions -fno-rtti -g -O1 -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion -Werror \
    -Iinclude -I"$src" "$src"/*.cpp tests/fuzz/record_fuzzer.cpp \
    -o "$out/record_fuzzer"

echo "=== fuzz: run for ${seconds}s"
rc=0
# The log files are per process and the library never resets, so one
# process runs all inputs; the corpus persists between runs under build/.
tests/lib/private-tmp.sh "$out/record_fuzzer" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$out/" "$out/corpus" >"$out/fuzz.log" 2>&1 || rc=$?

runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/fuzz.log" | tail -n 1)
inputs=$(find "$out/corpus" -type f | wc -l)
if [ "$rc" -ne 0 ]; then
    grep -A2 -e '^record check failed' -e '^==[0-9]*==ERROR' -e '^SUMMARY' -e '^Base64' \
        -e 'Test unit written' "$out/fuzz.log" || tail -n 40 "$out/fuzz.log"
    echo "=== fuzz: FAILED (exit $rc) after ${runs:-?} runs; full log in $out/fuzz.log"
    exit 1
fi
tail -n 6 "$out/fuzz.log"
echo "=== fuzz: passed, ${runs:-?} runs in ${seconds}s, no faults; corpus $inputs inputs"
