#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs like deps.sh, but no package may start its service while it is
# installed (rsyslog's would be the system's logger): a policy-rc.d that
# refuses every start, when the machine has none, for the install only.
set -euo pipefail
cd "$(dirname "$0")/.."
policy=/usr/sbin/policy-rc.d
if [ -e "$policy" ]; then
    exec scripts/deps.sh "$@"
fi
trap 'rm -f "$policy"' EXIT
printf '#!/bin/sh\n# refuse every service start (scripts/deps-no-start.sh)\nexit 101\n' >"$policy"
chmod 755 "$policy"
scripts/deps.sh "$@"
