#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# contrib/init/trelvo-forward, the forwarder for runit or BusyBox init, run
# as such a supervisor runs it, with settings as in
# /etc/default/trelvo-forward: unconfigured it says so and does not forward
# (under runsv the service goes down); a usage error is waited on before the
# script exits; a signal during a wait leaves no sleep behind; configured,
# every record reaches a collector rsyslogd of its own on 127.0.0.1, and
# SIGTERM ends it with status 0 and its state written in a state directory
# it made (mode 0700).  In a private /tmp.  Needs root.
# usage: tests/service/test.sh [BUILD_DIR]   (default build/native)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build/native}
if [ -z "${TRELVO_COLLECTOR_TEST_INSIDE:-}" ]; then
    scripts/deps-no-start.sh rsyslog rsyslog-relp librelp0 iproute2 util-linux mount procps runit
    TRELVO_COLLECTOR_TEST_INSIDE=1 exec tests/lib/private-tmp.sh "$0" "$@"
fi

checks="service-test"
# shellcheck source=tests/lib/checks.sh
. tests/lib/checks.sh
# shellcheck source=tests/lib/collector.sh
. tests/lib/collector.sh
work=$(mktemp -d /tmp/service.XXXXXX)
coll_pid="" fwd_pid="" runsv_pid=""
stop_runsv() {
    if [ -n "$runsv_pid" ]; then
        sv force-stop "$svdir" >/dev/null 2>&1 || true
        kill "$runsv_pid" 2>/dev/null || true
        wait "$runsv_pid" 2>/dev/null || true
        runsv_pid=""
    fi
}
trap 'stop_runsv; stop_all' EXIT
service=$root/contrib/init/trelvo-forward
export PATH=$root/$build/tools:$PATH TRELVO_FORWARD_DEFAULTS=$work/default
export TRELVO_FORWARD_STATE_DIR=$work/state/trelvo

# settings VALUE: the settings as shipped, the collector set to VALUE.
settings() {
    sed -e "s|^TRELVO_COLLECTOR=.*|TRELVO_COLLECTOR=$1|" contrib/systemd/trelvo-forward.default >"$work/default"
}
# The pids of the children of PID named NAME (none: ps fails, which is no error).
children() { { ps -o pid= -o comm= --ppid "$1" || true; } | awk -v n="$2" '$2 == n {print $1}'; }
# A pid ended: gone, or reused by another program than NAME.
ended() { ! ps -o comm= -p "$1" | grep -qx "$2"; }

# Without a supervisor's service directory: the script says so, waits the
# idle time and exits with its status; a usage error (a mistyped URL, exit
# 2 of trelvo-cat) is waited on too.  Each case: collector, status, the
# message's last line.
while IFS='|' read -r collector status said; do
    settings "$collector"
    start=$SECONDS st=0
    out=$(TRELVO_FORWARD_IDLE=2 "$service") || st=$?
    last=${out##*$'\n'}
    [ "$st" -eq "$status" ] && [ "$last" = "${said//@/$work/default}" ] ||
        fail "collector '$collector': status $st, said '$out'"
    [ $((SECONDS - start)) -ge 2 ] || fail "collector '$collector': exited after $((SECONDS - start)) s, not after the 2 s idle"
    [ ! -e "$TRELVO_FORWARD_STATE_DIR/forward.state" ] || fail "collector '$collector': it wrote a state"
    ok "collector '$collector': status $status after the idle wait, says: $last"
done <<'CASES'
|1|trelvo-forward: no TRELVO_COLLECTOR in @: not forwarding
relp//127.0.0.1:2514|2|trelvo-forward: trelvo-cat ended with status 2; exiting in 2 s
CASES
grep -q 'usage error: check TRELVO_COLLECTOR, TRELVO_TLS_OPTIONS and TRELVO_FORWARD_OPTIONS' <<<"$out" ||
    fail "a usage error is not named with every setting it may be in: $out"

# The systemd unit restarts trelvo-cat on a failure, but not on a usage
# error (a restart does not mend it): the status trelvo-cat gives one is
# among RestartPreventExitStatus.
unit=contrib/systemd/trelvo-forward.service
usage_st=0
trelvo-cat -f --forward relp//127.0.0.1:2514 /tmp 2>/dev/null || usage_st=$?
prevent=$(sed -n 's/^RestartPreventExitStatus=//p' "$unit")
{ grep -qx 'Restart=on-failure' "$unit" && [ "$usage_st" -eq 2 ] && [[ " $prevent " == *" $usage_st "* ]]; } ||
    fail "$unit: a usage error (status $usage_st) is restarted (RestartPreventExitStatus=$prevent)"
ok "$unit: restarted on a failure, not on a usage error (status $usage_st)"

# A SIGTERM during the wait (sv restart, shutdown) ends it at once, and its
# sleep with it, for both waits.
for collector in "" relp//127.0.0.1:2514; do
    settings "$collector"
    TRELVO_FORWARD_IDLE=60 "$service" >/dev/null &
    script=$!
    sleeper=
    for _ in $(seq 100); do
        sleeper=$(children "$script" sleep)
        [ -n "$sleeper" ] && break
        sleep 0.05
    done
    [ -n "$sleeper" ] || fail "collector '$collector': no sleep of its own to wait with"
    start=$SECONDS
    kill -TERM "$script"
    wait "$script" || true
    [ $((SECONDS - start)) -le 2 ] || fail "collector '$collector': SIGTERM took $((SECONDS - start)) s"
    for _ in $(seq 40); do ended "$sleeper" sleep && break; sleep 0.05; done
    ended "$sleeper" sleep || fail "collector '$collector': its sleep $sleeper outlived it"
done
ok "SIGTERM during either wait ends the script at once and leaves no sleep behind"

# Under runsv, as /etc/sv/trelvo-forward/run: unconfigured, the service goes
# down and sv status says so; a usage error keeps one run waiting (no tight
# restarts), and sv restart leaves no sleep behind.
svdir=$work/sv/trelvo-forward
mkdir -p "$svdir"
install -m 755 "$service" "$svdir/run"
sv_status() { sv status "$svdir" 2>&1; }
until_status() {  # PATTERN: within 10 s, sv status matches PATTERN
    for _ in $(seq 200); do
        [[ $(sv_status) =~ $1 ]] && return 0
        sleep 0.05
    done
    return 1
}
settings ""
TRELVO_FORWARD_IDLE=60 runsv "$svdir" >"$work/runsv.out" 2>&1 &
runsv_pid=$!
until_status '^down: .*normally up' || fail "runsv, unconfigured: sv status says '$(sv_status)'"
sleep 1
[[ $(sv_status) =~ ^down: ]] || fail "runsv, unconfigured: it was started again: $(sv_status)"
[ "$(grep -c 'no TRELVO_COLLECTOR' "$work/runsv.out")" -eq 1 ] || fail "runsv, unconfigured: $(cat "$work/runsv.out")"
ok "runsv, unconfigured: the service goes down (sv status: $(sv_status | cut -d';' -f1)), said once: $(cat "$work/runsv.out")"
settings relp//127.0.0.1:2514
: >"$work/runsv.out"
sv up "$svdir"
until_status '^run: ' || fail "runsv: sv up gives '$(sv_status)'"
for _ in $(seq 200); do
    grep -q 'usage error' "$work/runsv.out" && break
    sleep 0.05
done
sleep 2
[ "$(grep -c 'usage error' "$work/runsv.out")" -eq 1 ] || fail "runsv, usage error, restarted: $(cat "$work/runsv.out")"
[[ $(sv_status) =~ ^run:\ .*\(pid\ ([0-9]+)\) ]] || fail "runsv, usage error: $(sv_status)"
run_pid=${BASH_REMATCH[1]}
sleeper=$(children "$run_pid" sleep)
[ -n "$sleeper" ] || fail "runsv, usage error: the run script waits with no sleep of its own"
sv restart "$svdir" >/dev/null
until_status "^run: .*\\(pid [0-9]+\\)" && ! [[ $(sv_status) == *"(pid $run_pid)"* ]] ||
    fail "runsv: sv restart gives '$(sv_status)'"
for _ in $(seq 40); do ended "$sleeper" sleep && break; sleep 0.05; done
ended "$sleeper" sleep || fail "sv restart left the run script's sleep $sleeper behind"
stop_runsv
ok "runsv, usage error: one run waits (said once in 2 s), sv restart starts another and leaves no sleep behind"

# Configured: relp:// to the collector, as a list with one that refuses
# (whichever the host prefers, the records reach the one that is there),
# an option passed through.
fresh
sed -e "s|^TRELVO_COLLECTOR=.*|TRELVO_COLLECTOR=\"relp://127.0.0.1:1 relp://127.0.0.1:$relp_port\"|" \
    -e 's|^TRELVO_FORWARD_OPTIONS=.*|TRELVO_FORWARD_OPTIONS="--sd-id fleet@12345"|' \
    -e 's|^TRELVO_HOSTNAME=.*|TRELVO_HOSTNAME=dev-svc1|' \
    contrib/systemd/trelvo-forward.default >"$work/default"
"$service" >"$work/forwarder.err" &
fwd_pid=$!
for i in 1 2 3; do
    printf '%s\n' "179795962$i.208483 pid:4242 tid:4242 svc: record $i" >>/tmp/trelvo_pid4242_tid4242.2.txt
done
for _ in $(seq 100); do
    [ "$(arrived_count)" -ge 3 ] && break
    sleep 0.05
done
stop_forwarder || fail "SIGTERM: $(cat "$work/forwarder.err")"
got=$(cat "$work"/out/*.log 2>/dev/null | sed -n 's/.*\[fleet@12345 tid="4242" tag="svc" file="[^"]*" uid="[0-9]*" origin="[0-9:]*"\] //p' | tr '\n' ' ')
[ "$got" = "record 1 record 2 record 3 " ] || fail "the collector has: $(cat "$work"/out/*.log 2>/dev/null)"
[ "$(ls "$work/out")" = $'dev-svc1.json\ndev-svc1.log' ] || fail "TRELVO_HOSTNAME=dev-svc1, the collector has: $(ls "$work/out")"
[ "$(stat -c %a "$TRELVO_FORWARD_STATE_DIR")" = 700 ] && [ -s "$TRELVO_FORWARD_STATE_DIR/forward.state" ] ||
    fail "state: $(ls -la "$TRELVO_FORWARD_STATE_DIR" 2>&1)"
ok "configured: every record arrives once (with the option given, filed under TRELVO_HOSTNAME), SIGTERM ends it with status 0, state in a directory of mode 0700"

# An outage (the only collector refuses): SIGTERM ends the service with
# status 0, as the state has the next run send what is left; that run, with
# the collector back, sends it.
sed -e "s|^TRELVO_COLLECTOR=.*|TRELVO_COLLECTOR=relp://127.0.0.1:1|" \
    contrib/systemd/trelvo-forward.default >"$work/default"
: >"$work/forwarder.err"
printf '%s\n' "1797959631.208483 pid:4343 tid:4343 svc: record 4" >/tmp/trelvo_pid4343_tid4343.2.txt
"$service" >"$work/forwarder.err" &
fwd_pid=$!
for _ in $(seq 200); do
    grep -q '; retrying$' "$work/forwarder.err" && break
    sleep 0.05
done
stop_forwarder || fail "SIGTERM during an outage: $(cat "$work/forwarder.err")"
grep -q '1 records not confirmed (the next run sends them, from the state)$' "$work/forwarder.err" ||
    fail "SIGTERM during an outage: $(cat "$work/forwarder.err")"
settings "relp://127.0.0.1:$relp_port"
"$service" >"$work/forwarder.err" &
fwd_pid=$!
for _ in $(seq 100); do
    grep -q 'svc: record 4\|\] record 4$' "$work"/out/*.log 2>/dev/null && break
    sleep 0.05
done
stop_forwarder || fail "SIGTERM after the outage: $(cat "$work/forwarder.err")"
[ "$(cat "$work"/out/*.log | grep -c '\] record 4$')" -eq 1 ] ||
    fail "after the outage the collector has: $(cat "$work"/out/*.log 2>/dev/null)"
ok "an outage: SIGTERM ends it with status 0, the next run sends what was left"

rm -f /tmp/trelvo_pid4242_* /tmp/trelvo_pid4343_*
checks_done
