#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures a collector tier on this machine: K = 1, 2 and 4 collector
# rsyslogds (contrib/rsyslog/trelvo-collector@.service, as the unit runs
# them), and 40 simulated devices (each its own tmpfs /tmp and host name,
# two writer threads rotating at 64 KiB, one `trelvo-cat -f` given all K
# collectors, which spread the devices themselves).  For each K, rising
# rates, each written for FLEET_BENCH_SECONDS (5) from the same instant on
# every device, until the first that fails: every record must be at the
# tier exactly once within a second of the writing's end.  Prints a
# Markdown table with the collectors' CPU per message and the forwarders'
# CPU per record (from /proc/PID/stat, all their threads), and the ratio of
# the largest rate of K = 4 to that of K = 1.
# In a network namespace of its own (loopback, fixed ports), a private /tmp
# (the collectors write there) and a pid namespace.  Needs root.
# FLEET_BENCH_DEVICES (40) sets the number of devices, FLEET_BENCH_K ("1 2
# 4") the tiers measured.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=build/bench-fwd

if [ "${1:-}" != --measure ]; then
    scripts/deps-no-start.sh cmake g++ rsyslog rsyslog-relp librelp0 iproute2 util-linux mount
    echo "=== building $build" >&2
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTRELVO_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$build" -j 6 --target trelvo-cat trelvo_forward_load >/dev/null
    TRELVO_TMPFS_OPTIONS=size=4g exec unshare --net --pid --fork --mount-proc tests/lib/private-tmp.sh "$0" --measure
fi
ip link set lo up

cat_bin=$root/$build/tools/trelvo-cat
load_bin=$root/$build/tests/trelvo_forward_load
work=/tmp/bench-fleet
seconds=${FLEET_BENCH_SECONDS:-5}
devices=${FLEET_BENCH_DEVICES:-40}
# shellcheck source=tests/lib/collector.sh
. tests/lib/collector.sh
trap tier_stop_all EXIT
hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
now_ns() { date +%s%N; }

# K RATE: prints "written arrived unique lag_ms collector_ns_per_message
# forwarder_ns_per_record spread" (lag_ms -1: not all arrived in 20 s).
run() {
    local k=$1 rate=$2 p urls=() h
    rm -rf "$work"
    mkdir -p "$work"
    for ((p = 2514; p < 2514 + k; p++)); do
        tier_start "$p"
        urls+=("relp://127.0.0.1:$p")
    done
    local start_ns=$(($(now_ns) + 2000000000)) per_device
    per_device=$(awk -v r="$rate" -v d="$devices" 'BEGIN {print r / d}')
    for i in $(seq "$devices"); do start_device "$(printf 'dev%02d' "$i")" "$per_device" "$seconds" "$start_ns" "${urls[@]}"; done
    local end=$((SECONDS + seconds + 30))
    while [ "$(devices_written)" -lt "$devices" ] && [ $SECONDS -lt $end ]; do sleep 0.05; done
    local written end_ns
    written=$(awk '/^written / {s += $2} END {print s + 0}' "$work"/dev/*.out)
    end_ns=$(awk '/^written / && $3 > m {m = $3} END {print m}' "$work"/dev/*.out)
    # Until every record arrived (20 s at most).
    local lag=-1 deadline=$((SECONDS + 20))
    while [ $SECONDS -lt $deadline ]; do
        if [ "$(cat "$work"/out/*/*.log 2>/dev/null | wc -l)" -ge "$written" ]; then
            lag=$((($(now_ns) - end_ns) / 1000000))
            break
        fi
        sleep 0.05
    done
    local coll=0 fwd=0
    for p in "${!tier_pid[@]}"; do coll=$((coll + $(cpu_ticks "${tier_pid[$p]}"))); done
    for h in "${!dev_pid[@]}"; do fwd=$((fwd + $(cpu_ticks "$(device_forwarder "$h")"))); done
    stop_devices
    tier_stop_all
    fleet_arrived >"$work/arrived"
    local got uniq spread
    got=$(wc -l <"$work/arrived")
    uniq=$(sort -u "$work/arrived" | wc -l)
    # Devices per collector: the hosts each one has records of.
    spread=$(for ((p = 2514; p < 2514 + k; p++)); do
        find "$work/out" -name "$p.log" | wc -l
    done | paste -sd/)
    echo "$written $got $uniq $lag $((coll * 1000000000 / hz / (got > 0 ? got : 1)))" \
        "$((fwd * 1000000000 / hz / (written > 0 ? written : 1))) $spread"
}

us() { awk -v ns="$1" 'BEGIN {printf "%.1f us", ns / 1000}'; }

echo "$devices devices (2 threads each, rotating at 64 KiB), each rate written for $seconds s;"
echo "lag: from the end of writing until the last record was at the tier."
echo
echo "| collectors | records/s | written | lost | twice | lag | devices per collector | collector CPU per message | forwarder CPU per record |"
echo "| ---: | ---: | ---: | ---: | ---: | ---: | --- | ---: | ---: |"
declare -A best=()
for k in ${FLEET_BENCH_K:-1 2 4}; do
    best[$k]=0
    for rate in 20000 40000 60000 80000 100000 120000 140000 160000 180000 200000 220000 240000 280000 320000 360000 400000; do
        read -r written got uniq lag coll fwd spread <<<"$(run "$k" "$rate")"
        lag_text="$((lag / 1000)).$((lag % 1000 / 100)) s"
        [ "$lag" -ge 0 ] || lag_text="(not all in 20 s)"
        echo "| $k | $rate | $written | $((written - uniq)) | $((got - uniq)) | $lag_text | $spread | $(us "$coll") | $(us "$fwd") |"
        # Every record once, within a second; past the first rate that
        # fails, stop.
        [ "$uniq" -eq "$written" ] && [ "$got" -eq "$uniq" ] && [ "$lag" -ge 0 ] && [ "$lag" -le 1000 ] || break
        best[$k]=$rate
    done
done
echo
for k in "${!best[@]}"; do echo "K = $k: ${best[$k]} records/s, every one once within a second"; done | sort
if [ -n "${best[1]:-}" ] && [ -n "${best[4]:-}" ] && [ "${best[1]}" -gt 0 ]; then
    awk -v a="${best[4]}" -v b="${best[1]}" 'BEGIN {r = a / b; printf "K = 4 / K = 1: %.2f%s\n", r, r >= 3 ? "" : " (target 3.0: not met)"}'
fi
