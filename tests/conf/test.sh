#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# contrib/rsyslog/collector.conf and collector-tls.conf as drop-ins of the
# system's rsyslog: they set nothing global (rsyslogd validates each included
# by Debian's own rsyslog.conf, and neither holds a global(), main_queue() or
# legacy directive), the TLS inputs check their peers' names,
# and line feeds in messages arrive as docs/shipping.md says: "#012" in the
# shipped configuration, kept with the global setting it gives for a
# collector of its own; the raw and JSON examples of docs/shipping.md are
# what it writes.  A collector rsyslogd of its own on 127.0.0.1, in a
# private /tmp.  Needs root.
# usage: tests/conf/test.sh [BUILD_DIR]   (default build/native)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build/native}
if [ -z "${TRELVO_COLLECTOR_TEST_INSIDE:-}" ]; then
    scripts/deps-no-start.sh rsyslog rsyslog-relp rsyslog-openssl rsyslog-gnutls librelp0 openssl iproute2 util-linux mount systemd
    TRELVO_COLLECTOR_TEST_INSIDE=1 exec tests/lib/private-tmp.sh "$0" "$@"
fi

checks=collector-conf-test
# shellcheck source=tests/lib/checks.sh
. tests/lib/checks.sh
# shellcheck source=tests/lib/collector.sh
. tests/lib/collector.sh
# shellcheck source=tests/lib/tls.sh
. tests/lib/tls.sh
cat_bin=$root/$build/tools/trelvo-cat
work=$(mktemp -d /tmp/collector-conf.XXXXXX)
coll_pid="" fwd_pid=""
trap stop_all EXIT

# --- Nothing global: no statement outside its own objects that a system
# configuration would feel; the same for the TLS configuration, whose
# certificates are made here (tests/lib/tls.sh).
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
# The TLS collector writes what the plain one writes: the same templates
# and ruleset, kept in step by hand.
ruleset_of() { awk '/^template\(name="trelvo_raw_file"/ { on = 1 } on { print } on && /^}/ && seen { exit } /^ruleset\(/ { seen = 1 }' "$1"; }
[ -n "$(ruleset_of contrib/rsyslog/collector.conf)" ] || fail "no templates and ruleset found in collector.conf"
diff <(ruleset_of contrib/rsyslog/collector.conf) <(ruleset_of "$tls_conf") >&2 ||
    fail "$tls_conf: its templates and ruleset differ from collector.conf's"
ok "$tls_conf: the same templates and ruleset as collector.conf"

# --- The collector tier: the template unit as systemd reads it (the
# generator it runs at the repository's path, since nothing is installed
# here), and the configuration it makes for each instance as rsyslogd
# validates it: as shipped, and with the settings of
# /etc/default/trelvo-collector given.
tier=contrib/rsyslog/trelvo-collector@.service
mkdir -p "$work/units"
sed "s|/usr/share/trelvo/rsyslog/|$root/contrib/rsyslog/|" "$tier" >"$work/units/trelvo-collector@.service"
verify=$(systemd-analyze verify "$work/units/trelvo-collector@.service" 2>&1) && [ -z "$verify" ] ||
    fail "systemd-analyze verify $tier: $verify"
ok "$tier: clean under systemd-analyze verify"
generate() {  # PORT [SETTING...]: the instance's configuration, validated
    local port=$1 out
    shift
    mkdir -p "$work/tier/$port"
    env TRELVO_COLLECTOR_CONF="$root/contrib/rsyslog/collector.conf" TRELVO_COLLECTOR_STATE_DIR="$work/tier" "$@" \
        sh contrib/rsyslog/trelvo-collector-config "$port" "$work/tier/$port.conf" ||
        fail "trelvo-collector-config $port $*: status $?"
    out=$(rsyslogd -N1 -f "$work/tier/$port.conf" 2>&1) || fail "rsyslogd -N1 on the configuration of $port $*: $out"
    ! grep -qi 'error\|warning' <<<"$out" || fail "rsyslogd -N1 on the configuration of $port $*: $out"
}
inputs() { grep -o '^input(type="[a-z]*" port="[0-9]*"[^)]*' "$work/tier/$1.conf" | tr '\n' ';'; }
generate 2514
[ "$(inputs 2514)" = 'input(type="imrelp" port="2514" ruleset="trelvo";input(type="imtcp" port="10514" ruleset="trelvo";' ] &&
    grep -qF "global(workDirectory=\"$work/tier/2514\")" "$work/tier/2514.conf" &&
    grep -qF 'string="/var/log/trelvo/%$.host%/2514.log"' "$work/tier/2514.conf" ||
    fail "instance 2514: $(cat "$work/tier/2514.conf")"
generate 2517 TRELVO_COLLECTOR_ADDRESS=127.0.0.1 TRELVO_COLLECTOR_TCP_OFFSET=none TRELVO_COLLECTOR_LOG_DIR=/srv/records
[ "$(inputs 2517)" = 'input(type="imrelp" port="2517" address="127.0.0.1" ruleset="trelvo";' ] &&
    grep -qF 'string="/srv/records/%$.host%/2517.json"' "$work/tier/2517.conf" ||
    fail "instance 2517 with settings: $(cat "$work/tier/2517.conf")"
ok "trelvo-collector-config: each instance its own port, work directory and files per host; rsyslogd -N1 validates them"
# What it refuses, saying why and writing nothing: no port for a name, and a
# drop-in of another shape (its files would be the drop-in's own).
sed 's|%\$\.host%\.log|all.log|' contrib/rsyslog/collector.conf >"$work/tier/other.conf"
cp contrib/rsyslog/trelvo.rulebase "$work/tier/"
while IFS='|' read -r name setting port; do
    st=0
    out=$(env TRELVO_COLLECTOR_CONF="$root/contrib/rsyslog/collector.conf" $setting \
        sh contrib/rsyslog/trelvo-collector-config "$port" "$work/tier/refused.conf" 2>&1) || st=$?
    [ "$st" -ne 0 ] && [ -n "$out" ] && [ ! -e "$work/tier/refused.conf" ] && [ ! -e "$work/tier/refused.conf.new" ] ||
        fail "trelvo-collector-config, $name: status $st, said '$out'"
done <<EOF2
a name that is no port||collector
port 0||0
port 65536||65536
a TCP port past 65535|TRELVO_COLLECTOR_TCP_OFFSET=8000|60000
a TCP offset that is no number|TRELVO_COLLECTOR_TCP_OFFSET=x|2514
another drop-in|TRELVO_COLLECTOR_CONF=$work/tier/other.conf|2514
EOF2
ok "trelvo-collector-config refuses a bad port or offset and a drop-in of another shape, writing nothing"

# --- An instance as the unit runs it: as the unit's User= (a uid of the
# test's own, since no package made the user here), with no capability,
# under strace. It starts, takes messages over TCP and writes them, all as
# that user; from rsyslogd's execve on, every system call it makes is one
# the unit's SystemCallFilter= allows (as systemd-analyze lists the sets),
# and none maps memory writable and executable (MemoryDenyWriteExecute=).
# systemd-analyze security rates the unit no worse than the forwarder's.
unit_user=$(sed -n 's/^User=//p' "$tier")
[ -n "$unit_user" ] && [ "$unit_user" != root ] || fail "$tier runs rsyslogd as root (no User=)"
exposure() { systemd-analyze security --offline=yes "$1" 2>&1 | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p'; }
collector_exposure=$(exposure "$work/units/trelvo-collector@.service")
forwarder_exposure=$(exposure contrib/systemd/trelvo-forward.service)
[ -n "$collector_exposure" ] && [ -n "$forwarder_exposure" ] &&
    awk -v c="$collector_exposure" -v f="$forwarder_exposure" 'BEGIN { exit !(c <= f) }' ||
    fail "systemd-analyze security: $tier exposure '$collector_exposure', the forwarder's '$forwarder_exposure'"
filters=$(sed -n 's/^SystemCallFilter=//p' "$tier")
pick_ports
uid=64190
mkdir -p "$work/unit/run" "$work/unit/state/$relp_port" "$work/unit/out"
chmod 0711 "$work"
chown -R "$uid:$uid" "$work/unit"
as_unit=(setpriv --reuid="$uid" --regid="$uid" --clear-groups --inh-caps=-all --bounding-set=-all)
unit_env=(TRELVO_COLLECTOR_CONF="$root/contrib/rsyslog/collector.conf" TRELVO_COLLECTOR_LOG_DIR="$work/unit/out"
    TRELVO_COLLECTOR_STATE_DIR="$work/unit/state" TRELVO_COLLECTOR_ADDRESS=127.0.0.1 TRELVO_COLLECTOR_TCP_OFFSET=1)
env "${unit_env[@]}" "${as_unit[@]}" sh contrib/rsyslog/trelvo-collector-config "$relp_port" "$work/unit/run/rsyslog.conf" ||
    fail "trelvo-collector-config as uid $uid: status $?"
strace -f -qq -o "$work/unit.strace" "${as_unit[@]}" /usr/sbin/rsyslogd -n -f "$work/unit/run/rsyslog.conf" \
    -i "$work/unit/run/rsyslogd.pid" >"$work/unit.out" 2>&1 &
unit_pid=$!
for _ in $(seq 200); do ! port_free "$tcp_port" && break; sleep 0.05; done
for n in 1 2 3; do printf '<13>1 2026-12-23T06:58:50.123456Z dev1 app 1 - - unit %d\n' "$n"; done >"/dev/tcp/127.0.0.1/$tcp_port"
for _ in $(seq 600); do [ "$(cat "$work/unit/out/dev1/$relp_port.json" 2>/dev/null | wc -l)" -ge 3 ] && break; sleep 0.05; done
kill -TERM "$(cat "$work/unit/run/rsyslogd.pid")" 2>/dev/null || true
wait "$unit_pid" || true
[ "$(wc -l <"$work/unit/out/dev1/$relp_port.log")" -eq 3 ] && [ "$(wc -l <"$work/unit/out/dev1/$relp_port.json")" -eq 3 ] ||
    fail "rsyslogd as uid $uid: $(ls -lR "$work/unit/out") $(cat "$work/unit.out")"
not_own=$(find "$work/unit" ! -uid "$uid" | head -3)
[ -z "$not_own" ] || fail "rsyslogd as uid $uid wrote files of another owner: $not_own"
outside=$(systemd-analyze syscall-filter 2>/dev/null | python3 -c '
import re, sys
groups, cur = {}, None
for line in sys.stdin:
    if line.startswith("@"):
        cur = groups.setdefault(line.split()[0], set())
    elif cur is not None and line.strip() and not line.strip().startswith("#"):
        cur.add(line.strip())
def expand(name, seen=()):
    if not name.startswith("@"):
        return {name}
    out = set()
    for m in groups.get(name, ()):
        if m not in seen:
            out |= expand(m, seen + (name,))
    return out
allowed = set()
for f in sys.argv[1].splitlines():  # one SystemCallFilter= each
    deny = f.startswith("~")
    names = set().union(*(expand(n) for n in f.lstrip("~").split()))
    allowed = allowed - names if deny else allowed | names
used, started = set(), False
for line in open(sys.argv[2]):
    if not started:
        started = re.match(r"\d+ +execve\(\"/usr/sbin/rsyslogd\"", line) is not None
        continue
    m = re.match(r"\d+ +([a-z0-9_]+)\(", line)
    if m:
        used.add(m.group(1))
    if re.search(r"PROT_WRITE\|PROT_EXEC|PROT_EXEC\|PROT_WRITE|PROT_READ\|PROT_WRITE\|PROT_EXEC", line):
        used.add("W+X mapping: " + line.strip()[:80])
print(" ".join(sorted(n for n in used if n not in allowed)) if started else "no execve of rsyslogd")
' "$filters" "$work/unit.strace")
[ -z "$outside" ] || fail "rsyslogd as the unit runs it makes system calls its filter denies: $outside"
ok "$tier: rsyslogd as User=$unit_user (uid $uid here), no capability, writes the records as that user; its $(grep -c . "$work/unit.strace") system calls within SystemCallFilter=, no W+X mapping; exposure $collector_exposure (the forwarder's $forwarder_exposure)"

# --- Host names that are no file names: each message of the table, sent
# with that name over TCP to the drop-in and to an instance of the tier,
# lands in the file the table says (a plain name's own, else "_invalid"),
# and nothing is written outside the store. The store lies deep in a
# directory of the test's own, so that a name climbing out of it stays in
# view (and off the real file system).
long() { printf "%${1}s" "" | tr ' ' a; }
hostile_names=(dev1 dev-2.example.com A9_x. "$(long 250)" ../../../../etc/evil .. . "" - a/b /etc/evil
    "$(long 251)" "$(long 300)" $'a\x01b' $'tab\there' -rf .hidden _invalid $'gr\xc3\xbc\xc3\x9fe' 'x%2f..' '*')
hostile_files=(dev1 dev-2.example.com A9_x. "$(long 250)" _invalid _invalid _invalid _invalid _invalid _invalid _invalid
    _invalid _invalid _invalid _invalid _invalid _invalid _invalid _invalid _invalid _invalid)
hostile_table() {  # LAYOUT: drop-in (STORE/NAME.log) or tier (STORE/NAME/PORT.log)
    local layout=$1 jail=$work/jail store n want got
    store=$jail/1/2/3/4/5/store
    stop_all
    rm -rf "$jail"
    mkdir -p "$store"
    pick_ports
    if [ "$layout" = drop-in ]; then
        write_config
        sed -i "s|$work/out|$store|g" "$work/collector.conf"
    else
        mkdir -p "$work/tier/$relp_port"
        env TRELVO_COLLECTOR_CONF="$root/contrib/rsyslog/collector.conf" TRELVO_COLLECTOR_STATE_DIR="$work/tier" \
            TRELVO_COLLECTOR_LOG_DIR="$store" TRELVO_COLLECTOR_ADDRESS=127.0.0.1 TRELVO_COLLECTOR_TCP_OFFSET=1 \
            sh contrib/rsyslog/trelvo-collector-config "$relp_port" "$work/collector.conf" ||
            fail "trelvo-collector-config $relp_port: status $?"
    fi
    start_collector
    for n in "${!hostile_names[@]}"; do
        printf '<13>1 2026-12-23T06:58:50.123456Z %s app 1 - - case %d\n' "${hostile_names[$n]}" "$n"
    done >"/dev/tcp/127.0.0.1/$tcp_port"
    # Every message in both files, or a generous deadline (one may be lost).
    for _ in $(seq 600); do
        [ "$(cat "$store"/* "$store"/*/* 2>/dev/null | grep -c ' case [0-9]*')" -ge $((2 * ${#hostile_names[@]})) ] && break
        sleep 0.05
    done
    stop_collector
    # Nothing but the table's files, directly in the store (or in the host's
    # directory there).
    got=$(cd "$jail" && find . -mindepth 1 ! -type d -o -type d -empty | LC_ALL=C sort)
    want=$(for f in "${hostile_files[@]}"; do
        if [ "$layout" = drop-in ]; then
            printf './1/2/3/4/5/store/%s.json\n./1/2/3/4/5/store/%s.log\n' "$f" "$f"
        else
            printf './1/2/3/4/5/store/%s/%s.json\n./1/2/3/4/5/store/%s/%s.log\n' "$f" "$relp_port" "$f" "$relp_port"
        fi
    done | LC_ALL=C sort -u)
    [ "$got" = "$want" ] || fail "$layout: the store holds, beside what it should:
$(diff <(echo "$want") <(echo "$got") | sed -n 's/^> //p' | cut -c1-120)
and lacks:
$(diff <(echo "$want") <(echo "$got") | sed -n 's/^< //p' | cut -c1-120)"
    for n in "${!hostile_names[@]}"; do
        f=$store/${hostile_files[$n]}
        [ "$layout" = drop-in ] || f=$store/${hostile_files[$n]}/$relp_port
        [ "$(grep -c " case $n\$" "$f.log")" -eq 1 ] && [ "$(grep -c "case $n\"" "$f.json")" -eq 1 ] ||
            fail "$layout: the message of host '$(printf %q "${hostile_names[$n]}" | cut -c1-60)' is not once in ${f#"$jail"/}.{log,json}"
    done
}
hostile_table drop-in
ok "drop-in: ${#hostile_names[@]} host names (paths, '..', '.', empty, '-', 251 and 300 bytes, control characters, a leading '-' or '.', UTF-8) each in its file, the plain ones their own, nothing outside the store"
hostile_table tier
ok "tier instance: the same names, each in HOST/PORT.{log,json} or _invalid/PORT.{log,json}, nothing outside the store"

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
# The message field as it is written in the JSON (escapes and all).
json_message() { sed -n 's/.*"message":"\([^"]*\)".*/\1/p' "$work"/out/*.json; }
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
json_example=$(sed -n 's/^  \({.*"message":"link up".*}\)$/\1/p' "$doc")
# The line-feed examples leave fields out as "...": a pattern.
lf_raw_example=$(sed -n 's/^\(\.\.\. \[trelvo@.*\] line one#012line two\)$/\1/p' "$doc")
lf_json_example=$(sed -n 's/^\({.*"message":"line one#012line two".*}\)$/\1/p' "$doc")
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
# The examples' origin names a file of theirs: here it is this file's
# device and inode (the offset is the example's).
identity=$(stat -c %d:%i /tmp/trelvo_pid812_tid815.2.txt)
raw_example=${raw_example/origin=\"2049:131074:/origin=\"$identity:}
json_example=${json_example/\"origin\":\"2049:131074:/\"origin\":\"$identity:}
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
as_pattern() { local p=${1//\\/\\\\} && p=${p//\*/\\*} && p=${p//\[/\\[} && echo "${p//.../*}"; }
# shellcheck disable=SC2053  # a pattern
[[ ${raw[1]} == $(as_pattern "$lf_raw_example") ]] || fail "$doc shows '$lf_raw_example', rsyslog writes '${raw[1]}'"
# shellcheck disable=SC2053
[[ ${json[1]} == $(as_pattern "$lf_json_example") ]] || fail "$doc shows '$lf_json_example', rsyslog writes '${json[1]}'"
ok "$doc: its raw and JSON examples, and those of a line feed, are what rsyslogd $(rsyslogd -v | awk 'NR==1 {print $2}') writes"
rm -f /tmp/trelvo_pid812_tid815.2.txt

# --- Tags of any characters: every field of each record in the JSON,
# unescaped (the forwarder escapes '"', '\' and ']' in the structured
# data), and a file name with them too. Control characters arrive as
# rsyslog escapes them on receipt ("#033"), or, with the escaping off, as
# themselves.
weird_file='/tmp/odd "name]\ =.log'
tag_table() {  # ESCAPING (on, off): writes the records, forwards, checks
    fresh_with ${2:+"$2"}
    python3 - "$record_file" "$weird_file" <<'EOF'
import sys
from tags import TAGS
with open(sys.argv[1], "wb") as f:
    for n, tag in enumerate(TAGS):
        f.write(b"1797959629.%06d pid:4242 tid:4243 %s: case %d\n" % (n, tag, n))
with open(sys.argv[2], "wb") as f:
    f.write(b"1797959630.000000 pid:77 tid:78 x: last\n")
EOF
    start_forwarder "tcp://127.0.0.1:$tcp_port" "$weird_file"
    # The rulebase's form of a line that is no record, as earlier
    # forwarders sent it.
    printf '%s\n' '<13>1 - dev - - - [trelvo@32473 file="/tmp/odd \"name\]\\ =.log"] no record' \
        >"/dev/tcp/127.0.0.1/$tcp_port"
    local want=$((tag_count + 2))
    for _ in $(seq 100); do
        [ "$(cat "$work"/out/*.json 2>/dev/null | wc -l)" -ge "$want" ] && break
        sleep 0.05
    done
    stop_forwarder || fail "trelvo-cat --forward: $(cat "$work/forwarder.err")"
    stop_collector
    python3 - "$1" "$work"/out/*.json <<'EOF' || fail "escaping $1: $(cat "$work"/out/*.json)"
import json, sys
from tags import TAGS
escaping = sys.argv[1] == "on"
def arrived(b):
    # What rsyslog makes of the bytes: U+FFFD for what is no UTF-8 (the
    # forwarder's doing), control characters as #ooo while escaping.
    t = b.decode("utf-8", "replace")
    if escaping:
        t = "".join("#%03o" % ord(c) if ord(c) < 0x20 else c for c in t)
    return t
lines = [json.loads(l) for f in sys.argv[2:] for l in open(f, encoding="utf-8")]
by_msg = {o.get("message"): o for o in lines}
bad = [o for o in lines if "unparsed-data" in o]
assert not bad, "not parsed: %r" % bad
for n, tag in enumerate(TAGS):
    o = by_msg.get("case %d" % n)
    assert o is not None, "case %d (%r) did not arrive" % (n, tag)
    want = {"tag": arrived(tag), "tid": "4243", "pid": "4242", "event.tags": ["record"],
            "file": "/tmp/trelvo_pid4242_tid4242.2.txt", "time": "2026-12-22T17:13:49.%06dZ" % n}  # 1797959629
    got = {k: o.get(k) for k in want}
    assert got == want, "case %d: %r, not %r" % (n, got, want)
    assert o.get("uid") == "0", "case %d: uid %r" % (n, o.get("uid"))
weird = '/tmp/odd "name]\\ =.log'
line = by_msg.get("no record")
assert line is not None and line.get("file") == weird and line.get("event.tags") == ["line"], line
last = by_msg.get("last")
assert last is not None and last.get("file") == weird and last.get("tag") == "x", last
print("    %d tags, every field as written" % len(TAGS))
EOF
    rm -f "$record_file" "$weird_file"
}
export PYTHONPATH=$work
cat >"$work/tags.py" <<'EOF'
TAGS = [b'q"uote', b"sd]close", b"back\\slash", b"end\\", b'"', b'\\"]', b"a=b", b'x="y"',
        b"two words", b" lead", b"[sd@1 k=\"v\"]", b"gr\xc3\xbc\xc3\x9fe \xe2\x9c\x93",
        b"bad\xffutf8", b"esc\x1b[31m", b"tab\there", b"\x01ctl", b"del\x7f", b"c1\xc2\x9b",
        b"", b"a:b", b"%s%n"]
EOF
tag_count=$(python3 -c 'from tags import TAGS; print(len(TAGS))')
tag_table on
ok "shipped configuration: $tag_count tags with '\"', '\\', ']', '=', spaces, UTF-8 and control characters, and a file name with them: every field in the JSON, unescaped"
tag_table off 'global(parser.escapeControlCharactersOnReceive="off")'
ok "escaping off: the same tags, control characters as themselves"

rm -f "$record_file"
checks_done
