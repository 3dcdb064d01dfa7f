#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures trelvo-cat --forward against a collector rsyslogd of its own on
# 127.0.0.1 (contrib/rsyslog/collector.conf): the largest rate it sustains
# with nothing lost (4 processes x 4 threads, rotating at 4 KiB and at
# 64 KiB, RELP and TCP), its CPU time per record, and the instructions per
# record of the ARM build under qemu-arm on the device root of
# scripts/device-root.sh (tcp://, relp://, and over TLS tls:// and
# relps://, with the root's OpenSSL; the TLS handshake's instructions per
# session beside them).
# Everything runs in a private /tmp.  Needs root.  Prints a Markdown table.
# A second table offers more than the collector takes (RELP, 64 KiB): how
# many records it still receives per second, and the forwarder's CPU per
# record, which must not climb once the collector is the bottleneck.
# A third: the bytes written to the spool beside --state per record, with
# the collector there and with it away while the records are written; and
# the forwarder's CPU time per second of an outage (no collector, a writer
# at 1,000 records/s rotating at 64 KiB, the deleted files held).
# FORWARD_BENCH_SECONDS (default 5) sets how long each rate is written;
# FORWARD_BENCH_SATURATE_ONLY=1 runs only the second table,
# FORWARD_BENCH_SPOOL_ONLY=1 only the third.
# FORWARD_BENCH_TOP=N keeps the N costliest functions of each ARM run of
# trelvo-cat in build/bench-fwd/profile-SCHEME-RECORDS.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=build/bench-fwd
build_arm=build/bench-fwd-arm

if [ "${1:-}" != --measure ]; then
    scripts/deps-no-start.sh cmake g++ g++-arm-linux-gnueabi qemu-user googletest libgtest-dev rsyslog \
        rsyslog-relp rsyslog-openssl librelp0 openssl iproute2 util-linux mount strace
    echo "=== building $build and $build_arm" >&2
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTRELVO_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$build" -j "$(nproc)" --target trelvo-cat trelvo_forward_load >/dev/null
    scripts/openssl-armel.sh >/dev/null
    cmake -S . -B "$build_arm" --toolchain cmake/arm-linux-gnueabi.cmake -DCMAKE_BUILD_TYPE=Release \
        -DTRELVO_BUILD_TESTS=OFF -DTRELVO_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$build_arm" -j "$(nproc)" --target trelvo-cat >/dev/null
    cc -O2 -shared -fPIC -Wall -Wextra -Werror -o "$build/qemu_insn.so" bench/qemu_insn.c
    TRELVO_DEVICE_ROOT=$(scripts/device-root.sh)
    export TRELVO_DEVICE_ROOT
    TRELVO_TMPFS_OPTIONS=size=2g TRELVO_BENCH_INSIDE=1 exec tests/lib/private-tmp.sh "$0" --measure
fi

cat_bin=$root/$build/tools/trelvo-cat
load_bin=$root/$build/tests/trelvo_forward_load
work=/tmp/bench-forward
seconds=${FORWARD_BENCH_SECONDS:-5}
coll_pid="" fwd_pid=""
# shellcheck source=tests/lib/collector.sh
. tests/lib/collector.sh
# shellcheck source=tests/lib/tls.sh
. tests/lib/tls.sh
trap stop_all EXIT
pki=/tmp/bench-pki
mkdir -p "$pki"
make_fleet "$pki"


cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# SCHEME LIMIT RATE: prints "written arrived unique lag_ms cpu_us_per_record".
# SCHEME: a fresh collector, and the forwarder to it.
start_run() {
    local port
    fresh
    port=$relp_port
    [ "$1" = tcp ] && port=$tcp_port
    start_forwarder "$1://127.0.0.1:$port" --state "$work/state"
}

run() {
    local scheme=$1 limit=$2 rate=$3
    start_run "$scheme"
    local written done_ms
    written=$("$load_bin" 4 4 "$rate" "$seconds" "$limit")
    done_ms=$(($(date +%s%N) / 1000000))
    wait_for "$written" 20
    local lag=$(($(date +%s%N) / 1000000 - done_ms)) ticks
    ticks=$(cpu_ticks "$fwd_pid")
    arrived >"$work/arrived"
    stop_forwarder || true
    stop_collector KILL  # this runs in a subshell: its collector ends here
    echo "$written $(wc -l <"$work/arrived") $(sort -u "$work/arrived" | wc -l) $lag" \
        "$((ticks * 1000000 / $(getconf CLK_TCK) / written))"
}

# SCHEME LIMIT RATE: past the collector's rate; prints "written
# arrived_while_writing arrived_in_all seconds_to_all cpu_us_per_record".
saturated() {
    local scheme=$1 limit=$2 rate=$3
    start_run "$scheme"
    # Its system calls, where perf can count them.
    local perf_pid=""
    if command -v perf >/dev/null; then
        perf stat -x, -o "$work/perf" -e syscalls:sys_enter_sendto,syscalls:sys_enter_recvfrom \
            -e syscalls:sys_enter_setsockopt -p "$fwd_pid" 2>/dev/null &
        perf_pid=$!
    fi
    local written start_ms done_ms while_writing
    start_ms=$(($(date +%s%N) / 1000000))
    written=$("$load_bin" 4 4 "$rate" "$seconds" "$limit")
    done_ms=$(($(date +%s%N) / 1000000))
    while_writing=$(arrived_count)
    # Until every record arrived, or none did for 3 s (some were dropped).
    local count last=-1 last_ms=$done_ms end=$((SECONDS + 60))
    while [ $SECONDS -lt $end ]; do
        count=$(arrived_count)
        [ "$count" -ge "$written" ] && { last_ms=$(($(date +%s%N) / 1000000)); break; }
        if [ "$count" -ne "$last" ]; then
            last=$count last_ms=$(($(date +%s%N) / 1000000))
        elif [ $(($(date +%s%N) / 1000000 - last_ms)) -ge 3000 ]; then
            break
        fi
        sleep 0.1
    done
    local all_ms=$((last_ms - start_ms)) ticks
    ticks=$(cpu_ticks "$fwd_pid")
    local got dropped calls="- - -"
    got=$(arrived | sort -u | wc -l)
    if [ -n "$perf_pid" ]; then
        kill -INT "$perf_pid"
        wait "$perf_pid" || true
        calls=$(awk -F, -v n="$written" '/sys_enter_(sendto|recvfrom|setsockopt)/ {printf "%.3f ", $1 / n}' "$work/perf")
    fi
    stop_forwarder || true
    stop_collector KILL
    dropped=$(sed -n 's/.*: dropped \([0-9]*\) records of .*/\1/p' "$work/forwarder.err" | awk '{s += $1} END {print s + 0}')
    echo "$written $while_writing $got $((done_ms - start_ms)) $all_ms" \
        "$((ticks * 1000000 / $(getconf CLK_TCK) / written)) $dropped $calls"
}

# AWAY (0 or 1): relp, 64 KiB, 4 processes x 4 threads at 20,000/s for
# $seconds s, the collector there or away while they are written; prints
# "written arrived_unique spool_bytes".  The forwarder's writes are counted
# by strace (sends are no write calls, so they pass untraced).
spool_run() {
    fresh
    [ "$1" = 0 ] || stop_collector
    strace -f -qq --seccomp-bpf -e trace=write -y -o "$work/strace" \
        "$cat_bin" -f --forward "relp://127.0.0.1:$relp_port" --state "$work/state" /tmp \
        2>>"$work/forwarder.err" &
    local tracer=$! written bytes
    for _ in $(seq 100); do
        fwd_pid=$(pgrep -P "$tracer" || true)
        [ -n "$fwd_pid" ] && break
        sleep 0.05
    done
    written=$("$load_bin" 4 4 20000 "$seconds" 65536)
    [ "$1" = 0 ] || start_collector
    wait_for "$written" 60 unique
    kill -TERM "$fwd_pid"
    wait "$tracer" || true
    fwd_pid=""
    stop_collector KILL
    bytes=$(sed -n 's/^[0-9]* *write([0-9]*<[^>]*\.spool\/[0-9]*>.* = \([0-9]*\)$/\1/p' "$work/strace" |
        awk '{s += $1} END {print s + 0}')
    echo "$written $(arrived | sort -u | wc -l) $bytes"
}
# No collector while one process writes 1,000 records/s for 10 s, rotating
# at 64 KiB (no --state: the forwarder holds the deleted files); prints
# "written arrived_unique cpu_ms wall_ms": the forwarder's CPU time (user
# and system, /proc/PID/stat) over the writing, then every record must
# arrive once a collector is up.
outage_run() {
    fresh
    stop_collector
    start_forwarder "relp://127.0.0.1:$relp_port"
    local ticks start_ms written
    ticks=$(cpu_ticks "$fwd_pid")
    start_ms=$(($(date +%s%N) / 1000000))
    written=$("$load_bin" 1 1 1000 10 65536)
    local wall_ms=$(($(date +%s%N) / 1000000 - start_ms))
    ticks=$(($(cpu_ticks "$fwd_pid") - ticks))
    start_collector
    wait_for "$written" 60 unique
    stop_forwarder || true
    stop_collector KILL
    echo "$written $(arrived | sort -u | wc -l) $((ticks * 1000 / $(getconf CLK_TCK))) $wall_ms"
}
status=0  # 1 once a record was lost
if [ -n "${FORWARD_BENCH_SPOOL_ONLY:-}" ] || { [ -z "${FORWARD_BENCH_ARM_ONLY:-}" ] && [ -z "${FORWARD_BENCH_SATURATE_ONLY:-}" ]; }; then
    echo "The spool (relp, 64 KiB, 4 processes x 4 threads at 20,000 records/s for $seconds s, --state):"
    echo
    echo "| collector | written | arrived | spool bytes written per record |"
    echo "| --- | ---: | ---: | ---: |"
    for away in 0 1; do
        read -r written got bytes <<<"$(spool_run "$away")"
        [ "$got" -eq "$written" ] || { echo "spool: $((written - got)) of $written records lost" >&2; status=1; }
        echo "| $([ "$away" = 0 ] && echo there || echo "away while written") | $written | $got |" \
            "$(awk -v b="$bytes" -v n="$written" 'BEGIN {printf "%.1f", b / n}') |"
    done
    echo
    echo "An outage (relp, no collector; 1 process at 1,000 records/s for 10 s, rotating at 64 KiB):"
    echo
    echo "| row | written | arrived after | figure |"
    echo "| --- | ---: | ---: | ---: |"
    read -r written got cpu_ms wall_ms <<<"$(outage_run)"
    echo "| CPU per second of outage | $written | $got |" \
        "$(awk -v c="$cpu_ms" -v w="$wall_ms" 'BEGIN {printf "%.1f ms (%.2f%% of a core)", c * 1000 / w, c * 100 / w}') |"
    [ "$got" -eq "$written" ] || { echo "outage: $((written - got)) of $written records lost" >&2; status=1; }
    echo
fi
[ -z "${FORWARD_BENCH_SPOOL_ONLY:-}" ] || exit $status

if [ -n "${FORWARD_BENCH_SATURATE_ONLY:-}" ] || [ -z "${FORWARD_BENCH_ARM_ONLY:-}" ]; then
echo "Past the collector's rate (relp, 64 KiB, 4 processes x 4 threads for $seconds s): what the"
echo "collector received while the records were written, and until every one had arrived."
echo
echo "| records/s offered | written | received while writing (per s) | received in all | dropped past --max-backlog (said) | until the last arrived | forwarder CPU per record | send, recv, setsockopt per record |"
echo "| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
for rate in 60000 100000 160000; do
    read -r written during got write_ms all_ms cpu dropped sends recvs sockopts <<<"$(saturated relp 65536 "$rate")"
    echo "| $rate | $written | $during ($((during * 1000 / write_ms))/s) | $got | $dropped | $((all_ms / 1000)).$((all_ms % 1000 / 100)) s |" \
        "$cpu us | $sends, $recvs, $sockopts |"
done
echo
fi
[ -z "${FORWARD_BENCH_SATURATE_ONLY:-}" ] || exit $status

if [ -z "${FORWARD_BENCH_ARM_ONLY:-}" ]; then
echo "Each rate: 4 processes x 4 threads for $seconds s; lag: from the end of writing until the last record arrived."
echo
echo "| transport | rotation | records/s | written | lost | twice | lag | forwarder CPU per record |"
echo "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |"
for scheme in relp tcp; do
    for limit in 4096 65536; do
        for rate in 20000 40000 60000 80000 120000 160000; do
            read -r written got uniq lag cpu <<<"$(run "$scheme" "$limit" "$rate")"
            echo "| $scheme | $((limit / 1024)) KiB | $rate | $written | $((written - uniq)) |" \
                "$((got - uniq)) | $((lag / 1000)).$((lag % 1000 / 100)) s | $cpu us |"
            # Past the first rate that loses records, stop.
            [ "$uniq" -eq "$written" ] || break
        done
    done
done

# For comparison, rsyslog on the device (contrib/rsyslog/device.conf):
# imfile on the .1.txt files (as shipped) and on the .2.txt files.
device_run() {  # GENERATION RATE LIMIT: prints "written arrived unique"
    fresh
    mkdir -p "$work/device"
    sed -e "s|collector.example|127.0.0.1|" -e "s|port=\"2514\"|port=\"$relp_port\"|" \
        -e "s|\.1\.txt|.$1.txt|" contrib/rsyslog/device.conf >"$work/device.conf"
    sed -i "1i global(workDirectory=\"$work/device\")" "$work/device.conf"
    rsyslogd -n -f "$work/device.conf" -i "$work/device.pid" >>"$work/device.out" 2>&1 &
    local dev_pid=$! written
    sleep 1
    written=$("$load_bin" 4 4 "$2" "$seconds" "$3")
    sleep 5
    kill -TERM "$dev_pid"
    wait "$dev_pid" || true
    stop_collector KILL
    local got uniq
    got=$(sed -n 's/.* load: //p' "$work"/out/*.log | wc -l)
    uniq=$(sed -n 's/.* load: //p' "$work"/out/*.log | sort -u | wc -l)
    echo "$written $got $uniq"
}
echo
echo "| device side | rotation | records/s written | written | arrived | lost |"
echo "| --- | --- | ---: | ---: | ---: | ---: |"
for gen in 1 2; do
    for rate in 1000 10000; do
        read -r written got uniq <<<"$(device_run $gen $rate 4096)"
        echo "| rsyslog imfile on .$gen.txt | 4 KiB | $rate | $written | $uniq | $((written - uniq)) ($(((written - uniq) * 100 / written))%) |"
    done
done

fi

# Instructions per record of the ARM build on the device root (its C
# library, scripts/device-root.sh): two runs over files holding
# N and 2N records, the difference divided by N.  The root's /tmp is this
# run's, so that qemu's -L finds the files there.
device_root=$TRELVO_DEVICE_ROOT
mount --bind /tmp "$device_root/tmp"
insns() {  # SCHEME RECORDS
    local scheme=$1 n=$2 port opts=()
    case $scheme in
        relps | tls) fresh_tls && opts=("${tls_opts[@]}") ;;
        *) fresh ;;
    esac
    port=$tcp_port
    [ "$scheme" = relp ] || [ "$scheme" = relps ] && port=$relp_port
    "$load_bin" 1 1 1000000 "$(awk -v n="$n" 'BEGIN {print n / 1000000}')" $((1 << 30)) >/dev/null
    qemu-arm -cpu arm1176 -L "$device_root" \
        -plugin "$root/$build/qemu_insn.so${FORWARD_BENCH_TOP:+,top=$FORWARD_BENCH_TOP}" -d plugin \
        -D "$work/insns" "$root/$build_arm/tools/trelvo-cat" -f --forward \
        "$scheme://127.0.0.1:$port" "${opts[@]}" /tmp 2>>"$work/forwarder.err" &
    fwd_pid=$!
    local end=$(($(date +%s) + 120))
    while [ "$(arrived | wc -l)" -lt "$n" ] && [ "$(date +%s)" -lt "$end" ]; do sleep 0.2; done
    kill -TERM "$fwd_pid"
    wait "$fwd_pid" || true
    fwd_pid=""
    [ "$(arrived | wc -l)" -eq "$n" ] || echo "ARM run: $(arrived | wc -l) of $n arrived" >&2
    stop_collector KILL
    [ -z "${FORWARD_BENCH_TOP:-}" ] || grep '^symbol' "$work/insns" >"$root/$build/profile-$scheme-$n.txt"
    awk '/^instructions/ {print $2}' "$work/insns"
}
# The root's own rsyslogd doing the same job, under the same count:
# contrib/rsyslog/device.conf with imfile on the .2.txt files (which hold
# every record here: nothing rotates), omrelp, or omfwd with octet counting
# in its place, to the same collector.  It runs until every record arrived.
rsyslog_insns() {  # SCHEME RECORDS
    local scheme=$1 n=$2
    if [ "$scheme" = relps ]; then fresh_tls; else fresh; fi
    mkdir -p "$work/device"
    sed -e "s|collector.example|127.0.0.1|" -e "s|port=\"2514\"|port=\"$relp_port\"|" \
        -e "s|\.1\.txt|.2.txt|" contrib/rsyslog/device.conf >"$work/device.conf"
    # omrelp with tls="on" (the openssl driver), the device's certificate.
    if [ "$scheme" = relps ]; then
        sed -i "s|type=\"omrelp\"|type=\"omrelp\" tls=\"on\" tls.tlslib=\"openssl\" tls.cacert=\"$pki/ca.pem\" tls.mycert=\"$pki/device.pem\" tls.myprivkey=\"$pki/device.key\" tls.authMode=\"name\" tls.permittedPeer=[\"collector.fleet\"]|" \
            "$work/device.conf"
    fi
    if [ "$scheme" = tcp ]; then
        sed -i -e "s|type=\"omrelp\"|type=\"omfwd\" protocol=\"tcp\" TCP_Framing=\"octet-counted\"|" \
            -e "s|port=\"$relp_port\"|port=\"$tcp_port\"|" "$work/device.conf"
    fi
    sed -i "1i global(workDirectory=\"$work/device\")" "$work/device.conf"
    "$load_bin" 1 1 1000000 "$(awk -v n="$n" 'BEGIN {print n / 1000000}')" $((1 << 30)) >/dev/null
    qemu-arm -cpu arm1176 -L "$device_root" -plugin "$root/$build/qemu_insn.so" -d plugin \
        -D "$work/insns" "$device_root/usr/sbin/rsyslogd" -n -f "$work/device.conf" \
        -i "$work/device.pid" >>"$work/device.out" 2>&1 &
    local dev_pid=$! end=$(($(date +%s) + 120)) got=0
    while [ "$got" -lt "$n" ] && [ "$(date +%s)" -lt "$end" ]; do
        sleep 0.5
        got=$(cat "$work"/out/*.log 2>/dev/null | grep -c ' load: ' || true)
    done
    kill -TERM "$dev_pid"
    wait "$dev_pid" || true
    [ "$got" -eq "$n" ] || echo "rsyslog run: $got of $n arrived" >&2
    stop_collector KILL
    awk '/^instructions/ {print $2}' "$work/insns"
}

n=10000
echo
echo "ARM build on the device root (qemu-arm -cpu arm1176), $n and $((2 * n)) records, against"
echo "the root's rsyslogd (imfile, omfwd or omrelp; over TLS omrelp tls=\"on\" with openssl) on the same records:"
echo
echo "| transport | trelvo-cat instructions per record | target | rsyslogd instructions per record | trelvo-cat / rsyslogd |"
echo "| --- | ---: | ---: | ---: | ---: |"
for scheme in ${FORWARD_BENCH_SCHEMES:-tcp relp tls relps}; do
    i1=$(insns "$scheme" $n)
    i2=$(insns "$scheme" $((2 * n)))
    case $scheme in tcp) target=2500 ;; relp) target=3000 ;; tls) target=7500 ;; relps) target=8000 ;; esac
    per=$(((i2 - i1) / n))
    # rsyslog's own TLS over syslog (omfwd with a stream driver) is not on
    # the root (no rsyslog-openssl): no comparison for tls://.
    if [ "$scheme" = tls ]; then
        echo "| $scheme | $per ($i1 for $n, $i2 for $((2 * n))) | $target$([ "$per" -le "$target" ] || echo ": not met") | | |"
        continue
    fi
    r1=$(rsyslog_insns "$scheme" $n)
    r2=$(rsyslog_insns "$scheme" $((2 * n)))
    rper=$(((r2 - r1) / n))
    echo "| $scheme | $per ($i1 for $n, $i2 for $((2 * n))) | $target$([ "$per" -le "$target" ] || echo ": not met") |" \
        "$rper ($r1, $r2) | $(awk -v a="$per" -v b="$rper" 'BEGIN {printf "%.2f", a / b}')$([ $((2 * per)) -le "$rper" ] || echo ": more than half") |"
done
# The handshake: a session of one record over TLS, less one in clear text
# (certificates read, key exchange, both signatures checked).
echo
echo "| TLS session of 1 record, less the same in clear text | instructions |"
echo "| --- | ---: |"
for pair in "relps relp" "tls tcp"; do
    read -r with without <<<"$pair"
    h1=$(insns "$with" 1)
    h0=$(insns "$without" 1)
    echo "| $with:// (less $without://) | $((h1 - h0)) ($h1 - $h0) |"
done
exit $status
