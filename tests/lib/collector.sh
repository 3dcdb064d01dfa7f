# SPDX-License-Identifier: MIT
# Shared by the collector, TLS collector, device, fleet and service tests
# and the forward and fleet benchmarks (sourced): a collector rsyslogd of
# their own, or a tier of them, trelvo-cat forwarding, and the checks of
# what arrived.  Expects root, work, cat_bin (and load_bin for the simulated
# devices); sets relp_port, tcp_port, coll_pid, fwd_pid.

port_free() { ! ss -Hltn "sport = :$1" | grep -q .; }
# No socket of any state on it: a connection's own port (or one in
# TIME_WAIT) would keep the collector from binding it.
port_unused() { ! ss -Htan "sport = :$1" | grep -q .; }
pick_ports() {
    local p low high
    # Below the kernel's range for the ports of outgoing connections, which
    # the tests' own connections (and anything else on the machine) take.
    read -r low high </proc/sys/net/ipv4/ip_local_port_range || low=32768
    [ "$low" -gt 12000 ] || low=32768
    for _ in $(seq 100); do
        p=$((10000 + RANDOM % (low - 10002)))
        if port_unused "$p" && port_unused $((p + 1)); then
            relp_port=$p tcp_port=$((p + 1))
            return 0
        fi
    done
    echo "no free port" >&2
    return 1
}

# The shipped configuration (collector.conf, or the one named), with this
# run's ports and directories; the TLS one's certificates from $pki.
write_config() {
    mkdir -p "$work/out" "$work/spool"
    sed -e "s|/var/log/trelvo|$work/out|g" -e "s|/var/spool/rsyslog|$work/spool|" \
        -e "s|/etc/rsyslog.d/trelvo.rulebase|$root/contrib/rsyslog/trelvo.rulebase|" \
        -e "s|port=\"251[45]\"|port=\"$relp_port\" address=\"127.0.0.1\"|" \
        -e "s|port=\"10514\"|port=\"$tcp_port\" address=\"127.0.0.1\"|" \
        -e "s|port=\"6514\"|port=\"$tcp_port\" address=\"127.0.0.1\"|" \
        -e "s|/etc/trelvo-collector|${pki:-/etc/trelvo-collector}|g" \
        "${1:-contrib/rsyslog/collector.conf}" >"$work/collector.conf"
}

start_collector() {
    rm -f "$work/rsyslogd.pid"
    rsyslogd -n -f "$work/collector.conf" -i "$work/rsyslogd.pid" >>"$work/rsyslogd.out" 2>&1 &
    coll_pid=$!
    for _ in $(seq 100); do
        if ! port_free "$relp_port" && ! port_free "$tcp_port"; then return 0; fi
        sleep 0.05
    done
    echo "rsyslogd did not start:" >&2
    cat "$work/rsyslogd.out" >&2
    return 1
}
stop_collector() {  # SIGTERM, or the signal given
    kill "-${1:-TERM}" "$coll_pid" 2>/dev/null || true
    wait "$coll_pid" 2>/dev/null || true
    coll_pid=""
}

start_forwarder() {  # URL [OPTION...]
    "$cat_bin" -f --forward "$@" /tmp 2>>"$work/forwarder.err" &
    fwd_pid=$!
}
stop_forwarder() {  # [SIGNAL]: the exit status must be 0, within 5 s
    local start=$SECONDS st=0
    kill "-${1:-TERM}" "$fwd_pid"
    wait "$fwd_pid" || st=$?
    fwd_pid=""
    if [ $st -ne 0 ] || [ $((SECONDS - start)) -gt 5 ]; then
        echo "forwarder ended with status $st after $((SECONDS - start)) s" >&2
        return 1
    fi
}

# The messages of the load generator that arrived, one per line: "pP tT nN".
arrived() { sed -n 's/.* tag="load" file="[^"]*"\( uid="[0-9]*"\)\?\( origin="[0-9:]*"\)\?\] //p' "$work"/out/*.log 2>/dev/null; }
# How many messages arrived at all (cheaper than arrived | wc -l).
arrived_count() { cat "$work"/out/*.log 2>/dev/null | wc -l; }
wait_for() {  # COUNT SECONDS [unique]: until that many (different ones) arrived
    local end=$((SECONDS + $2))
    while [ $SECONDS -lt $end ]; do
        if [ -n "${3:-}" ]; then
            [ "$(arrived | sort -u | wc -l)" -ge "$1" ] && return 0
            sleep 0.2
        else
            [ "$(arrived_count)" -ge "$1" ] && return 0
            sleep 0.05
        fi
    done
}

# PROCESSES THREADS PER_THREAD ALLOWED_DUPLICATES [ALLOWED_LOST]: every
# record there (or all but at most that many), none twice (or at most that
# many twice), nothing else; and as many in JSON.
check() {
    local total=$(($1 * $2 * $3)) report
    report=$(arrived | sort | uniq -c | awk -v P="$1" -v T="$2" -v N="$3" '
        { seen++; if ($1 > 1) dup += $1 - 1
          if ($2 !~ /^p[0-9]+$/ || $3 !~ /^t[0-9]+$/ || $4 !~ /^n[0-9]+$/ ||
              substr($2, 2) + 0 >= P || substr($3, 2) + 0 >= T || substr($4, 2) + 0 >= N) bad++ }
        END { printf "%d %d %d", seen, dup, bad }')
    read -r seen dup bad <<<"$report"
    local json
    json=$(grep -c '"tag":"load"' "$work"/out/*.json 2>/dev/null | awk -F: '{s += $NF} END {print s + 0}')
    local raw
    raw=$(arrived | wc -l)
    echo "    $total written, $seen arrived ($dup twice, $bad unknown), $json in JSON"
    [ "$seen" -le "$total" ] && [ "$seen" -ge $((total - ${5:-0})) ] && [ "$dup" -le "$4" ] && [ "$bad" -eq 0 ] && [ "$json" -eq "$raw" ]
}

# TWICE URL [OPTION...]: the collector dies (SIGKILL) for 3 s while 4 x 4
# threads write 10,000 records/s for 8 s (expects load_bin): every record
# arrives, at most TWICE of them twice (what was in flight).
killed_midway() {
    local twice=$1 written load_pid
    shift
    start_forwarder "$@" --state "$work/state"
    "$load_bin" 4 4 10000 8 4096 >"$work/written" &
    load_pid=$!
    sleep 2.5
    stop_collector KILL
    sleep 3
    start_collector
    wait "$load_pid"
    written=$(cat "$work/written")
    wait_for "$written" 60 unique
    stop_forwarder && check 4 4 $((written / 16)) "$twice"
}

# Counts passed and failed scenarios (the caller sets both to 0).
result() {  # NAME STATUS
    if [ "$2" -eq 0 ]; then
        echo "PASS $1"
        passed=$((passed + 1))
    else
        echo "FAIL $1"
        failed=$((failed + 1))
        echo "--- forwarder's standard error:"
        tail -20 "$work/forwarder.err" || true
        echo "--- rsyslogd:"
        tail -20 "$work/rsyslogd.out" || true
    fi
}

# Kills the forwarder and the collector of the scenario before, if any.
stop_all() {
    # Either may have ended by itself already.
    if [ -n "$fwd_pid" ]; then kill -KILL "$fwd_pid" 2>/dev/null || true; fi
    if [ -n "$coll_pid" ]; then kill -KILL "$coll_pid" 2>/dev/null || true; fi
    wait 2>/dev/null || true
    coll_pid="" fwd_pid=""
}

# A new scenario: nothing running, an empty work directory and no log files,
# a collector of its own on new ports.
fresh() {
    stop_all
    rm -rf "$work" /tmp/trelvo_pid*
    mkdir -p "$work"
    pick_ports
    write_config
    start_collector
}

# The same with contrib/rsyslog/collector-tls.conf (its certificates from
# $pki: make_fleet of tests/lib/tls.sh): as shipped (imrelp with OpenSSL,
# imtcp with gtls), OpenSSL in both inputs, or GnuTLS in both.
fresh_tls() {  # [shipped|openssl|gnutls]
    stop_all
    rm -rf "$work" /tmp/trelvo_pid*
    mkdir -p "$work"
    pick_ports
    write_config contrib/rsyslog/collector-tls.conf
    case ${1:-openssl} in
        openssl) sed -i 's|streamDriver.name="gtls"|streamDriver.name="ossl"|' "$work/collector.conf" ;;
        gnutls) sed -i 's|tls.tlslib="openssl"|tls.tlslib="gnutls"|' "$work/collector.conf" ;;
    esac
    start_collector
}

# --- A collector tier: instances of contrib/rsyslog/trelvo-collector@.service
# run as the unit runs them (its ExecStartPre and ExecStart, with this run's
# directories for /run, /var/lib and /var/log): records in
# $work/out/HOST/PORT.log.
tier_unit=contrib/rsyslog/trelvo-collector@.service
tier_command() {  # KEY PORT: the unit's command line for that instance
    sed -n "s|^$1=||p" "$root/$tier_unit" | sed -e "s|%i|$2|g" -e "s|/run/trelvo-collector|$work/run|g" \
        -e "s|/usr/share/trelvo/rsyslog/|$root/contrib/rsyslog/|"
}
# The unit's User= (its name; none: root) runs as tier_uid, a uid of the
# test's own (the package that makes the user is not installed here), which
# owns the run, state and log directories as systemd makes them for it.
tier_uid=64190
tier_user() { sed -n 's/^User=//p' "$root/$tier_unit"; }
declare -A tier_pid=()
tier_start() {  # PORT
    local cmd as=()
    # The settings of /etc/default/trelvo-collector for this run.
    local settings=(TRELVO_COLLECTOR_CONF="$root/contrib/rsyslog/collector.conf" TRELVO_COLLECTOR_LOG_DIR="$work/out"
        TRELVO_COLLECTOR_STATE_DIR="$work/tier" TRELVO_COLLECTOR_ADDRESS=127.0.0.1 TRELVO_COLLECTOR_TCP_OFFSET=none)
    mkdir -p "$work/run/$1" "$work/tier/$1" "$work/out"
    if [ -n "$(tier_user)" ]; then
        chmod 0711 "$work"
        chown "$tier_uid:$tier_uid" "$work/run" "$work/run/$1" "$work/tier" "$work/tier/$1" "$work/out"
        as=(setpriv --reuid="$tier_uid" --regid="$tier_uid" --clear-groups --inh-caps=-all --bounding-set=-all)
    fi
    read -ra cmd <<<"$(tier_command ExecStartPre "$1")"
    env "${settings[@]}" "${as[@]}" "${cmd[@]}"
    # env and setpriv exec rsyslogd: the pid is the collector's.
    read -ra cmd <<<"$(tier_command ExecStart "$1")"
    env "${settings[@]}" "${as[@]}" "${cmd[@]}" >>"$work/rsyslogd-$1.out" 2>&1 &
    tier_pid[$1]=$!
    for _ in $(seq 100); do
        ! port_free "$1" && return 0
        sleep 0.05
    done
    echo "collector on port $1 did not start:" >&2
    cat "$work/rsyslogd-$1.out" >&2
    return 1
}
tier_stop() {  # PORT [SIGNAL]
    kill "-${2:-TERM}" "${tier_pid[$1]}" 2>/dev/null || true
    wait "${tier_pid[$1]}" 2>/dev/null || true
    unset "tier_pid[$1]"
}
tier_stop_all() {
    local p
    for p in "${!tier_pid[@]}"; do
        kill -CONT "${tier_pid[$p]}" 2>/dev/null || true
        tier_stop "$p" KILL
    done
}

# --- Simulated devices, each in a mount and UTS namespace of its own (its
# own tmpfs /tmp and host name): `trelvo-cat -f` forwarding to the URLs
# given, and trelvo_forward_load (load_bin) writing from two threads,
# rotating at 64 KiB.  $work/dev/HOST.out says "forwarder PID", then
# "written N END_NS" when the writing ended (N "failed" if a call failed).
declare -A dev_pid=()
start_device() {  # HOST RATE SECONDS START_NS URL...: writing begins at START_NS (date +%s%N)
    local host=$1 rate=$2 seconds=$3 start_ns=$4 url forwards=()
    shift 4
    for url in "$@"; do forwards+=(--forward "$url"); done
    mkdir -p "$work/dev"
    # shellcheck disable=SC2016  # expanded by the device's shell
    unshare --mount --uts bash -c '
        set -u
        host=$1 cat_bin=$2 load_bin=$3 rate=$4 seconds=$5 start_ns=$6
        shift 6
        mount -t tmpfs -o mode=1777,size=32m tmpfs /tmp
        hostname "$host"
        "$cat_bin" -f "$@" /tmp &
        fwd=$!
        echo "forwarder $fwd"
        while [ "$(date +%s%N)" -lt "$start_ns" ]; do sleep 0.01; done
        n=$("$load_bin" 1 2 "$rate" "$seconds" 65536) || n=failed
        echo "written $n $(date +%s%N)"
        wait "$fwd"' device "$host" "$cat_bin" "$load_bin" "$rate" "$seconds" "$start_ns" "${forwards[@]}" \
        >"$work/dev/$host.out" 2>"$work/dev/$host.err" &
    dev_pid[$host]=$!
}
devices_written() { awk '/^written / {n++} END {print n + 0}' "$work"/dev/*.out; }
device_forwarder() { sed -n 's/^forwarder //p' "$work/dev/$1.out"; }
# SIGTERM to every forwarder; sets bad_exit to "HOST:STATUS" of each that
# did not end with status 0.
stop_devices() {
    local h st
    bad_exit=""
    for h in "${!dev_pid[@]}"; do kill -TERM "$(device_forwarder "$h")" 2>/dev/null || true; done
    for h in "${!dev_pid[@]}"; do
        st=0
        wait "${dev_pid[$h]}" || st=$?
        [ "$st" -eq 0 ] || bad_exit+="$h:$st "
        unset "dev_pid[$h]"
    done
}
# The load generator's records at the tier, one line each: "HOST pP tT nN".
fleet_arrived() {
    local d
    for d in "$work"/out/*/; do
        sed -n "s|.* tag=\"load\" file=\"[^\"]*\"\\( uid=\"[0-9]*\"\\)\\?\\( origin=\"[0-9:]*\"\\)\\?\\] |$(basename "$d") |p" "$d"*.log
    done
}
