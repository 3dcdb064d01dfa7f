# SPDX-License-Identifier: MIT
# Sourced by the check scripts: `ok` counts a check that held, `fail` ends
# the script with the reason, `checks_done` prints the count.  The script
# sets `checks` to its name first.
passed=0
fail() {
    echo "$checks: FAIL: $*" >&2
    exit 1
}
ok() {
    passed=$((passed + 1))
    echo "ok: $*"
}
checks_done() {
    echo "$checks: $passed checks passed"
}
