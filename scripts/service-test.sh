#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# contrib/init/trelvo-forward, the forwarder for runit or BusyBox init, run
# as such a supervisor runs it, with settings as in
# /etc/default/trelvo-forward: unconfigured it says so and does not forward;
# configured, every record reaches a collector rsyslogd of its own on
# 127.0.0.1, and SIGTERM ends it with status 0 and its state written in a
# state directory it made (mode 0700).  In a private /tmp.  Needs root.
# usage: scripts/service-test.sh [BUILD_DIR]   (default build/native)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build/native}
if [ -z "${TRELVO_COLLECTOR_TEST_INSIDE:-}" ]; then
    scripts/deps-no-start.sh rsyslog rsyslog-relp librelp0 iproute2 util-linux mount
    TRELVO_COLLECTOR_TEST_INSIDE=1 exec scripts/private-tmp.sh "$0" "$@"
fi

checks="service-test"
# shellcheck source=scripts/checks.sh
. scripts/checks.sh
# shellcheck source=scripts/collector-lib.sh
. scripts/collector-lib.sh
work=$(mktemp -d /tmp/service.XXXXXX)
coll_pid="" fwd_pid=""
trap stop_all EXIT
service=$root/contrib/init/trelvo-forward
export PATH=$root/$build/tools:$PATH TRELVO_FORWARD_DEFAULTS=$work/default
export TRELVO_FORWARD_STATE_DIR=$work/state/trelvo

# Unconfigured: the settings as shipped.
cp contrib/systemd/trelvo-forward.default "$work/default"
st=0
out=$(TRELVO_FORWARD_IDLE=0 "$service") || st=$?
[ "$st" -eq 1 ] && [ "$out" = "trelvo-forward: no TRELVO_COLLECTOR in $work/default: not forwarding" ] ||
    fail "unconfigured: status $st, said '$out'"
[ ! -e "$TRELVO_FORWARD_STATE_DIR" ] || fail "unconfigured, it made its state directory"
ok "unconfigured (the settings as shipped): it says so and ends, forwarding nothing"

# Configured: relp:// to the collector, as a list with one that refuses
# (whichever the host prefers, the records reach the one that is there),
# an option passed through.
fresh
sed -e "s|^TRELVO_COLLECTOR=.*|TRELVO_COLLECTOR=\"relp://127.0.0.1:1 relp://127.0.0.1:$relp_port\"|" \
    -e 's|^TRELVO_FORWARD_OPTIONS=.*|TRELVO_FORWARD_OPTIONS="--sd-id fleet@12345"|' \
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
got=$(cat "$work"/out/*.log 2>/dev/null | sed -n 's/.*\[fleet@12345 tid="4242" tag="svc" file="[^"]*" uid="[0-9]*"\] //p' | tr '\n' ' ')
[ "$got" = "record 1 record 2 record 3 " ] || fail "the collector has: $(cat "$work"/out/*.log 2>/dev/null)"
[ "$(stat -c %a "$TRELVO_FORWARD_STATE_DIR")" = 700 ] && [ -s "$TRELVO_FORWARD_STATE_DIR/forward.state" ] ||
    fail "state: $(ls -la "$TRELVO_FORWARD_STATE_DIR" 2>&1)"
ok "configured: every record arrives once (with the option given), SIGTERM ends it with status 0, state in a directory of mode 0700"

rm -f /tmp/trelvo_pid4242_*
checks_done
