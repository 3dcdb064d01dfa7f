#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# contrib/rsyslog/collector.conf as a drop-in of the system's rsyslog: it
# sets nothing global (rsyslogd validates it included by Debian's own
# rsyslog.conf, and it holds no global(), main_queue() or legacy directive),
# and line feeds in messages arrive as docs/shipping.md says: "#012" in the
# shipped configuration, kept with the global setting it gives for a
# collector of its own; the raw and JSON examples of docs/shipping.md are
# what it writes.  A collector rsyslogd of its own on 127.0.0.1, in a
# private /tmp.  Needs root.
# usage: scripts/collector-conf-test.sh [BUILD_DIR]   (default build/native)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build/native}
if [ -z "${TRELVO_COLLECTOR_TEST_INSIDE:-}" ]; then
    scripts/deps-no-start.sh rsyslog rsyslog-relp librelp0 iproute2 util-linux mount
    TRELVO_COLLECTOR_TEST_INSIDE=1 exec scripts/private-tmp.sh "$0" "$@"
fi

checks=collector-conf-test
# shellcheck source=scripts/checks.sh
. scripts/checks.sh
# shellcheck source=scripts/collector-lib.sh
. scripts/collector-lib.sh
cat_bin=$root/$build/tools/trelvo-cat
work=$(mktemp -d /tmp/collector-conf.XXXXXX)
coll_pid="" fwd_pid=""
trap stop_all EXIT

# --- Nothing global: no statement outside its own objects that a system
# configuration would feel.
conf=contrib/rsyslog/collector.conf
statements=$(sed 's/#.*//' "$conf" | grep -Eo '^[[:space:]]*(\$[A-Za-z]+|[a-z_]+\()' | tr -d ' (' | sort -u | tr '\n' ' ')
[ "$statements" = "action constant input module property ruleset template " ] ||
    fail "$conf has statements other than module, template (property, constant), ruleset, action, input: $statements"
ok "$conf: only module(), template(), ruleset(), action() and input(): no global(), main_queue() or \$ directive"

# Debian's rsyslog.conf with the drop-in in its /etc/rsyslog.d, validated as
# rsyslogd would load it at start.
[ -f /etc/rsyslog.conf ] || fail "no /etc/rsyslog.conf (Debian's rsyslog package)"
mkdir -p "$work/rsyslog.d"
relp_port=2514 tcp_port=10514
write_config
cp "$work/collector.conf" "$work/rsyslog.d/trelvo-collector.conf"
sed "s|/etc/rsyslog.d/|$work/rsyslog.d/|g" /etc/rsyslog.conf >"$work/rsyslog.conf"
grep -q "$work/rsyslog.d/\\*.conf" "$work/rsyslog.conf" || fail "Debian's rsyslog.conf includes no rsyslog.d/*.conf"
validation=$(rsyslogd -N1 -f "$work/rsyslog.conf" 2>&1) ||
    fail "rsyslogd -N1 on Debian's rsyslog.conf with the drop-in: $validation"
grep -qi 'error\|warning' <<<"$validation" && fail "rsyslogd -N1 reports: $validation"
ok "Debian's rsyslog.conf with collector.conf in rsyslog.d/ validates (rsyslogd -N1)"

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

# --- docs/shipping.md's examples: the record they show (host dev1,
# 2026-12-23T06:58:50.123456Z, pid 812, tid 815, tag net) and one with a
# line feed, forwarded over RELP by a trelvo-cat in a UTS namespace named
# dev1, come out in the raw and JSON files as the page shows them.
doc=docs/shipping.md
raw_example=$(sed -n 's/^  \(<13>1 2026-12-23T06:58:50\.123456Z .*\)$/\1/p' "$doc")
json_example=$(sed -n 's/^  \({"message":"link up",.*}\)$/\1/p' "$doc")
lf_raw_example=$(sed -n 's/^\.\.\. \(\[trelvo@.*\] line one#012line two\)$/\1/p' "$doc")
lf_json_example=$(sed -n 's/^\({"message":"line one#012line two",.*\), \.\.\.}$/\1/p' "$doc")
for example in raw_example json_example lf_raw_example lf_json_example; do
    [ "$(wc -l <<<"${!example}")" -eq 1 ] && [ -n "${!example}" ] ||
        fail "$doc: not one $example: '${!example}'"
done
fresh_with
real_cat=$cat_bin cat_bin=$work/trelvo-cat-dev1
printf '#!/bin/sh\nexec unshare --uts sh -c '\''hostname dev1 && exec "$0" "$@"'\'' %s "$@"\n' \
    "$real_cat" >"$cat_bin"
chmod +x "$cat_bin"
seconds=$(date -u -d '2026-12-23T06:58:50Z' +%s)
printf '%s\n' "$seconds.123456 pid:812 tid:815 net: link up" \
    "$((seconds + 1)).123456 pid:812 tid:815 net: line one" "line two" >/tmp/trelvo_pid812_tid815.2.txt
start_forwarder "relp://127.0.0.1:$relp_port"
for _ in $(seq 100); do
    [ "$(cat "$work"/out/*.json 2>/dev/null | wc -l)" -ge 2 ] && break
    sleep 0.05
done
stop_forwarder || fail "the forwarder as dev1: $(cat "$work/forwarder.err")"
cat_bin=$real_cat
[ -f "$work/out/dev1.log" ] && [ -f "$work/out/dev1.json" ] || fail "the collector wrote: $(ls "$work/out")"
mapfile -t raw <"$work/out/dev1.log"
mapfile -t json <"$work/out/dev1.json"
[ ${#raw[@]} -eq 2 ] && [ ${#json[@]} -eq 2 ] || fail "the collector has: ${raw[*]} ${json[*]}"
[ "${raw[0]}" = "$raw_example" ] || fail "$doc shows '$raw_example', rsyslog writes '${raw[0]}'"
[ "${json[0]}" = "$json_example" ] || fail "$doc shows '$json_example', rsyslog writes '${json[0]}'"
[[ ${raw[1]} == *" $lf_raw_example" ]] || fail "$doc shows '... $lf_raw_example', rsyslog writes '${raw[1]}'"
[[ ${json[1]} == "$lf_json_example,"* ]] || fail "$doc shows '$lf_json_example, ...}', rsyslog writes '${json[1]}'"
ok "$doc: its raw and JSON examples, and those of a line feed, are what rsyslogd $(rsyslogd -v | awk 'NR==1 {print $2}') writes"

rm -f "$record_file" /tmp/trelvo_pid812_tid815.2.txt
checks_done
