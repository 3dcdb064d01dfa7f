#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the benchmarks and prints one table: wall time per record of
# each case, the ratios of the targets, system calls per record (strace),
# instructions per record against spdlog (callgrind), heap use (memcheck) and
# the .text size of the ARM library, with PASS or FAIL for each target.
#
# Everything runs in a private mount namespace with a tmpfs on /tmp, so the
# files the benchmarks write vanish with it.  Needs root (unshare, mount).
# Exit status: 0 when every check holds, 1 when one does not, 2 on an error.
# BENCH_REPETITIONS (default 5) sets the repetitions of each benchmark case.
set -euo pipefail
trap 'exit 2' ERR
cd "$(dirname "$0")/.."
root=$(pwd)
build=build/bench
build_arm=build/bench-arm

if [ "${1:-}" != --measure ]; then
    scripts/deps.sh cmake g++ libbenchmark-dev libspdlog-dev valgrind strace jq util-linux mount \
        g++-arm-linux-gnueabi binutils-arm-linux-gnueabi
    echo "=== building $build and $build_arm" >&2
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTRELVO_BUILD_BENCH=ON \
        -DTRELVO_BUILD_TESTS=OFF -DTRELVO_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$build" -j "$(nproc)" >/dev/null
    # The arm preset's library, built apart so as not to touch build/arm.
    cmake -S . -B "$build_arm" --toolchain cmake/arm-linux-gnueabi.cmake \
        -DCMAKE_BUILD_TYPE=Release -DTRELVO_BUILD_TESTS=OFF -DTRELVO_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$build_arm" --target trelvo -j "$(nproc)" >/dev/null
    TRELVO_TMPFS_OPTIONS=size=2g exec scripts/private-tmp.sh "$root/scripts/bench.sh" --measure
fi

bin=$root/$build/bench
out=/tmp/bench  # on the private tmpfs
mkdir -p "$out"
cd "$out"

echo "=== Google Benchmark" >&2
"$bin/trelvo_bench" --benchmark_repetitions="${BENCH_REPETITIONS:-5}" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_out="$out/bench.json" --benchmark_out_format=json >"$out/bench.txt" 2>&1
# median FIELD RUN_NAME: the field of a case's median over the repetitions
median() {
    jq -r --arg f "$1" --arg r "$2" \
        '.benchmarks[] | select(.run_name == $r and .aggregate_name == "median") | .[$f]' \
        "$out/bench.json"
}
ns() { printf '%.0f' "$(median real_time "$1")"; }

echo "=== strace" >&2
# calls SYSCALL_REGEX FILE: calls of the matching system calls in an strace -c table
calls() {
    awk -v re="^($1)\$" '$NF ~ re && $NF != "total" && $4 ~ /^[0-9]+$/ { n += $4 } END { print n + 0 }' "$2"
}
steady=2000000000  # no rotation within the run: the steady state
strace -f -c -o "$out/strace0" "$bin/trelvo_driver" 0 $steady
strace -f -c -o "$out/strace1" "$bin/trelvo_driver" 10000 $steady
strace -f -c -o "$out/strace8_0" "$bin/trelvo_driver" 0 $steady 8
strace -f -c -o "$out/strace8_1" "$bin/trelvo_driver" 80000 $steady 8
per_record() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { printf "%.2f", (b - a) / n }'; }
stat_re='fstat|fstat64|newfstatat|fstatat64|statx'
sc_fstat=$(per_record "$(calls "$stat_re" strace0)" "$(calls "$stat_re" strace1)" 10000)
sc_write=$(per_record "$(calls write strace0)" "$(calls write strace1)" 10000)
sc_total=$(per_record "$(calls '[a-z0-9_]+' strace0)" "$(calls '[a-z0-9_]+' strace1)" 10000)
sc_futex8=$(per_record "$(calls futex strace8_0)" "$(calls futex strace8_1)" 80000)

echo "=== callgrind" >&2
instructions() {
    valgrind --tool=callgrind --callgrind-out-file="$out/cg.out" "$@" >/dev/null 2>&1
    awk '/^totals:/ { print $2 }' "$out/cg.out"
}
ir_t1=$(instructions "$bin/trelvo_driver" 10000)
ir_t2=$(instructions "$bin/trelvo_driver" 20000)
ir_s1=$(instructions "$bin/spdlog_driver" 10000)
ir_s2=$(instructions "$bin/spdlog_driver" 20000)
ir_trelvo=$(((ir_t2 - ir_t1) / 10000))
ir_spdlog=$(((ir_s2 - ir_s1) / 10000))

echo "=== memcheck" >&2
heap() {
    valgrind "$bin/trelvo_driver" "$1" 2>&1 >/dev/null |
        sed -n 's/.*total heap usage: \(.*\) allocated.*/\1/p'
}
heap0=$(heap 0)
heap100=$(heap 100)
heap10000=$(heap 10000)

text=$(arm-linux-gnueabi-size -A "$root/$build_arm/libtrelvo.so" | awk '$1 == ".text" { print $2 }')

# judge NAME VALUE OP LIMIT: sets NAME to PASS or FAIL and counts failures.
failures=0
judge() {
    if awk -v v="$2" -v l="$4" "BEGIN { exit !(v $3 l) }"; then
        printf -v "$1" PASS
    else
        printf -v "$1" FAIL
        failures=$((failures + 1))
    fi
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
fmt3() { printf '%.3f' "$1"; }

t1=$(ns BM_trelvo_call/real_time/threads:1)
t8=$(ns BM_trelvo_call/real_time/threads:8)
p=BM_paired_trelvo_floor/iterations:3000/manual_time
pt=BM_paired_threads/iterations:300/manual_time
r2=$(fmt3 "$(median ratio $p)")
r4a=$(fmt3 "$(median ratio $pt)")
r4b=$(ratio "$t8" "$t1")
r3=$(ratio "$ir_trelvo" "$ir_spdlog")
sc_other=$(awk -v t="$sc_total" -v f="$sc_fstat" -v w="$sc_write" 'BEGIN { printf "%.2f", t - f - w }')
heap_same=0
[ "$heap100" = "$heap10000" ] && heap_same=1

judge v_fstat "$sc_fstat" == 1
judge v_write "$sc_write" == 1
judge v_other "$sc_other" == 0
judge v2 "$r2" "<=" 1.10
judge v3 "$r3" "<=" 0.75
judge v4a "$r4a" "<=" 1.25
judge v5heap "$heap_same" == 1
judge v5text "$text" "<=" 6144

cat <<EOF

| Figure | Value | Target | Result |
|---|---|---|---|
| trelvo_call, 1 thread | $t1 ns | | |
| trelvo_call, 8 threads | $t8 ns | | |
| floor (fstat + write), 1 thread | $(ns BM_floor/real_time/threads:1) ns | | |
| floor (fstat + write), 8 threads | $(ns BM_floor/real_time/threads:8) ns | | |
| trelvo_call, writing off | $(printf '%.1f' "$(median real_time BM_trelvo_call_disabled/real_time/threads:1)") ns | | |
| spdlog, 1 thread | $(ns BM_spdlog/real_time/threads:1) ns | | |
| spdlog, 8 threads | $(ns BM_spdlog/real_time/threads:8) ns | | |
| paired: trelvo / floor / floor + vsnprintf | $(printf '%.0f / %.0f / %.0f' "$(median trelvo_ns $p)" "$(median floor_ns $p)" "$(median floor_vsnprintf_ns $p)") ns | | |
| paired: 1 thread / 8 threads | $(printf '%.0f / %.0f' "$(median one_thread_ns $pt)" "$(median eight_threads_ns $pt)") ns | | |
| 1. fstat per record | $sc_fstat | 1 | $v_fstat |
| 1. write per record | $sc_write | 1 | $v_write |
| 1. other system calls per record | $sc_other | 0 | $v_other |
| 2. trelvo / floor, paired | $r2 | <= 1.10 | $v2 |
| 2. (floor + vsnprintf) / floor, paired | $(fmt3 "$(median vsnprintf_ratio $p)") | | |
| 3. instructions per record, trelvo / spdlog | $ir_trelvo / $ir_spdlog = $r3 | <= 0.75 | $v3 |
| 4. 8 threads / 1 thread, paired in one process | $r4a | <= 1.25 | $v4a |
| 4. 8 threads / 1 thread, separate cases (drifts between runs; see docs) | $r4b | | |
| 4. futex calls per record, 8 threads | $sc_futex8 | | |
| 5. heap, 0 / 100 / 10,000 records | $heap0 / $heap100 / $heap10000 | equal | $v5heap |
| 5. .text of the ARM libtrelvo.so | $text bytes | <= 6144 | $v5text |
EOF
echo
echo "failed checks: $failures"
[ "$failures" -eq 0 ] || exit 1
