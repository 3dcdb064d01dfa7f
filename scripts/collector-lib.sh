# SPDX-License-Identifier: MIT
# Shared by collector-test.sh and bench-forward.sh (sourced): a collector
# rsyslogd of their own, and trelvo-cat forwarding to it.  Expects root,
# work, cat_bin; sets relp_port, tcp_port, coll_pid, fwd_pid.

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
