#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# contrib/lnav/trelvo.json with Debian's lnav, on a directory of the files of
# 600 processes (1,200 files, more than the 1,024 descriptors lnav gets by
# default): installed with `lnav -i`, every record recognised once with its
# continuation lines, in time-stamp order; and the limits the README states:
# lnav opens every file at once (ulimit -n), keeps time stamps to the
# millisecond, and in its merged view of many files shows the continuation
# lines of records of one millisecond apart from them.  trelvo-cat's output
# piped into lnav has none of these.
# usage: tests/lnav/test.sh [BUILD_DIR]   (default build/native)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build/native}
scripts/deps.sh lnav

checks=lnav-test
# shellcheck source=tests/lib/checks.sh
. tests/lib/checks.sh
cat_bin=$root/$build/tools/trelvo-cat
work=$root/build/lnav-test
rm -rf "$work" && mkdir -p "$work/home" "$work/logs"
export HOME=$work/home TERM=dumb
lnav_version=$(lnav -V | awk '{print $2}')

install_out=$(lnav -i contrib/lnav/trelvo.json 2>&1) || fail "lnav -i: $install_out"
[ -f "$HOME/.lnav/formats/installed/trelvo_log.json" ] || fail "lnav -i installed nothing: $install_out"
ok "lnav $lnav_version -i contrib/lnav/trelvo.json installs the format"

# 600 processes, a .1.txt and a .2.txt each, 5 records per file, the third
# with a continuation line; time stamps a few microseconds apart, so that
# many records of different files share a millisecond.
processes=600 per_file=5
awk -v P=$processes -v N=$per_file -v dir="$work/logs" 'BEGIN {
    srand(7)
    for (p = 0; p < P; p++) {
        pid = 3000 + p
        for (gen = 1; gen <= 2; gen++) {
            f = sprintf("%s/trelvo_pid%d_tid%d.%d.txt", dir, pid, pid, gen)
            us = gen * 20000 + int(rand() * 5000)
            for (i = 0; i < N; i++) {
                us += int(rand() * 40)
                msg = sprintf("p%d g%d n%d", pid, gen, i)
                printf "1797959629.%06d pid:%d tid:%d load: %s\n", us, pid, pid, msg >f
                if (i == 2) printf "  continued %s\n", msg >f
            }
            close(f)
        }
    }
}'
records=$((processes * 2 * per_file)) continued=$((processes * 2))
[ "$(find "$work/logs" -type f | wc -l)" -gt 1024 ] || fail "fewer files than descriptors"

# SQL over what lnav read: COUNT of records, DISTINCT records, records whose
# body holds their own continuation line, and records earlier than the one
# before them in lnav's order.
query=";SELECT count(*) || ' ' || count(DISTINCT log_body) || ' ' ||
  sum(instr(log_body, char(10) || '  continued ' ||
            substr(log_body, 1, instr(log_body, char(10)) - 1)) > 0) || ' ' ||
  (SELECT count(*) FROM (SELECT log_time, lag(log_time) OVER (ORDER BY log_line) AS prev
                         FROM trelvo_log) WHERE log_time < prev) AS facts
  FROM trelvo_log"
facts() { lnav -n -c "$query" "$@" | tail -1 | tr -s ' ' | sed 's/^ //; s/ $//'; }
# Continuation lines in lnav's view that do not follow their record.
apart() {
    awk '/^  continued / {if (index(prev, "load: " substr($0, 13)) == 0) bad++; n++}
        {prev = $0} END {print n + 0, bad + 0}'
}

# --- The directory itself, with the default limit: lnav cannot open them all.
out=$( (ulimit -Sn 1024 && lnav -n -c "$query" "$work/logs") 2>&1 || true)
grep -q 'Too many open files' <<<"$out" ||
    fail "with ulimit -n 1024, lnav opened 1,200 files: ${out:0:300}"
ok "lnav $lnav_version keeps each file open: 1,200 files need ulimit -n above 1,024"

# --- The directory with ulimit -n raised, as the README says.
got=$( (ulimit -n 4096 && facts "$work/logs"))
[ "$got" = "$records $records $continued 0" ] ||
    fail "lnav on the directory: count, distinct, continued, out of order: '$got', want '$records $records $continued 0'"
ok "ulimit -n 4096; lnav DIR: $records records, each once, $continued with their continuation line, in time-stamp order (to the millisecond)"
read -r n bad < <( (ulimit -n 4096 && lnav -n "$work/logs") | apart)
[ "$n" -eq "$continued" ] && [ "$bad" -gt 0 ] ||
    fail "lnav's view of the directory: $n continuation lines, $bad apart from their record"
ok "lnav $lnav_version's merged view shows $bad of $n continuation lines apart from their record (records of one millisecond in several files): the README's limit"

# --- trelvo-cat's merge piped in: one stream, in trelvo-cat's order to the
# microsecond, shown line for line as trelvo-cat wrote it.
"$cat_bin" -o short "$work/logs" >"$work/short.txt"
lnav -n < <(cat "$work/short.txt") >"$work/short-lnav.txt"  # through a pipe, as in use
cmp -s "$work/short.txt" "$work/short-lnav.txt" ||
    fail "trelvo-cat -o short | lnav -n shows other lines: $(diff "$work/short.txt" "$work/short-lnav.txt" | head -5)"
got=$(facts < <(cat "$work/short.txt"))
[ "$got" = "$records $records $continued 0" ] || fail "trelvo-cat -o short | lnav: '$got'"
read -r n bad < <(apart <"$work/short-lnav.txt")
[ "$bad" -eq 0 ] || fail "trelvo-cat -o short | lnav: $bad continuation lines apart"
got=$("$cat_bin" "$work/logs" | facts)
[ "$got" = "$records $records $continued 0" ] || fail "trelvo-cat | lnav: '$got'"
ok "trelvo-cat [-o short] DIR | lnav: every record once, continuation lines with their record, trelvo-cat's order to the microsecond"

rm -rf "$work"
checks_done
