#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the benchmarks and prints one table, every figure side by
# side: time per record of each case (every case a process of its own, the
# cases interleaved, medians over the rounds), the ratios of the targets,
# system calls per record (strace), instructions per record against spdlog on
# x86-64 (callgrind) and on the ARM1176 (qemu-arm), heap use (memcheck), with
# PASS or FAIL for each target.
#
# Everything runs in a private mount namespace with a tmpfs on /tmp, so the
# files the benchmarks write vanish with it.  Needs root (unshare, mount).
# Exit status: 0 when every target holds, 1 when one does not, 2 on an error.
# BENCH_ROUNDS (default 5): how often every timed case runs.
# BENCH_RECORDS (default 200000): records per timed process.
set -euo pipefail
trap 'exit 2' ERR
cd "$(dirname "$0")/.."
root=$(pwd)
build=build/bench
build_arm=build/bench-arm

if [ "${1:-}" != --measure ]; then
    scripts/deps.sh cmake g++ libspdlog-dev libfmt-dev valgrind strace util-linux mount qemu-user \
        g++-arm-linux-gnueabi binutils-arm-linux-gnueabi
    echo "=== building $build and $build_arm" >&2
    for dir in "$build" "$build_arm"; do
        toolchain=()
        [ "$dir" = "$build_arm" ] && toolchain=(--toolchain cmake/arm-linux-gnueabi.cmake)
        cmake -S . -B "$dir" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release -DTRELVO_BUILD_BENCH=ON \
            -DTRELVO_BUILD_TESTS=OFF -DTRELVO_BUILD_EXAMPLES=OFF >/dev/null
        cmake --build "$dir" -j "$(nproc)" >/dev/null
    done
    TRELVO_TMPFS_OPTIONS=size=2g exec tests/lib/private-tmp.sh "$root/bench/library.sh" --measure
fi

bin=$root/$build/bench
bin_arm=$root/$build_arm/bench
out=/tmp/bench # on the private tmpfs
mkdir -p "$out"
cd "$out"
rounds=${BENCH_ROUNDS:-5}
records=${BENCH_RECORDS:-200000}

# The timed cases: NAME PREFIX... CASE THREADS.  A fresh process each, its
# files removed before it starts.
timed=(
    "t1 trelvo 1"
    "t8 trelvo 8"
    "f1 floor 1"
    "f8 floor 8"
    "m8 floor_mutex 8"
    "p1 taskset -c 0 ./trelvo_bench trelvo 1"
    "p8 taskset -c 0 ./trelvo_bench trelvo 8"
    "off trelvo_off 1"
    "x1 trelvo_text 1"
    "s1 spdlog 1"
    "s8 spdlog 8"
)
ln -sf "$bin/trelvo_bench" ./trelvo_bench
echo "=== timed cases, $rounds rounds of ${#timed[@]} processes" >&2
for ((r = 0; r < rounds; ++r)); do
    for entry in "${timed[@]}"; do
        read -r name args <<<"$entry"
        case $args in taskset*) cmd=($args) ;; *) cmd=(./trelvo_bench $args) ;; esac
        rm -f /tmp/*.txt
        "${cmd[@]}" "$records" | sed "s/^/$name /" >>"$out/times"
    done
done
rm -f /tmp/*.txt
# median NAME wall|cpu: over the rounds
median() {
    awk -v n="$1" -v f="$2" '$1 == n { for (i = 2; i <= NF; ++i) { split($i, kv, "="); if (kv[1] == f "_ns") print kv[2] } }' \
        "$out/times" | sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# spread NAME wall|cpu: smallest and largest over the rounds
spread() {
    awk -v n="$1" -v f="$2" '$1 == n { for (i = 2; i <= NF; ++i) { split($i, kv, "="); if (kv[1] == f "_ns") print kv[2] } }' \
        "$out/times" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.0f-%.0f", lo, hi }'
}

echo "=== strace" >&2
# calls SYSCALL_REGEX FILE: calls of the matching system calls in an strace -c table
calls() {
    awk -v re="^($1)\$" '$NF ~ re && $NF != "total" && $4 ~ /^[0-9]+$/ { n += $4 } END { print n + 0 }' "$2"
}
steady=2000000000 # no rotation within the run: the steady state
strace -f -c -o "$out/strace0" "$bin/trelvo_driver" 0 $steady
strace -f -c -o "$out/strace1" "$bin/trelvo_driver" 10000 $steady
strace -f -c -o "$out/strace8_0" "$bin/trelvo_driver" 0 $steady 8
strace -f -c -o "$out/strace8_1" "$bin/trelvo_driver" 80000 $steady 8
rm -f /tmp/*.txt
per_record() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { printf "%.2f", (b - a) / n }'; }
stat_re='fstat|fstat64|newfstatat|fstatat64|statx'
all_re='[a-z0-9_]+'
sc_fstat=$(per_record "$(calls "$stat_re" strace0)" "$(calls "$stat_re" strace1)" 10000)
sc_write=$(per_record "$(calls 'write|writev' strace0)" "$(calls 'write|writev' strace1)" 10000)
sc_total=$(per_record "$(calls "$all_re" strace0)" "$(calls "$all_re" strace1)" 10000)
sc_total8=$(per_record "$(calls "$all_re" strace8_0)" "$(calls "$all_re" strace8_1)" 80000)
sc_futex8=$(per_record "$(calls futex strace8_0)" "$(calls futex strace8_1)" 80000)

# Instructions per record: the difference of two runs, 2,000 and 1,000
# records (no rotation in either), divided by 1,000.
echo "=== callgrind" >&2
callgrind() {
    valgrind --tool=callgrind --callgrind-out-file="$out/cg.out" "$@" >/dev/null 2>&1
    rm -f /tmp/*.txt
    awk '/^totals:/ { print $2 }' "$out/cg.out"
}
per_1000() { echo $((($2 - $1) / 1000)); }
ir_trelvo=$(per_1000 "$(callgrind "$bin/trelvo_driver" 1000)" "$(callgrind "$bin/trelvo_driver" 2000)")
ir_spdlog=$(per_1000 "$(callgrind "$bin/spdlog_driver" 1000)" "$(callgrind "$bin/spdlog_driver" 2000)")

echo "=== qemu-arm" >&2
# -singlestep makes every translated block one guest instruction and nochain
# sends every block through the loop that logs it, so the count of "Trace"
# lines is the count of instructions executed.
qemu_count() {
    qemu-arm -cpu arm1176 -L /usr/arm-linux-gnueabi -singlestep -d exec,nochain "$@" 2>&1 >/dev/null |
        grep -c '^Trace'
    rm -f /tmp/*.txt
}
arm_trelvo=$(per_1000 "$(qemu_count "$bin_arm/trelvo_driver" 1000)" "$(qemu_count "$bin_arm/trelvo_driver" 2000)")
arm_spdlog=$(per_1000 "$(qemu_count "$bin_arm/spdlog_driver" 1000)" "$(qemu_count "$bin_arm/spdlog_driver" 2000)")

echo "=== memcheck" >&2
allocs() {
    valgrind "$bin/trelvo_driver" "$1" 2>&1 >/dev/null |
        sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p' | tr -d ,
    rm -f /tmp/*.txt
}
heap0=$(allocs 0)
heap10000=$(allocs 10000)
heap_per_record=$(per_record "$heap0" "$heap10000" 10000)

echo "=== rotation" >&2
# The rotating call at the default limit, median of 20: the rename blocked
# (the file cut in place) and working.
rotation_ms() {
    "$bin/rotation_driver" "$1" 20 2>/dev/null | sed -n 's/^rotating_ms=\([0-9.]*\) .*/\1/p'
    rm -rf /tmp/trelvo_*
}
rot_blocked=$(rotation_ms blocked)
rot_rename=$(rotation_ms rename)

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
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ns() { printf '%.0f' "$(median "$1" "${2:-wall}")"; }

r_floor=$(ratio "$(median t1 wall)" "$(median f1 wall)")
r_threads=$(ratio "$(median t8 wall)" "$(median t1 wall)")
r_cpu=$(ratio "$(median t8 cpu)" "$(median m8 cpu)")
r_pinned=$(ratio "$(median p8 wall)" "$(median p1 wall)")
r_ir=$(ratio "$ir_trelvo" "$ir_spdlog")
r_arm=$(ratio "$arm_trelvo" "$arm_spdlog")

judge v_floor "$r_floor" "<=" 1.10
judge v_sc "$sc_total" == 2
judge v_threads "$r_threads" "<=" 0.75
judge v_cpu "$r_cpu" "<=" 1.00
judge v_pinned "$r_pinned" "<=" 1.15
judge v_ir "$r_ir" "<=" 0.30
judge v_arm "$r_arm" "<=" 0.30
judge v_heap "$heap_per_record" == 0

cat <<EOF

| Figure | Value | Target | Result |
|---|---|---|---|
| 1 thread: trelvo / (fstat + write) floor, wall | $(ns t1) / $(ns f1) ns = $r_floor | <= 1.10 | $v_floor |
| 1 thread: system calls per record (x86-64) | $sc_total ($sc_fstat fstat, $sc_write write) | 2 | $v_sc |
| 8 threads / 1 thread, wall per record | $(ns t8) / $(ns t1) ns = $r_threads | <= 0.75 | $v_threads |
| 8 threads: CPU per record / floor under one mutex (8 threads) | $(ns t8 cpu) / $(ns m8 cpu) ns = $r_cpu | <= 1.00 | $v_cpu |
| pinned to one CPU: 8 threads / 1 thread, wall | $(ns p8) / $(ns p1) ns = $r_pinned | <= 1.15 | $v_pinned |
| x86-64 instructions per record / spdlog's (callgrind) | $ir_trelvo / $ir_spdlog = $r_ir | <= 0.30 | $v_ir |
| ARM1176 instructions per record / spdlog's (qemu-arm) | $arm_trelvo / $arm_spdlog = $r_arm | <= 0.30 | $v_arm |
| heap allocations per record | $heap_per_record ($heap0 in all with 0 records) | 0 | $v_heap |
| floor, 8 threads, no user lock: wall / CPU per record | $(ns f8) / $(ns f8 cpu) ns | | |
| floor under one mutex, 8 threads: wall per record | $(ns m8) ns | | |
| 1 thread: trelvo CPU per record | $(ns t1 cpu) ns | | |
| 1 thread: the same record with no conversion in its format, wall | $(ns x1) ns | | |
| writing off, 1 thread | $(printf '%.1f' "$(median off wall)") ns | | |
| spdlog, 1 / 8 threads, wall per record | $(ns s1) / $(ns s8) ns | | |
| 8 threads: system calls / futex calls per record | $sc_total8 / $sc_futex8 | | |
| rotating call at 1 MiB: rename blocked (cut in place) / working | $rot_blocked / $rot_rename ms | | |
| .text of the ARM libtrelvo.so | $text bytes | | |
EOF
echo
echo "spread over $rounds rounds (smallest-largest, ns per record):" \
    "trelvo 1: $(spread t1 wall), 8: $(spread t8 wall) (CPU $(spread t8 cpu));" \
    "floor 1: $(spread f1 wall); mutex 8 CPU: $(spread m8 cpu);" \
    "pinned 1: $(spread p1 wall), 8: $(spread p8 wall)"
echo "failed targets: $failures"
[ "$failures" -eq 0 ] || exit 1
