# SPDX-License-Identifier: MIT
# Shared by collector-test.sh, collector-tls-test.sh, device-test.sh and bench-forward.sh (sourced): a collector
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
# $pki: make_fleet of scripts/tls-lib.sh), OpenSSL in both inputs, or GnuTLS.
fresh_tls() {  # [openssl|gnutls]
    stop_all
    rm -rf "$work" /tmp/trelvo_pid*
    mkdir -p "$work"
    pick_ports
    write_config contrib/rsyslog/collector-tls.conf
    if [ "${1:-openssl}" = gnutls ]; then
        sed -i -e 's|tls.tlslib="openssl"|tls.tlslib="gnutls"|' -e 's|streamDriver.name="ossl"|streamDriver.name="gtls"|' \
            "$work/collector.conf"
    fi
    start_collector
}
