#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# trelvo-cat's benchmark, four cases, in a private tmpfs /tmp (needs root):
#
#   merge   200 files of about 0.5 MB written by the library (200 processes),
#           merged into /dev/null with `trelvo-cat -o raw`, and the same files
#           with `LC_ALL=C sort -m -s -k1,1`, in alternate runs (A B A B ...);
#           median wall time and peak RSS of each (/usr/bin/time).
#   follow  `trelvo-cat -f` while 8 processes write 50,000 records/s in all
#           for 10 s, rotating at 64 KiB: records lost and printed twice.
#   idle    `trelvo-cat -f` on quiet files for 10 s: the CPU time it used.
#   rotation `trelvo-cat -f` while 4 processes write 80,000 records at
#           80,000/s rotating at 4 KiB, once alone and once beside 5,000
#           idle files left by exited processes: its CPU time for the same
#           records, and records lost.
#
# Prints a table with PASS or FAIL for each target.  Exit status: 0 when
# every target holds, 1 when one does not, 2 on an error.
# BENCH_RUNS (default 5) sets the runs of each merge command.
set -euo pipefail
trap 'exit 2' ERR
cd "$(dirname "$0")/.."
root=$(pwd)
build=build/bench-cat

if [ "${1:-}" != --measure ]; then
    # The log writer is one of the tests' programs: the build with the tests
    # needs GoogleTest and python3.
    scripts/deps.sh cmake g++ googletest libgtest-dev python3 time util-linux mount coreutils gawk
    echo "=== building $build" >&2
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTRELVO_BUILD_TESTS=ON \
        -DTRELVO_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$build" --target trelvo-cat trelvo_log_writer -j "$(nproc)" >/dev/null
    TRELVO_TMPFS_OPTIONS=size=1g exec tests/lib/private-tmp.sh "$root/bench/cat.sh" --measure
fi

cat=$root/$build/tools/trelvo-cat
writer=$root/$build/tests/cat/trelvo_log_writer
runs=${BENCH_RUNS:-5}
failed=0
verdict() { # condition text
    if eval "$1"; then echo PASS; else
        echo FAIL
        failed=1
    fi
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# cpu_seconds PID: user + system time of a running process
cpu_seconds() {
    awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"
}

# --- merge ------------------------------------------------------------------
echo "=== merge: writing 200 files" >&2
cd /tmp
# 6,000 records of about 87 bytes each per process: 0.5 MB, no rotation.
"$writer" 200 1 6000 1048576 0 gen 36
mkdir /tmp/merge /tmp/out
mv /tmp/trelvo_pid*.txt /tmp/merge/
files=$(find /tmp/merge -name 'trelvo_pid*.txt' | wc -l)
bytes=$(cat /tmp/merge/* | wc -c)
records=$("$cat" -o raw /tmp/merge | grep -c ' gen: ')
echo "=== merge: $runs runs each, alternating" >&2
for _ in $(seq "$runs"); do
    /usr/bin/time -f '%e %M' -a -o /tmp/out/cat.times "$cat" -o raw /tmp/merge >/dev/null
    LC_ALL=C /usr/bin/time -f '%e %M' -a -o /tmp/out/sort.times \
        sort -m -s -k1,1 /tmp/merge/trelvo_pid*.txt >/dev/null
done
cat_s=$(cut -d' ' -f1 /tmp/out/cat.times | median)
sort_s=$(cut -d' ' -f1 /tmp/out/sort.times | median)
cat_kb=$(cut -d' ' -f2 /tmp/out/cat.times | median)
sort_kb=$(cut -d' ' -f2 /tmp/out/sort.times | median)
rm -rf /tmp/merge

# --- follow -----------------------------------------------------------------
echo "=== follow: 8 processes, 50,000 records/s for 10 s, rotating at 64 KiB" >&2
"$cat" -f -o raw /tmp >/tmp/out/follow.txt &
reader=$!
sleep 0.5
start=$(date +%s.%N)
# 62,500 records per process, one every 160 us: 6,250/s each.
"$writer" 8 1 62500 65536 160 gen 36
end=$(date +%s.%N)
written=500000
at_end=$(grep -c ' gen: ' /tmp/out/follow.txt || true)  # printed when the writers were done
for _ in $(seq 300); do  # until it has caught up, 30 s at most
    [ "$(grep -c ' gen: ' /tmp/out/follow.txt)" -ge "$written" ] && break
    sleep 0.1
done
follow_cpu=$(cpu_seconds "$reader")
follow_kb=$(awk '/VmHWM/ { print $2 }' "/proc/$reader/status")
kill -TERM "$reader"
follow_status=0
wait "$reader" || follow_status=$?
grep -o ' gen: w[0-9]*\.[0-9]* [0-9]*' /tmp/out/follow.txt | sort >/tmp/out/follow.keys
seen=$(uniq /tmp/out/follow.keys | wc -l)
twice=$(uniq -d /tmp/out/follow.keys | wc -l)
lost=$((written - seen))
rate=$(awk -v n="$written" -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", n / (b - a) }')
rm -f /tmp/trelvo_pid*.txt /tmp/out/follow.*

# --- idle -------------------------------------------------------------------
echo "=== idle: following quiet files for 10 s" >&2
"$writer" 8 1 1000 65536 0 gen 36
"$cat" -f -o raw /tmp >/dev/null &
reader=$!
sleep 1  # past the initial read
idle_before=$(cpu_seconds "$reader")
sleep 10
idle_after=$(cpu_seconds "$reader")
kill -TERM "$reader"
wait "$reader" || true
idle_cpu=$(awk -v a="$idle_before" -v b="$idle_after" 'BEGIN { printf "%.2f", b - a }')

# --- rotation ---------------------------------------------------------------
# rotation_run IDLE: reader CPU for the writers' records, then lost and twice
rotation_run() {
    rm -f /tmp/trelvo_pid*.txt
    local i
    for ((i = 0; i < $1; i++)); do
        printf '1000000000.000000 pid:%d tid:%d idle: left behind\n' $((100000 + i)) $((100000 + i)) \
            >"/tmp/trelvo_pid$((100000 + i))_tid$((100000 + i)).2.txt"
    done
    "$cat" -f -o raw /tmp >/tmp/out/rotation.txt &
    local pid=$!
    for _ in $(seq 100); do  # past the initial read
        [ "$(grep -c ' idle: ' /tmp/out/rotation.txt || true)" -ge "$1" ] && break
        sleep 0.1
    done
    sleep 0.5
    local before
    before=$(cpu_seconds "$pid")
    # 20,000 records per process, one every 50 us: 20,000/s each.
    "$writer" 4 1 20000 4096 50 gen 36
    for _ in $(seq 300); do
        [ "$(grep -c ' gen: ' /tmp/out/rotation.txt || true)" -ge 80000 ] && break
        sleep 0.1
    done
    local after
    after=$(cpu_seconds "$pid")
    kill -TERM "$pid"
    wait "$pid" || true
    grep -o ' gen: w[0-9]*\.[0-9]* [0-9]*' /tmp/out/rotation.txt | sort >/tmp/out/rotation.keys
    local seen twice
    seen=$(uniq /tmp/out/rotation.keys | wc -l)
    twice=$(uniq -d /tmp/out/rotation.keys | wc -l)
    awk -v a="$before" -v b="$after" 'BEGIN { printf "%.2f", b - a }'
    echo " $((80000 - seen)) $twice"
    rm -f /tmp/trelvo_pid*.txt /tmp/out/rotation.*
}
echo "=== rotation: 80,000 records at 80,000/s, rotating at 4 KiB, with 0 and 5,000 idle files" >&2
read -r rot0_cpu rot0_lost rot0_twice < <(rotation_run 0)
read -r rot5k_cpu rot5k_lost rot5k_twice < <(rotation_run 5000)
rot_ratio=$(awk -v a="$rot0_cpu" -v b="$rot5k_cpu" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }')

# The verdicts run in command substitutions, so the table itself says
# whether one failed.
table=$(
    cat <<EOF
| case | figure | target | result |
|---|---|---|---|
| merge | $files files, $((bytes / 1000000)) MB, $records records | | |
| merge | trelvo-cat -o raw: median $cat_s s, peak RSS $(mib "$cat_kb") MiB | | |
| merge | LC_ALL=C sort -m -s -k1,1: median $sort_s s, peak RSS $(mib "$sort_kb") MiB | | |
| merge | time, trelvo-cat / sort: $(awk -v a="$cat_s" -v b="$sort_s" 'BEGIN { printf "%.2f", a / b }') | at most 1 | $(verdict "awk -v a=$cat_s -v b=$sort_s 'BEGIN { exit !(a <= b) }'") |
| merge | trelvo-cat peak RSS: $(mib "$cat_kb") MiB | under 32 MiB | $(verdict "[ $cat_kb -lt 32768 ]") |
| follow | writers: $written records in $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }') s (start-up included), $rate records/s | 50,000/s held within 1 % | $(verdict "[ $rate -ge 49500 ]") |
| follow | records lost: $lost, printed twice: $twice; exit status $follow_status | 0, 0, 0 | $(verdict "[ $lost -eq 0 ] && [ $twice -eq 0 ] && [ $follow_status -eq 0 ]") |
| follow | printed by the time the writers ended: $at_end | | |
| follow | reader: $follow_cpu s of CPU, peak RSS $(mib "$follow_kb") MiB | | |
| idle | CPU in 10 s of following quiet files: $idle_cpu s | under 0.05 s | $(verdict "awk -v c=$idle_cpu 'BEGIN { exit !(c < 0.05) }'") |
| rotation | reader CPU, no idle files: $rot0_cpu s; lost $rot0_lost, twice $rot0_twice | 0, 0 | $(verdict "[ $rot0_lost -eq 0 ] && [ $rot0_twice -eq 0 ]") |
| rotation | reader CPU, 5,000 idle files: $rot5k_cpu s; lost $rot5k_lost, twice $rot5k_twice | 0, 0 | $(verdict "[ $rot5k_lost -eq 0 ] && [ $rot5k_twice -eq 0 ]") |
| rotation | CPU with 5,000 idle files / with none: $rot_ratio | at most 1.2 | $(verdict "awk -v r=$rot_ratio 'BEGIN { exit !(r <= 1.2) }'") |
EOF
)
echo "$table"
if grep -q '| FAIL |$' <<<"$table"; then failed=1; fi
exit "$failed"
