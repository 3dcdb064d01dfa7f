#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The first call's cost as the process grows: wall and CPU time of the first
# calls of a small process, of one with 300 mappings and 64 MiB resident,
# 20,000 mappings, 2 GiB resident, and of 8 threads making their first calls
# at once; each case a fresh process, medians over the rounds, the ratio to
# the small process's, with PASS when it stays within 3 times.  Natively
# only: under qemu a time means nothing for the device.  Needs root (a
# private /tmp) and 2 GiB of free memory.
# Exit status: 0 when every target holds, 1 when one does not, 2 on an error.
# BENCH_ROUNDS (default 9): how often every case runs.
set -euo pipefail
trap 'exit 2' ERR
cd "$(dirname "$0")/.."
root=$(pwd)
build=build/bench
if [ "${1:-}" != --measure ]; then
    scripts/deps.sh cmake g++ util-linux mount libspdlog-dev libfmt-dev
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTRELVO_BUILD_BENCH=ON \
        -DTRELVO_BUILD_TESTS=OFF -DTRELVO_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$build" -j 6 --target trelvo_first_call >/dev/null
    exec tests/lib/private-tmp.sh "$root/bench/first-call.sh" --measure
fi
bin=$root/$build/bench/trelvo_first_call
rounds=${BENCH_ROUNDS:-9}
# NAME MAPPINGS RESIDENT_MIB THREADS
cases=("small 0 0 1" "300_mappings_64_MiB 300 64 1" "20000_mappings 20000 0 1"
    "2_GiB_resident 0 2048 1" "8_threads 0 0 8")
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
declare -A wall cpu
for c in "${cases[@]}"; do
    read -r name mappings mib threads <<<"$c"
    : >"/tmp/$name.wall"
    : >"/tmp/$name.cpu"
done
for ((r = 0; r < rounds; ++r)); do
    for c in "${cases[@]}"; do  # interleaved, so a busy moment hits every case alike
        read -r name mappings mib threads <<<"$c"
        rm -f /tmp/trelvo_pid*
        read -r w u < <("$bin" "$mappings" "$mib" "$threads")
        echo "$w" >>"/tmp/$name.wall"
        echo "$u" >>"/tmp/$name.cpu"
    done
done
for c in "${cases[@]}"; do
    read -r name _ <<<"$c"
    wall[$name]=$(median <"/tmp/$name.wall")
    cpu[$name]=$(median <"/tmp/$name.cpu")
done
failed=0
echo "| First call | wall µs | CPU µs | wall / small's | Target | Result |"
echo "|---|---|---|---|---|---|"
for c in "${cases[@]}"; do
    read -r name _ <<<"$c"
    ratio=$(awk -v a="${wall[$name]}" -v b="${wall[small]}" 'BEGIN { printf "%.2f", a / b }')
    result=PASS
    awk -v r="$ratio" 'BEGIN { exit !(r > 3) }' && result=FAIL && failed=1
    printf '| %s | %.1f | %.1f | %s | <= 3 | %s |\n' "${name//_/ }" \
        "$(awk -v v="${wall[$name]}" 'BEGIN { print v / 1000 }')" \
        "$(awk -v v="${cpu[$name]}" 'BEGIN { print v / 1000 }')" "$ratio" "$result"
done
exit "$failed"
