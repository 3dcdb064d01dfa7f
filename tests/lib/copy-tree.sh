#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Copies the source tree, as it is in the work tree (uncommitted changes
# included, build output left out), to DIR.
# usage: copy-tree.sh DIR
set -euo pipefail
cd "$(dirname "$0")/../.."
mkdir -p "$1"
if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$PWD" ]; then
    git ls-files -co --exclude-standard -z | tar --null -cf - -T - | tar -xf - -C "$1"
else
    tar --exclude=./build -cf - . | tar -xf - -C "$1"
fi
