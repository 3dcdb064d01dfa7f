#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# trelvo-cat --forward with two real rsyslogd collectors inside a network
# namespace of this test's own: the collector in use is cut off by an
# nftables rule that drops its packets both ways (no reset arrives, the
# connection stays open).  It must be given up within 10 s and the other
# must take over, the switch said once; over RELP every record arrives and
# at most one window (512) twice; once the cut is lifted, the forwarder goes
# back to its first choice when its hold (30 s) is over.  Over TCP the
# kernel's timeout gives it up alike, and what the cut collector's kernel
# never acknowledged goes to the other: every record arrives.  Needs root.
# usage: tests/failover/test.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build/native}
if [ -z "${TRELVO_FAILOVER_NS:-}" ]; then
    scripts/deps-no-start.sh rsyslog rsyslog-relp librelp0 iproute2 util-linux mount nftables
    ns=trelvo-failover-$$
    ip netns add "$ns"
    trap 'ip netns del "$ns"' EXIT
    ip -n "$ns" link set lo up
    st=0
    TRELVO_FAILOVER_NS=$ns ip netns exec "$ns" tests/lib/private-tmp.sh "$0" "$@" || st=$?
    exit $st
fi

# shellcheck source=tests/lib/collector.sh
. tests/lib/collector.sh
cat_bin=$root/$build/tools/trelvo-cat
load_bin=$root/$build/tests/trelvo_forward_load
base=$(mktemp -d /tmp/failover.XXXXXX)
passed=0 failed=0
coll_pid="" fwd_pid="" load_pid="" pids=()

cleanup() {
    local p
    for p in "${pids[@]}" $fwd_pid $load_pid; do kill -KILL "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    nft delete table inet trelvo_cut 2>/dev/null || true
}
trap cleanup EXIT

now_ms() { date +%s%3N; }

# Two collectors, "a" and "b", each with its work directory under $base.
start_collectors() {
    local name
    for name in a b; do
        work=$base/$name
        mkdir -p "$work"
        pick_ports
        write_config
        start_collector
        pids+=("$coll_pid")
        eval "${name}_relp=$relp_port ${name}_tcp=$tcp_port"
    done
    coll_pid=""
}

# Drops every packet to and from PORT, both ways, without a reset.
cut_off() {
    nft add table inet trelvo_cut
    nft add chain inet trelvo_cut out '{ type filter hook output priority 0; policy accept; }'
    nft add rule inet trelvo_cut out tcp dport "$1" drop
    nft add rule inet trelvo_cut out tcp sport "$1" drop
}
lift_cut() { nft delete table inet trelvo_cut; }

count_in() { cat "$base/$1"/out/*.log 2>/dev/null | grep -c ' tag="load" ' || true; }

# Waits up to SECONDS for PATTERN in the forwarder's standard error; prints
# the milliseconds it took.
wait_for_line() {  # PATTERN SECONDS
    local start end
    start=$(now_ms)
    end=$((SECONDS + $2))
    while [ $SECONDS -lt $end ]; do
        if grep -q -- "$1" "$base/forwarder.err"; then
            echo $(($(now_ms) - start))
            return 0
        fi
        sleep 0.1
    done
    echo never
    return 1
}

# SCHEME SECONDS_OF_LOAD: the forwarder on both collectors, the one it uses
# cut off 3 s into the load; sets cut (a or b), other, gave_up_ms, written.
scenario() {
    local scheme=$1 secs=$2 port_a port_b
    rm -rf "$base"/a "$base"/b /tmp/trelvo_pid*
    : >"$base/forwarder.err"
    start_collectors
    port_a=$a_relp port_b=$b_relp
    [ "$scheme" = tcp ] && port_a=$a_tcp port_b=$b_tcp
    "$cat_bin" -f --forward "$scheme://127.0.0.1:$port_a" --forward "$scheme://127.0.0.1:$port_b" \
        /tmp 2>>"$base/forwarder.err" &
    fwd_pid=$!
    "$load_bin" 2 2 1000 "$secs" 65536 >"$base/written" &
    load_pid=$!
    sleep 3
    if [ "$(count_in a)" -gt 0 ]; then
        cut=a other=b
    else
        cut=b other=a
    fi
    local cut_port
    cut_port=$(eval echo "\$${cut}_${scheme}")
    cut_off "$cut_port"
    gave_up_ms=$(wait_for_line "collector $scheme://127.0.0.1:$cut_port: .*; forwarding to $scheme://127.0.0.1:" 15) || true
    before_other=$(count_in "$other")
    sleep 2
    after_other=$(count_in "$other")
}

# Every record of the load at the two collectors together: "check" over a
# directory holding both outputs.
check_both() {  # ALLOWED_DUPLICATES [ALLOWED_LOST]
    work=$base/both
    rm -rf "$work"
    mkdir -p "$work/out"
    local name f
    for name in a b; do
        for f in "$base/$name"/out/*; do cp "$f" "$work/out/$name-${f##*/}"; done
    done
    check 2 2 $(($(cat "$base/written") / 4)) "$@"
}

wait_all() {  # SECONDS: until the load ended and everything arrived
    wait "$load_pid"
    load_pid=""
    local written end=$((SECONDS + $1))
    written=$(cat "$base/written")
    while [ $SECONDS -lt $end ] && [ $(($(count_in a) + $(count_in b))) -lt "$written" ]; do sleep 0.2; done
}

stop_scenario() {
    local p st=0
    kill -TERM "$fwd_pid"
    wait "$fwd_pid" || st=$?
    fwd_pid=""
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    pids=()
    nft delete table inet trelvo_cut 2>/dev/null || true
    return $st
}

report() {  # NAME STATUS
    work=$base
    result "$@"
}

echo "=== failover tests (in network namespace $TRELVO_FAILOVER_NS)"

# RELP: 50 s of load at 1,000 records/s; the cut is lifted once the other
# collector has taken over, and the forwarder goes back when the hold of
# the first is over.
st=0
scenario relp 50
echo "    relp: $cut cut off, given up after $gave_up_ms ms; $other took $before_other, then $after_other"
switches=$(grep -c "forwarding to" "$base/forwarder.err" || true)
{ [ "$gave_up_ms" != never ] && [ "$gave_up_ms" -le 10000 ] && [ "$after_other" -gt "$before_other" ] &&
    [ "$switches" -eq 1 ]; } || st=1
report "relp: a collector cut off without a reset is given up within 10 s, the other takes over, said once" $st
st=0
lift_cut
back_ms=$(wait_for_line "collector relp://127.0.0.1:$(eval echo "\$${cut}_relp") takes sessions again" 40) || st=1
echo "    back to $cut after $back_ms ms more"
wait_all 30
cut_before=$(count_in "$cut")
sleep 1
check_both 512 || st=1
[ "$(count_in "$cut")" -ge "$cut_before" ] || st=1
stop_scenario || st=1
report "relp: every record arrives, at most one window twice, and the forwarder goes back to its first choice" $st

# TCP: the kernel's own timeout (TCP_USER_TIMEOUT) gives the collector up.
st=0
scenario tcp 15
echo "    tcp: $cut cut off, given up after $gave_up_ms ms; $other took $before_other, then $after_other"
{ [ "$gave_up_ms" != never ] && [ "$gave_up_ms" -le 10000 ] && [ "$after_other" -gt "$before_other" ]; } || st=1
wait_all 20
written=$(cat "$base/written")
got=$(($(count_in a) + $(count_in b)))
echo "    $written written, $got arrived (what the cut collector's kernel never acknowledged went to the other)"
check_both 512 || st=1
stop_scenario || st=1
report "tcp: a collector cut off without a reset is given up within 10 s, the other takes over, every record arrives" $st

# A name for several addresses, looked up again at every connect: it
# first stands for 127.0.0.1 (nothing listens there) and 127.0.0.2
# (collector a); then for 127.0.0.1 and 127.0.0.3 (collector b), and a is
# killed.  Every record arrives, at a and then at b.
st=0
rm -rf "$base"/a "$base"/b /tmp/trelvo_pid*
: >"$base/forwarder.err"
work=$base/a
mkdir -p "$work"
pick_ports
for name in a b; do
    work=$base/$name
    mkdir -p "$work"
    write_config
    address=127.0.0.2
    [ $name = b ] && address=127.0.0.3
    sed -i "s|address=\"127.0.0.1\"|address=\"$address\"|g" "$work/collector.conf"
    rsyslogd -n -f "$work/collector.conf" -i "$work/rsyslogd.pid" >>"$work/rsyslogd.out" 2>&1 &
    pids+=($!)
    eval "${name}_pid=$!"
    for _ in $(seq 100); do
        ss -Hltn "src $address:$relp_port" | grep -q . && break
        sleep 0.05
    done
done
printf '127.0.0.1 collector.test\n127.0.0.2 collector.test\n' >"$base/hosts"
mount --bind "$base/hosts" /etc/hosts
echo "    collector.test stands for: $(getent ahosts collector.test | awk '$2 == "STREAM" {printf "%s ", $1}')(in this order)"
"$cat_bin" -f --forward "relp://collector.test:$relp_port" /tmp 2>>"$base/forwarder.err" &
fwd_pid=$!
"$load_bin" 2 2 1000 8 65536 >"$base/written" &
load_pid=$!
sleep 3
at_a=$(count_in a)
printf '127.0.0.1 collector.test\n127.0.0.3 collector.test\n' >"$base/hosts"
{ kill -KILL "$a_pid" && wait "$a_pid"; } 2>/dev/null || true
wait_all 20
at_b=$(count_in b)
echo "    $at_a at a while it stood for 127.0.0.2, then $at_b at b"
{ [ "$at_a" -gt 0 ] && [ "$at_b" -gt 0 ]; } || st=1
check_both 512 || st=1
stop_scenario || st=1
umount /etc/hosts
report "relp: a name looked up again at each connect, each of its addresses tried in turn" $st

rm -rf "$base"
echo "failover: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
