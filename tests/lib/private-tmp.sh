#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command in a private mount namespace whose /tmp is an empty tmpfs, so
# that whatever it writes there vanishes with it.  A checkout that itself lies
# under /tmp stays reachable at its own path.  Needs root.
# usage: [TRELVO_TMPFS_OPTIONS=size=2g] private-tmp.sh COMMAND [ARG...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck disable=SC2016  # expanded by the inner shell
exec unshare -m bash -c '
    set -euo pipefail
    root=$1 cwd=$2 options=$3
    shift 3
    mount --make-rprivate /
    exec 9<"$root"  # the checkout, before /tmp is covered
    mount -t tmpfs -o "mode=1777${options:+,$options}" tmpfs /tmp
    case $root in
        /tmp/*) mkdir -p "$root" && mount --no-canonicalize --bind /proc/self/fd/9 "$root" ;;
    esac
    exec 9<&-
    cd "$cwd"
    exec "$@"' private-tmp "$root" "$PWD" "${TRELVO_TMPFS_OPTIONS:-}" "$@"
