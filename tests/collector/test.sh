#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# trelvo-cat -f --forward against a real collector: rsyslogd -n with the
# configuration in contrib/rsyslog/, on ports of its own on 127.0.0.1, with
# its own work directory, started and stopped here (never the system's
# service).  Everything runs in a private /tmp.  Needs root.
# usage: tests/collector/test.sh [BUILD_DIR [ARM_BUILD_DIR]]
#   BUILD_DIR      the native build (default build/native)
#   ARM_BUILD_DIR  also run the ARM build's trelvo-cat under qemu-arm
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build/native}
arm_build=${2:-}
if [ -z "${TRELVO_COLLECTOR_TEST_INSIDE:-}" ]; then
    scripts/deps-no-start.sh rsyslog rsyslog-relp librelp0 iproute2 util-linux mount strace
    TRELVO_COLLECTOR_TEST_INSIDE=1 exec tests/lib/private-tmp.sh "$0" "$@"
fi

# shellcheck source=tests/lib/collector.sh
. tests/lib/collector.sh
cat_bin=$root/$build/tools/trelvo-cat
load_bin=$root/$build/tests/trelvo_forward_load
relp_send_bin=$root/$build/tests/trelvo_forward_relp_send
work=$(mktemp -d /tmp/collector.XXXXXX)
passed=0 failed=0
coll_pid="" fwd_pid=""

trap stop_all EXIT

# A plain run: PROCESSES THREADS RATE SECONDS LIMIT URL-SCHEME.
steady() {
    local p=$1 t=$2 rate=$3 secs=$4 limit=$5 scheme=$6 port
    port=$relp_port
    [ "$scheme" = tcp ] && port=$tcp_port
    start_forwarder "$scheme://127.0.0.1:$port" --state "$work/state"
    local written
    written=$("$load_bin" "$p" "$t" "$rate" "$secs" "$limit")
    wait_for "$written" 30
    stop_forwarder && check "$p" "$t" $((written / p / t)) 0
}

echo "=== collector tests (rsyslogd $(rsyslogd -v | awk 'NR==1 {print $2}'))"

fresh
st=0
steady 4 4 10000 4 4096 relp || st=$?
result "relp: 4 processes x 4 threads, 10,000 records/s, rotating at 4 KiB: every record once" $st

fresh
st=0
steady 4 4 20000 4 65536 relp || st=$?
result "relp: 4 processes x 4 threads, 20,000 records/s, rotating at 64 KiB: every record once" $st

fresh
st=0
steady 2 2 5000 3 65536 tcp || st=$?
result "tcp: octet-counted to imtcp, 5,000 records/s: every record once" $st

# The collector dies (SIGKILL) for 3 s in the middle: the files are the
# buffer, and what was in flight may come twice.
fresh
st=0
killed_midway 256 "relp://127.0.0.1:$relp_port" || st=$?
result "relp: collector killed for 3 s mid-way: nothing lost" $st

# The forwarder is stopped (SIGTERM, or SIGHUP as from a closed terminal)
# and started again with its state: nothing lost, nothing twice.  The files
# must outlive the pause: 64 KiB at 2,000/s.  The state's directory does not
# exist at first: it is made, 0700.
for sig in TERM HUP; do
    fresh
    st=0
    state=$work/lib/trelvo/forward.state
    start_forwarder "relp://127.0.0.1:$relp_port" --state "$state"
    "$load_bin" 4 4 2000 6 65536 >"$work/written" &
    load_pid=$!
    sleep 2
    stop_forwarder "$sig" || st=$?
    [ "$(stat -c %a "$work/lib/trelvo")" = 700 ] || { echo "    state directory: $(stat -c %a "$work/lib/trelvo")"; st=1; }
    sleep 0.5
    start_forwarder "relp://127.0.0.1:$relp_port" --state "$state"
    wait "$load_pid"
    written=$(cat "$work/written")
    wait_for "$written" 30
    { [ $st -eq 0 ] && stop_forwarder && check 4 4 $((written / 16)) 0; } || st=$?
    result "relp: forwarder stopped (SIG$sig) and started with --state mid-way, its directory made: nothing lost, nothing twice" $st
done

# A restart during an outage: no collector while 4 threads write 16,000
# records rotating at 64 KiB, so the forwarder holds deleted files it cannot
# send; it is stopped (SIGTERM) or killed (SIGKILL) once each of them is in
# the spool beside its state (no descriptor of it left open to a deleted
# file), then started again with that state as the collector comes up:
# every record arrives, and none twice (nothing was acknowledged before).
held_deleted() {  # PID: descriptors of it open to deleted log files
    { find "/proc/$1/fd" -type l -lname '/tmp/trelvo_pid*(deleted)' 2>/dev/null || true; } | wc -l
}
spool_files() {  # STATE: files in the spool beside it
    { find "$1.spool" -type f 2>/dev/null || true; } | wc -l
}
restart_in_outage() {  # SIGNAL
    local state=$work/lib/forward.state written spooled=0 held=0 left
    stop_collector
    start_forwarder "relp://127.0.0.1:$relp_port" --state "$state"
    written=$("$load_bin" 1 4 2000 8 65536)
    for _ in $(seq 600); do  # 60 s: only a hang takes that long
        held=$(held_deleted "$fwd_pid")
        spooled=$(spool_files "$state")
        [ "$held" -eq 0 ] && [ "$spooled" -ge 4 ] && break
        sleep 0.1
    done
    echo "    $written written; $spooled files in the spool, $held deleted files held at the SIG$1"
    kill "-$1" "$fwd_pid"
    wait "$fwd_pid" 2>/dev/null || true
    fwd_pid=""
    start_collector
    start_forwarder "relp://127.0.0.1:$relp_port" --state "$state"
    wait_for "$written" 120 unique  # generous: the ARM build runs under qemu
    stop_forwarder && check 1 4 $((written / 4)) 0 || return 1
    left=$(spool_files "$state")
    [ "$left" -eq 0 ] || { echo "    $left files left in the spool"; return 1; }
}
for sig in TERM KILL; do
    fresh
    st=0
    restart_in_outage "$sig" || st=$?
    result "relp: forwarder stopped (SIG$sig) while the collector is away and deleted files are held, then started with its state: the spool sends them, nothing lost" $st
done

# A program logs 3 records, the forwarder ships them and stops; the program
# starts again in a fresh pid namespace (or the device reboots onto a fresh
# tmpfs), so its new file has the same name and inode, and 6 records: all
# 6 are shipped after the restart.  The file belongs to another user
# (nobody): every message says so, and the JSON has it.
fresh
st=0
log=/tmp/trelvo_pid7_tid7.2.txt
for i in 0 1 2; do printf '17979597%02d.000000 pid:7 tid:7 boot: first run %d\n' "$i" "$i"; done >"$log"
chown 65534 "$log"
inode=$(stat -c %i "$log")
first_bytes=$(head -n 1 "$log" | wc -c)
start_forwarder "relp://127.0.0.1:$relp_port" --state "$work/state"
for _ in $(seq 100); do [ "$(arrived_count)" -ge 3 ] && break; sleep 0.05; done
stop_forwarder || st=1
for i in 0 1 2 3 4 5; do printf '17979598%02d.000000 pid:7 tid:7 boot: second run %d\n' "$i" "$i"; done >"$log"
[ "$(stat -c %i "$log")" = "$inode" ] || { echo "    not the same inode"; st=1; }
start_forwarder "relp://127.0.0.1:$relp_port" --state "$work/state"
for _ in $(seq 100); do [ "$(arrived_count)" -ge 9 ] && break; sleep 0.05; done
sleep 0.3
stop_forwarder || st=1
first=$(grep -c '\] first run' "$work"/out/*.log || true)
second=$(grep -c '\] second run' "$work"/out/*.log || true)
owned=$(grep -c ' uid="65534" origin="' "$work"/out/*.log || true)
owned_json=$(grep -c '"uid":"65534"' "$work"/out/*.json || true)
echo "    first run: $first of 3, second run: $second of 6, uid=\"65534\": $owned (JSON $owned_json) of 9"
{ [ "$first" -eq 3 ] && [ "$second" -eq 6 ] && [ "$owned" -eq 9 ] && [ "$owned_json" -eq 9 ]; } || st=1
# Each record's origin in the JSON: the file's device and inode, and its
# offset (the lines of each run are of one length).
second_bytes=$(head -n 1 "$log" | wc -c)
want_origins=$({
    for i in 0 1 2; do echo "$(stat -c %d:%i "$log"):$((i * first_bytes))"; done
    for i in 0 1 2 3 4 5; do echo "$(stat -c %d:%i "$log"):$((i * second_bytes))"; done
} | sort)
got_origins=$(sed -n 's/.*"origin":"\([0-9:]*\)".*/\1/p' "$work"/out/*.json | sort)
[ "$got_origins" = "$want_origins" ] || { echo "    origins in the JSON: ${got_origins//$'\n'/ }, not ${want_origins//$'\n'/ }"; st=1; }
result "relp: a new file with the name and inode of one shipped before is shipped whole; the owner's uid and the record's origin in every message" $st

# A RELP collector that refuses messages (answers 500): a refused record
# never counts as arrived; it is sent again with a growing back-off, and
# the outage is reported once; refused a third time, it is set aside (said,
# left in its file) and the rest goes on.  Ten records of one file, the
# sixth refused twice or for ever, or every one for ever.
refusing() {  # MARKER TIMES SECONDS [MODE [RECORDS]]: starts the fake collector and the forwarder, stops it
    local records=${5:-10}
    rm -f /tmp/trelvo_pid* "$work"/fake.* "$work/state"
    python3 tests/lib/fake_relp.py "$work/fake.port" "$work/fake.stored" "$work/fake.connections" "$1" "$2" ${4:-} &
    local fake_pid=$!
    for _ in $(seq 100); do [ -s "$work/fake.port" ] && break; sleep 0.05; done
    for i in $(seq 0 $((records - 1))); do printf '1797959%03d.000000 pid:5 tid:6 t: record %d\n' "$i" "$i"; done >/tmp/trelvo_pid5_tid6.2.txt
    : >"$work/forwarder.err"
    start_forwarder "relp://127.0.0.1:$(cat "$work/fake.port")" --state "$work/state"
    sleep "$3"
    fst=0
    kill -TERM "$fwd_pid"
    wait "$fwd_pid" || fst=$?
    fwd_pid=""
    kill "$fake_pid"
    wait "$fake_pid" 2>/dev/null || true
    refusals=$(grep -c "refused a message" "$work/forwarder.err" || true)
    set_aside=$(grep -c "set aside after 3 refusals" "$work/forwarder.err" || true)
    connections=$(wc -l <"$work/fake.connections")
    offset=$(awk 'NR == 2 {print $3}' "$work/state")
    stored=$(sed -n 's/.*\] record \([0-9]*\)$/\1/p' "$work/fake.stored" 2>/dev/null | sort -un | wc -l)
    echo "    exit $fst, $connections connections, $refusals refusal reports, $set_aside set aside, $stored of $records records stored, state at $offset"
}
fresh
st=0
refusing "record 5" 2 3
{ [ "$fst" -eq 0 ] && [ "$stored" -eq 10 ] && [ "$refusals" -eq 1 ] && [ "$set_aside" -eq 0 ] &&
    [ "$offset" -eq 420 ]; } || st=1
result "relp: a record refused twice (RELP 500) is sent again until it is taken; one report" $st
st=0
refusing "record 5" -1 4
{ [ "$fst" -eq 1 ] && [ "$stored" -eq 9 ] && [ "$set_aside" -eq 1 ] && [ "$offset" -eq 420 ] &&
    ! grep -q '\] record 5$' "$work/fake.stored"; } || st=1
result "relp: a record refused for ever is set aside after three refusals, said once, the rest arrives, exit 1" $st
st=0
refusing "" -1 3
# Each record is set aside in turn (lines of 42 bytes): the state is just
# past the last one, none counted as arrived.
{ [ "$fst" -eq 1 ] && [ "$stored" -eq 0 ] && [ "$refusals" -eq 1 ] && [ "$offset" -eq $((42 * set_aside)) ] &&
    [ "$connections" -le 7 ]; } || st=1
result "relp: every record refused: a growing back-off, one report, each set aside after three refusals, exit 1" $st

# A collector that answers "open" with garbage, or does not offer syslog:
# a clear error, once, retried with a back-off; nothing counts as sent.
for mode in garbage nosyslog; do
    st=0
    refusing "" 0 2 "$mode"
    head -1 "$work/forwarder.err" | sed 's/^/    /'
    case $mode in
        garbage) why="RELP protocol error: a frame that does not start with its number" ;;
        nosyslog) why="the collector does not offer RELP's syslog command" ;;
    esac
    { [ "$fst" -eq 0 ] && [ "$stored" -eq 0 ] && [ "$offset" -eq 0 ] && [ "$connections" -le 6 ] &&
        [ "$(grep -c . "$work/forwarder.err")" -eq 2 ] &&
        grep -q "failed to connect to 127.0.0.1 port [0-9]*: $why; retrying" "$work/forwarder.err"; } || st=1
    result "relp: a collector that $([ $mode = garbage ] && echo "answers garbage" || echo "does not offer syslog"): a clear error, retried, nothing counted as sent" $st
done

# A collector that takes sessions and breaks them after three messages
# (serverclose, or garbage in place of an answer): the back-off grows as
# it would for a refused connection (not reset at each session), the
# outage is said once (twice when the first break showed only as a reset,
# the garbage that came before it unread: then what the collector sent is
# said too) and no recovery is said; nothing unanswered counts as sent.
# 200 records, 6 s: 0.1 + 0.2 + ... + 3.2 s between sessions.
for mode in serverclose garbage-later; do
    st=0
    refusing nomatch 0 6 "$mode" 200
    # The state's offset is just past the last record confirmed (lines of 42 or 43 bytes).
    confirmed=$(head -c "${offset:-0}" /tmp/trelvo_pid5_tid6.2.txt | wc -l)
    reports=$(grep -c "; retrying" "$work/forwarder.err" || true)
    recoveries=$(grep -c ": connected" "$work/forwarder.err" || true)
    echo "    $confirmed confirmed, $reports outage reports, $recoveries recoveries"
    said_once=0
    [ "$reports" -eq 1 ] && said_once=1
    [ "$reports" -eq 2 ] && head -1 "$work/forwarder.err" | grep -q ': Connection reset by peer; retrying$' &&
        ! grep -q 'Connection reset by peer' <(sed 1d "$work/forwarder.err") && said_once=1
    { [ "$fst" -eq 0 ] && [ "$connections" -le 10 ] && [ "$connections" -ge 4 ] && [ "$said_once" -eq 1 ] &&
        [ "$recoveries" -eq 0 ] && [ "$confirmed" -le "$stored" ] && [ "$stored" -ge $((3 * (connections - 1))) ]; } || st=1
    result "relp: a collector that breaks every session ($mode): a growing back-off, one report, nothing unanswered counted" $st
done

# tcp:// to rsyslogd's RELP port: imrelp closes the connection at the
# first frame.  Said once, with the hint; nothing is taken as delivered
# (the state stays at 0: the next run sends it all, so the stop is no
# failure).
fresh
st=0
for i in $(seq 0 9); do printf '17979596%02d.000000 pid:5 tid:6 t: record %d\n' "$i" "$i"; done >/tmp/trelvo_pid5_tid6.2.txt
: >"$work/forwarder.err"
start_forwarder "tcp://127.0.0.1:$relp_port" --state "$work/state"
sleep 3
fst=0
kill -TERM "$fwd_pid"
wait "$fwd_pid" || fst=$?
fwd_pid=""
offset=$(awk 'NR == 2 {print $3}' "$work/state")
head -1 "$work/forwarder.err" | sed 's/^/    /'
echo "    exit $fst, state at $offset, $(arrived_count) arrived"
{ [ "$fst" -eq 0 ] && [ "$offset" -eq 0 ] && [ "$(grep -c "a RELP port?" "$work/forwarder.err")" -eq 1 ]; } || st=1
result "tcp: a RELP port behind tcp:// is said, and nothing counts as delivered" $st

# Connection errors say why, as curl does.
free_port=$(pick_ports && echo "$relp_port")
for url in "relp://127.0.0.1:$free_port" relp://nosuch.invalid:2514 "tcp://127.0.0.1:$free_port"; do
    st=0
    : >"$work/forwarder.err"
    start_forwarder "$url"
    sleep 0.5
    kill -TERM "$fwd_pid"
    wait "$fwd_pid" || true
    fwd_pid=""
    head -1 "$work/forwarder.err" | sed 's/^/    /'
    case $url in
        *nosuch*) grep -q ": could not resolve host nosuch.invalid: " "$work/forwarder.err" || st=1 ;;
        *) grep -q ": failed to connect to 127.0.0.1 port ${url##*:}: Connection refused; retrying" "$work/forwarder.err" || st=1 ;;
    esac
    result "${url%%:*}: a collector that cannot be reached: the message says why" $st
done

# Sessions renewed every 100 frames (as they are before their numbers
# pass 999,999,999): rsyslogd takes every one, each message once.
fresh
st=0
"$relp_send_bin" 127.0.0.1 "$relp_port" 5000 100 >"$work/relp-send.out" 2>>"$work/forwarder.err" || st=1
for _ in $(seq 100); do
    [ "$(grep -c ' message ' "$work/out/relp-renewal.log" 2>/dev/null)" -ge 5000 ] && break
    sleep 0.05
done
got=$(sed -n 's/.* message \([0-9]*\)$/\1/p' "$work/out/relp-renewal.log" 2>/dev/null | sort -un | wc -l)
all=$(grep -c ' message ' "$work/out/relp-renewal.log" 2>/dev/null || true)
echo "    5000 sent over $(( (5000 + 97) / 98 )) sessions, $(cat "$work/relp-send.out") confirmed, $all arrived ($got different)"
{ [ "$got" -eq 5000 ] && [ "$all" -eq 5000 ]; } || st=1
result "relp: sessions renewed where their numbers end: rsyslogd takes them all, each message once" $st

# While the collector is away, at most --max-backlog bytes of deleted files
# are kept; what is let go is reported, and all the rest arrives.
fresh
st=0
stop_collector
start_forwarder "relp://127.0.0.1:$relp_port" --state "$work/state" --max-backlog 64K
"$load_bin" 2 2 4000 2 4096 >"$work/written"
written=$(cat "$work/written")
sleep 0.5
start_collector
dropped=0
for _ in $(seq 50); do
    dropped=$(sed -n 's/.*dropped \([0-9]*\) records.*/\1/p' "$work/forwarder.err" | awk '{s += $1} END {print s + 0}')
    [ $(($(arrived | wc -l) + dropped)) -ge "$written" ] && break
    sleep 0.2
done
got=$(arrived | wc -l)
uniq_got=$(arrived | sort -u | wc -l)
echo "    $written written, $got arrived, $dropped reported dropped"
{ stop_forwarder && [ "$dropped" -gt 0 ] && [ $((got + dropped)) -eq "$written" ] &&
    [ "$uniq_got" -eq "$got" ]; } || st=$?
result "relp: collector away, --max-backlog 64K: drops reported, the rest arrives" $st

# The collector away, 40 deleted files held: while nothing can be sent the
# forwarder does no work per held file (it used to look at each, fstat, at
# every wake-up), however often the file in use is written to.  Counted by
# strace over 100 records written 20 ms apart: at most 5 looks per record
# and 10 per held file (a look a second at what deleted files hold).
fresh
st=0
stop_collector
# 3,000 records first: more than the forwarder takes from its files while
# nothing is confirmed, so the 40 files' records stay in them.
for i in $(seq 0 2999); do printf '1797959500.%06d pid:5 tid:5 t: early %d\n' "$i" "$i"; done >/tmp/trelvo_pid5_tid5.2.txt
start_forwarder "relp://127.0.0.1:$relp_port" --max-backlog 64M
for i in $(seq 100 139); do printf '1797959600.000000 pid:%d tid:%d t: held\n' "$i" "$i" >"/tmp/trelvo_pid${i}_tid$i.2.txt"; done
held=0
for _ in $(seq 100); do
    held=$(find "/proc/$fwd_pid/fd" -lname '/tmp/trelvo_pid1[0-3]?_tid*' | wc -l)
    [ "$held" -ge 40 ] && break
    sleep 0.05
done
rm -f /tmp/trelvo_pid1[0-3]?_tid*
strace -c -f -p "$fwd_pid" -o "$work/strace" 2>/dev/null &
strace_pid=$!
sleep 0.5
for i in $(seq 0 99); do
    printf '17979596%02d.000000 pid:5 tid:6 t: record %d\n' $((i % 100)) "$i" >>/tmp/trelvo_pid5_tid6.2.txt
    sleep 0.02
done
kill -INT "$strace_pid"
wait "$strace_pid" || true
looks=$(awk '$NF ~ /stat/ {s += ($4 ~ /^[0-9]+$/ ? $4 : $3)} END {print s + 0}' "$work/strace")
echo "    $held deleted files held; $looks stat calls for 100 records written (at most $((5 * 100 + 10 * 40)))"
{ { stop_forwarder || true; } && [ "$held" -ge 40 ] && [ "$looks" -le $((5 * 100 + 10 * 40)) ]; } || st=1
result "relp: collector away, 40 deleted files held: no work per held file at each write" $st

# SIGTERM while the collector is away (dead, or hung so that nothing is
# answered): the forwarder ends within a few seconds and writes its state.
for how in KILL STOP; do
    fresh
    st=0
    start_forwarder "relp://127.0.0.1:$relp_port" --state "$work/state"
    "$load_bin" 2 2 4000 1 4096 >/dev/null
    kill "-$how" "$coll_pid"
    "$load_bin" 2 2 4000 1 4096 >/dev/null
    begin=$(date +%s%N)
    kill -TERM "$fwd_pid"
    fst=0
    wait "$fwd_pid" || fst=$?
    fwd_pid=""
    took=$((($(date +%s%N) - begin) / 1000000))
    echo "    ended after $took ms with status $fst"
    { [ "$took" -le 5000 ] && [ "$fst" -le 1 ] && grep -q '^trelvo-forward-state 2$' "$work/state"; } || st=1
    [ "$how" = STOP ] && kill -CONT "$coll_pid"
    stop_collector KILL
    result "relp: SIGTERM with the collector $([ $how = KILL ] && echo dead || echo hung): ends within 5 s, state written" $st
done

# A record planted by another user, 200 kB (a header and 3,000
# continuation lines), before 2,000 records of a program, to imrelp with
# oversizeMode="abort" (it ends the session on a message longer than its
# maxDataSize, rsyslog's maxMessageSize): at the default --max-message no
# message is longer, so every record behind it arrives, and the cut is said.
fresh
st=0
stop_collector
sed -i 's|input(type="imrelp" |input(type="imrelp" oversizeMode="abort" |' "$work/collector.conf"
grep -q 'oversizeMode="abort"' "$work/collector.conf" || st=1
start_collector
{
    printf '1797959600.000000 pid:4242 tid:4242 big: start\n'
    for i in $(seq 3000); do printf 'continuation line %04d ........................................\n' "$i"; done
} >/tmp/trelvo_pid4242_tid4242.2.txt
for i in $(seq 0 1999); do printf '1797959601.%06d pid:5 tid:5 load: behind %d\n' "$i" "$i"; done >/tmp/trelvo_pid5_tid5.2.txt
: >"$work/forwarder.err"
start_forwarder "relp://127.0.0.1:$relp_port"
wait_for 2001 30 || true
stop_forwarder || st=1
behind=$(arrived | grep -c '^behind ' || true)
echo "    $behind of 2000 behind the planted record; $(grep -c . "$work/forwarder.err") lines on standard error"
{ [ "$behind" -eq 2000 ] &&
    grep -q 'trelvo_pid4242_tid4242.2.txt: a record longer than 8096 bytes cut (at offset 0)' "$work/forwarder.err"; } || st=1
result "relp: a planted 200 kB record before 2,000 to imrelp with oversizeMode=\"abort\": cut to 8096 bytes, said, and every record behind it arrives" $st

# The ARM build under qemu-arm, to imtcp and imrelp.
if [ -n "$arm_build" ]; then
    fresh
    st=0
    arm_cat=$(mktemp /tmp/arm-trelvo-cat.XXXXXX)  # outside $work, which each scenario empties
    printf '#!/bin/sh\nexec qemu-arm -cpu arm1176 -L /usr/arm-linux-gnueabi %s "$@"\n' \
        "$root/$arm_build/tools/trelvo-cat" >"$arm_cat"
    chmod +x "$arm_cat"
    native_bin=$cat_bin
    cat_bin=$arm_cat
    steady 2 2 2000 3 65536 tcp || st=$?
    result "tcp: the ARM build under qemu-arm, 2,000 records/s: every record once" $st
    fresh
    st=0
    steady 2 2 2000 3 65536 relp || st=$?
    result "relp: the ARM build under qemu-arm, 2,000 records/s: every record once" $st
    for sig in TERM KILL; do
        fresh
        st=0
        restart_in_outage "$sig" || st=$?
        result "relp: the ARM build under qemu-arm stopped (SIG$sig) while the collector is away, then started with its state: the spool sends the deleted files' records" $st
    done
    cat_bin=$native_bin
fi

echo "collector: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
