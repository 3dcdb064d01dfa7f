#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# docs/shipping.md's examples of what the collector writes, against a real
# rsyslogd with the shipped configuration: the record of the examples (host
# dev1, 2026-12-23T06:58:50.123456Z, pid 812, tid 815, tag net) forwarded
# by trelvo-cat, and the message with a line feed, must come out in the raw
# .log and the .json files as the page shows them.  In a private /tmp, the
# forwarder in a UTS namespace of its own named dev1.  Needs root.
# usage: scripts/shipping-examples-test.sh [BUILD_DIR]   (default build/native)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build/native}
if [ -z "${TRELVO_COLLECTOR_TEST_INSIDE:-}" ]; then
    scripts/deps-no-start.sh rsyslog rsyslog-relp librelp0 iproute2 util-linux mount
    TRELVO_COLLECTOR_TEST_INSIDE=1 exec scripts/private-tmp.sh "$0" "$@"
fi

checks=shipping-examples-test
# shellcheck source=scripts/checks.sh
. scripts/checks.sh
# shellcheck source=scripts/collector-lib.sh
. scripts/collector-lib.sh
work=$(mktemp -d /tmp/shipping-examples.XXXXXX)
# The forwarder as the device dev1 (outside the work directory, which each
# scenario empties).
cat_bin=/tmp/trelvo-cat-dev1
printf '#!/bin/sh\nexec unshare --uts sh -c '\''hostname dev1 && exec "$0" "$@"'\'' %s "$@"\n' \
    "$root/$build/tools/trelvo-cat" >"$cat_bin"
coll_pid="" fwd_pid=""
trap stop_all EXIT
doc=docs/shipping.md

# The examples as the page has them (an indented block: its indent dropped).
raw_example=$(sed -n 's/^  \(<13>1 2026-12-23T06:58:50\.123456Z .*\)$/\1/p' "$doc")
json_example=$(sed -n 's/^  \({"message":"link up",.*}\)$/\1/p' "$doc")
lf_raw_example=$(sed -n 's/^\.\.\. \(\[trelvo@.*\] line one#012line two\)$/\1/p' "$doc")
lf_json_example=$(sed -n 's/^\({"message":"line one#012line two",.*\), \.\.\.}$/\1/p' "$doc")
for example in raw_example json_example lf_raw_example lf_json_example; do
    [ "$(wc -l <<<"${!example}")" -eq 1 ] && [ -n "${!example}" ] ||
        fail "$doc: not one $example: '${!example}'"
done

chmod +x "$cat_bin"
fresh
seconds=$(date -u -d '2026-12-23T06:58:50Z' +%s)
printf '%s\n' "$seconds.123456 pid:812 tid:815 net: link up" \
    "$((seconds + 1)).123456 pid:812 tid:815 net: line one" "line two" >/tmp/trelvo_pid812_tid815.2.txt
start_forwarder "relp://127.0.0.1:$relp_port"
for _ in $(seq 100); do
    [ "$(cat "$work"/out/*.json 2>/dev/null | wc -l)" -ge 2 ] && break
    sleep 0.05
done
stop_forwarder || fail "the forwarder: $(cat "$work/forwarder.err")"
[ -f "$work/out/dev1.log" ] && [ -f "$work/out/dev1.json" ] || fail "the collector wrote: $(ls "$work/out")"
mapfile -t raw <"$work/out/dev1.log"
mapfile -t json <"$work/out/dev1.json"
[ ${#raw[@]} -eq 2 ] && [ ${#json[@]} -eq 2 ] || fail "the collector has: ${raw[*]} ${json[*]}"
[ "${raw[0]}" = "$raw_example" ] || fail "$doc shows '$raw_example', rsyslog writes '${raw[0]}'"
[ "${json[0]}" = "$json_example" ] || fail "$doc shows '$json_example', rsyslog writes '${json[0]}'"
[[ ${raw[1]} == *" $lf_raw_example" ]] || fail "$doc shows '... $lf_raw_example', rsyslog writes '${raw[1]}'"
[[ ${json[1]} == "$lf_json_example,"* ]] || fail "$doc shows '$lf_json_example, ...}', rsyslog writes '${json[1]}'"
ok "$doc: the raw and JSON examples, and those of a line feed, are what rsyslogd $(rsyslogd -v | awk 'NR==1 {print $2}') writes"

rm -f /tmp/trelvo_pid812_*
checks_done
