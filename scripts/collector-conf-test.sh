#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# contrib/rsyslog/collector.conf and collector-tls.conf as drop-ins of the
# system's rsyslog: they set nothing global (rsyslogd validates each included
# by Debian's own rsyslog.conf, and neither holds a global(), main_queue() or
# legacy directive), the TLS inputs check their peers' names,
# and line feeds in messages arrive as docs/shipping.md says: "#012" in the
# shipped configuration, kept with the global setting it gives for a
# collector of its own.  A collector rsyslogd of its own on 127.0.0.1, in a
# private /tmp.  Needs root.
# usage: scripts/collector-conf-test.sh [BUILD_DIR]   (default build/native)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build/native}
if [ -z "${TRELVO_COLLECTOR_TEST_INSIDE:-}" ]; then
    scripts/deps-no-start.sh rsyslog rsyslog-relp rsyslog-openssl librelp0 openssl iproute2 util-linux mount
    TRELVO_COLLECTOR_TEST_INSIDE=1 exec scripts/private-tmp.sh "$0" "$@"
fi

checks=collector-conf-test
# shellcheck source=scripts/checks.sh
. scripts/checks.sh
# shellcheck source=scripts/collector-lib.sh
. scripts/collector-lib.sh
# shellcheck source=scripts/tls-lib.sh
. scripts/tls-lib.sh
cat_bin=$root/$build/tools/trelvo-cat
work=$(mktemp -d /tmp/collector-conf.XXXXXX)
coll_pid="" fwd_pid=""
trap stop_all EXIT

# --- Nothing global: no statement outside its own objects that a system
# configuration would feel; the same for the TLS configuration, whose
# certificates are made here (scripts/tls-lib.sh).
pki=$(mktemp -d /tmp/pki.XXXXXX)
make_ca "$pki" fleet
cp "$pki/fleet/ca.pem" "$pki/ca.pem"
make_cert "$pki/fleet" "$pki/collector" collector.fleet "DNS:collector.fleet"
[ -f /etc/rsyslog.conf ] || fail "no /etc/rsyslog.conf (Debian's rsyslog package)"
for conf in contrib/rsyslog/collector.conf contrib/rsyslog/collector-tls.conf; do
    statements=$(sed 's/#.*//' "$conf" | grep -Eo '^[[:space:]]*(\$[A-Za-z]+|[a-z_]+\()' | tr -d ' (' | sort -u | tr '\n' ' ')
    [ "$statements" = "action constant input module property ruleset template " ] ||
        fail "$conf has statements other than module, template (property, constant), ruleset, action, input: $statements"
    ok "$conf: only module(), template(), ruleset(), action() and input(): no global(), main_queue() or \$ directive"

    # Debian's rsyslog.conf with the drop-in in its /etc/rsyslog.d, validated as
    # rsyslogd would load it at start.
    rm -rf "$work/rsyslog.d"
    mkdir -p "$work/rsyslog.d"
    relp_port=2514 tcp_port=10514
    write_config "$conf"
    cp "$work/collector.conf" "$work/rsyslog.d/trelvo-collector.conf"
    sed "s|/etc/rsyslog.d/|$work/rsyslog.d/|g" /etc/rsyslog.conf >"$work/rsyslog.conf"
    grep -q "$work/rsyslog.d/\\*.conf" "$work/rsyslog.conf" || fail "Debian's rsyslog.conf includes no rsyslog.d/*.conf"
    validation=$(rsyslogd -N1 -f "$work/rsyslog.conf" 2>&1) ||
        fail "rsyslogd -N1 on Debian's rsyslog.conf with the drop-in $conf: $validation"
    grep -qi 'error\|warning' <<<"$validation" && fail "rsyslogd -N1 reports: $validation"
    ok "Debian's rsyslog.conf with $(basename "$conf") in rsyslog.d/ validates (rsyslogd -N1)"
done
# The TLS listeners admit only the fleet's devices: a name they are
# permitted by, checked by rsyslog (authMode "name", "x509/name").
tls_conf=contrib/rsyslog/collector-tls.conf
[ "$(grep -c 'tls.authMode="name" tls.permittedPeer=\[' "$tls_conf")" -eq 1 ] &&
    [ "$(grep -c 'streamDriver.authMode="x509/name"' "$tls_conf")" -eq 1 ] &&
    [ "$(grep -c '^ *permittedPeer=\[' "$tls_conf")" -eq 1 ] && ! grep -q 'anon' "$tls_conf" ||
    fail "$tls_conf: not every TLS input checks its peers' names"
ok "$tls_conf: both inputs admit only permitted peers of the fleet's CA"

# --- Line feeds: a record whose message has one, forwarded over TCP.
# MESSAGE_JSON [GLOBAL...]: the message field of the record's JSON object,
# and the raw file's lines, with the collector's configuration preceded by
# the given lines.
record_file=/tmp/trelvo_pid4242_tid4242.2.txt
forward_one() {
    fresh_with "$@"
    printf '%s\n' '1797959629.208483 pid:4242 tid:4242 net: line one' 'line two #012 as written' >"$record_file"
    start_forwarder "tcp://127.0.0.1:$tcp_port"
    for _ in $(seq 100); do
        [ -n "$(cat "$work"/out/*.json 2>/dev/null)" ] && break
        sleep 0.05
    done
    stop_forwarder || fail "trelvo-cat --forward: $(cat "$work/forwarder.err")"
    stop_collector
    [ -n "$(cat "$work"/out/*.json 2>/dev/null)" ] || fail "nothing arrived: $(cat "$work/rsyslogd.out")"
}
fresh_with() {
    stop_all
    rm -rf "$work/out" /tmp/trelvo_pid*
    pick_ports
    write_config
    if [ $# -gt 0 ]; then
        printf '%s\n' "$@" | cat - "$work/collector.conf" >"$work/collector.conf.new"
        mv "$work/collector.conf.new" "$work/collector.conf"
    fi
    start_collector
}
json_message() { sed -n 's/^{"message":"\([^"]*\)".*/\1/p' "$work"/out/*.json; }
raw_lines() { cat "$work"/out/*.log; }

forward_one
[ "$(json_message)" = 'line one#012line two #012 as written' ] ||
    fail "shipped configuration: the JSON message is '$(json_message)'"
[ "$(raw_lines | wc -l)" -eq 1 ] && raw_lines | grep -q ' line one#012line two #012 as written$' ||
    fail "shipped configuration: the raw file holds '$(raw_lines)'"
ok "shipped configuration: the line feed arrives as #012, one line in each file"

forward_one 'global(parser.escapeControlCharactersOnReceive="off")'
[ "$(json_message)" = 'line one\nline two #012 as written' ] ||
    fail "escaping off: the JSON message is '$(json_message)'"
[ "$(raw_lines | wc -l)" -eq 2 ] ||
    fail "escaping off: the raw file holds '$(raw_lines)'"
ok "with parser.escapeControlCharactersOnReceive=\"off\": \\n in the JSON, the line feed itself in the raw file"

rm -f "$record_file"
checks_done
