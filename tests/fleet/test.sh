#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A fleet against a collector tier: 3 collector rsyslogds, run as
# contrib/rsyslog/trelvo-collector@.service runs them, and 30 devices, each
# in a mount and UTS namespace of its own (its own tmpfs /tmp and host
# name), two threads writing through the library, rotating at 64 KiB, and
# one `trelvo-cat -f` forwarding to all three collectors.  While they log,
# one collector is killed for 10 s and started again, and another stopped
# (SIGSTOP) for 15 s and continued.  Every record arrives, none twice but
# for at most one RELP window (512) per switch of its device, each
# collector is the first choice of between 5 and 15 devices, the devices of
# the killed and of the stopped collector went on to another one while it
# was away, and SIGTERM ends every forwarder with status 0.  In a network
# namespace of its own (loopback only, fixed ports) and a private /tmp; a
# pid namespace ends whatever is left.  Needs root.
# usage: tests/fleet/test.sh [BUILD_DIR]   (default build/native)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build/native}
if [ -z "${TRELVO_FLEET_TEST_INSIDE:-}" ]; then
    scripts/deps-no-start.sh rsyslog rsyslog-relp librelp0 iproute2 util-linux mount
    TRELVO_FLEET_TEST_INSIDE=1 exec unshare --net --pid --fork --mount-proc tests/lib/private-tmp.sh "$0" "$@"
fi
ip link set lo up

checks=fleet-test
# shellcheck source=tests/lib/checks.sh
. tests/lib/checks.sh
# shellcheck source=tests/lib/collector.sh
. tests/lib/collector.sh
cat_bin=$root/$build/tools/trelvo-cat
load_bin=$root/$build/tests/trelvo_forward_load
work=$(mktemp -d /tmp/fleet.XXXXXX)
# At a failure, what the devices and the collectors said.
on_exit() {
    local st=$?
    tier_stop_all
    [ "$st" -eq 0 ] || tail -n 4 "$work"/dev/*.err "$work"/rsyslogd-*.out 2>/dev/null || true
}
trap on_exit EXIT

devices=30 rate=300 seconds=45  # records/s per device (both threads)
window=512
ports=(2514 2515 2516)
killed=${ports[0]} stopped=${ports[1]}
urls=()
for p in "${ports[@]}"; do urls+=("relp://127.0.0.1:$p"); done

for p in "${ports[@]}"; do tier_start "$p"; done
ok "3 collectors on 127.0.0.1:${ports[*]}, started with the unit's ExecStartPre and ExecStart"

hosts=()
for i in $(seq "$devices"); do hosts+=("$(printf 'dev%02d' "$i")"); done
start=$SECONDS
for h in "${hosts[@]}"; do start_device "$h" "$rate" "$seconds" 0 "${urls[@]}"; done
at() { while [ $((SECONDS - start)) -lt "$1" ]; do sleep 0.2; done; }

# The devices with records at collector PORT (by its output's directories).
served_by() { find "$work/out" -mindepth 2 -maxdepth 2 -name "$1.log" | awk -F/ '{print $(NF - 1)}' | sort; }

# NAME: how many records each device has at the collectors other than
# each one, "HOST PORT COUNT".
elsewhere() {
    local p q h
    for p in "${ports[@]}"; do
        for h in "${hosts[@]}"; do
            local n=0
            for q in "${ports[@]}"; do
                [ "$q" = "$p" ] || [ ! -e "$work/out/$h/$q.log" ] || n=$((n + $(wc -l <"$work/out/$h/$q.log")))
            done
            echo "$h $p $n"
        done
    done >"$work/elsewhere-$1"
}

at 4
for p in "${ports[@]}"; do served_by "$p" >"$work/first-$p"; done
elsewhere before-kill
at 5
tier_stop "$killed" KILL
at 14
elsewhere during-kill
at 15
tier_start "$killed"
at 19
elsewhere before-stop
at 20
kill -STOP "${tier_pid[$stopped]}"
at 34
elsewhere during-stop
at 35
kill -CONT "${tier_pid[$stopped]}"

# Each device's first choice: the collector that had its records before
# the first failure (one only).
total=0
for p in "${ports[@]}"; do
    n=$(wc -l <"$work/first-$p")
    total=$((total + n))
    [ "$n" -ge 5 ] && [ "$n" -le 15 ] || fail "collector $p is the first choice of $n devices: $(tr '\n' ' ' <"$work/first-$p")"
done
dups=$(sort "$work"/first-* | uniq -d | tr '\n' ' ')
[ "$total" -eq "$devices" ] && [ -z "$dups" ] ||
    fail "before the first failure $total devices had records at a collector, these at more than one: $dups"
ok "each collector the first choice of 5 to 15 devices ($(for p in "${ports[@]}"; do printf '%s: %d ' "$p" "$(wc -l <"$work/first-$p")"; done | sed 's/ $//'))"

# PORT BEFORE DURING: every device of that collector sent records to
# another one while it was away.
went_elsewhere() {
    local missing
    missing=$(awk -v port="$1" '
        FILENAME == ARGV[1] { first[$1] = 1; next }
        FILENAME == ARGV[2] { if ($2 == port) before[$1] = $3; next }
        $2 == port && ($1 in first) && $3 <= before[$1] { printf "%s ", $1 }' \
        "$work/first-$1" "$work/elsewhere-$2" "$work/elsewhere-$3")
    [ -z "$missing" ] || fail "while collector $1 was away, these of its devices sent nothing elsewhere: $missing"
}
went_elsewhere "$killed" before-kill during-kill
ok "the devices of the killed collector $killed went on to another within 9 s"
went_elsewhere "$stopped" before-stop during-stop
ok "the devices of the stopped (silent) collector $stopped went on to another within 14 s"

# Writing ends at $seconds; then every record is awaited (60 s at most).
at "$seconds"
for _ in $(seq 300); do
    done_writing=$(devices_written)
    [ "$done_writing" -eq "$devices" ] && break
    sleep 0.2
done
[ "$done_writing" -eq "$devices" ] || fail "only $done_writing devices finished writing"
grep -q '^written failed' "$work"/dev/*.out && fail "a writer failed: $(grep -l '^written failed' "$work"/dev/*.out)"
expected=$(awk '/^written / {s += $2} END {print s}' "$work"/dev/*.out)

# Every record arrived.
for _ in $(seq 120); do
    [ "$(fleet_arrived | sort -u | wc -l)" -ge "$expected" ] && break
    sleep 0.5
done

# The forwarders end at SIGTERM with status 0.
stop_devices
[ -z "$bad_exit" ] || fail "forwarders ended with (device:status) $bad_exit; $(tail -5 "$work"/dev/*.err)"
ok "every forwarder ended at SIGTERM with status 0"
tier_stop_all

# Per device: what it wrote, what arrived, how often twice, and how many
# switches its standard error tells (each said once, the way back too).
for h in "${hosts[@]}"; do
    echo "$h $(sed -n 's/^written \([0-9]*\).*/\1/p' "$work/dev/$h.out") $(grep -c 'forwarding to' "$work/dev/$h.err" || true)"
done >"$work/devices"
report=$(fleet_arrived | sort | uniq -c | awk -v window="$window" '
    FILENAME == ARGV[1] { written[$1] = $2; switches[$1] = $3; next }
    { h = $2; seen[h]++; if ($1 > 1) dup[h] += $1 - 1
      if (!(h in written) || $3 != "p0" || $4 !~ /^t[01]$/ || $5 !~ /^n[0-9]+$/ ||
          substr($5, 2) + 0 >= written[h] / 2) bad++ }
    END {
        for (h in written) {
            if (seen[h] != written[h]) printf "%s: %d of %d arrived; ", h, seen[h], written[h]
            if (dup[h] > window * switches[h])
                printf "%s: %d twice, more than %d for its %d switches; ", h, dup[h], window * switches[h], switches[h]
            all_dup += dup[h]; all_sw += switches[h]
        }
        if (bad) printf "%d records not written; ", bad
        printf "\n%d %d\n", all_dup, all_sw
    }' "$work/devices" -)
problems=$(head -1 <<<"$report")
read -r all_dup all_switches <<<"$(tail -1 <<<"$report")"
[ -z "$problems" ] || fail "$problems"
# Written by the unit's own user, not root: every file and directory of the store.
[ -n "$(tier_user)" ] || fail "$tier_unit names no User=: the collectors ran as root"
not_own=$(find "$work/out" ! -uid "$tier_uid" | head -3)
[ -z "$not_own" ] || fail "not the collectors' user's ($tier_uid): $not_own"
ok "the collectors ran as the unit's User=$(tier_user) (uid $tier_uid here): the whole store is that user's"
json=$(cat "$work"/out/*/*.json | grep -c '"tag":"load"' || true)
raw=$(fleet_arrived | wc -l)
[ "$json" -eq "$raw" ] || fail "$raw records in the raw files, $json in JSON"
ok "all $expected records of $devices devices arrived ($all_dup twice, for $all_switches switches of at most $window each), as many in JSON"
echo "fleet-test: $((SECONDS - start)) s from the devices' start"
checks_done
