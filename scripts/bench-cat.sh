#!/usr/bin/env bash
# trelvo-cat's benchmark, three cases, in a private tmpfs /tmp (needs root):
#
#   merge   200 files of about 0.5 MB written by the library (200 processes),
#           merged into /dev/null with `trelvo-cat -o raw`, and the same files
#           with `LC_ALL=C sort -m -s -k1,1`, in alternate runs (A B A B ...);
#           median wall time and peak RSS of each (/usr/bin/time).
#   follow  `trelvo-cat -f` while 8 processes write 50,000 records/s in all
#           for 10 s, rotating at 64 KiB: records lost and printed twice.
#   idle    `trelvo-cat -f` on quiet files for 10 s: the CPU time it used.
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
    scripts/deps.sh cmake g++ googletest libgtest-dev time util-linux mount coreutils gawk
    echo "=== building $build" >&2
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTRELVO_BUILD_TESTS=ON \
        -DTRELVO_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$build" --target trelvo-cat trelvo_log_writer -j "$(nproc)" >/dev/null
    TRELVO_TMPFS_OPTIONS=size=1g exec scripts/private-tmp.sh "$root/scripts/bench-cat.sh" --measure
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
EOF
exit "$failed"
