# SPDX-License-Identifier: MIT
# Shared by collector-test.sh, device-test.sh and bench-forward.sh (sourced): a collector
# rsyslogd of their own, trelvo-cat forwarding to it, and the checks of what
# arrived.  Expects root, work, cat_bin; sets relp_port, tcp_port, coll_pid,
# fwd_pid.

port_free() { ! ss -Hltn "sport = :$1" | grep -q .; }
pick_ports() {
    local p
    for _ in $(seq 100); do
        p=$((20000 + RANDOM % 40000))
        if port_free "$p" && port_free $((p + 1)); then
            relp_port=$p tcp_port=$((p + 1))
            return 0
        fi
    done
    echo "no free port" >&2
    return 1
}

# The shipped configuration, with this run's ports and directories.
write_config() {
    mkdir -p "$work/out" "$work/spool"
    sed -e "s|/var/log/trelvo|$work/out|g" -e "s|/var/spool/rsyslog|$work/spool|" \
        -e "s|/etc/rsyslog.d/trelvo.rulebase|$root/contrib/rsyslog/trelvo.rulebase|" \
        -e "s|port=\"2514\"|port=\"$relp_port\" address=\"127.0.0.1\"|" \
        -e "s|port=\"10514\"|port=\"$tcp_port\" address=\"127.0.0.1\"|" \
        contrib/rsyslog/collector.conf >"$work/collector.conf"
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
arrived() { sed -n 's/.* tag="load" file="[^"]*"\( uid="[0-9]*"\)\?\] //p' "$work"/out/*.log 2>/dev/null; }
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

# --- A collector tier: instances of contrib/rsyslog/trelvo-collector@.service
# run as the unit runs them (its ExecStartPre and ExecStart, with this run's
# directories for /run, /var/lib and /var/log): records in
# $work/out/HOST/PORT.log.
tier_unit=contrib/rsyslog/trelvo-collector@.service
tier_env() {  # the settings of /etc/default/trelvo-collector for this run
    env TRELVO_COLLECTOR_CONF="$root/contrib/rsyslog/collector.conf" TRELVO_COLLECTOR_LOG_DIR="$work/out" \
        TRELVO_COLLECTOR_STATE_DIR="$work/tier" TRELVO_COLLECTOR_ADDRESS=127.0.0.1 \
        TRELVO_COLLECTOR_TCP_OFFSET=none "$@"
}
tier_command() {  # KEY PORT: the unit's command line for that instance
    sed -n "s|^$1=||p" "$root/$tier_unit" | sed -e "s|%i|$2|g" -e "s|/run/trelvo-collector|$work/run|g" \
        -e "s|/usr/lib/trelvo-collector/|$root/contrib/rsyslog/|"
}
declare -A tier_pid=()
tier_start() {  # PORT
    local cmd
    mkdir -p "$work/run/$1" "$work/tier/$1" "$work/out"
    read -ra cmd <<<"$(tier_command ExecStartPre "$1")"
    tier_env "${cmd[@]}"
    read -ra cmd <<<"$(tier_command ExecStart "$1")"
    tier_env "${cmd[@]}" >>"$work/rsyslogd-$1.out" 2>&1 &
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
