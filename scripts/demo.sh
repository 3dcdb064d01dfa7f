#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library and the example, runs the example and shows its records.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake g++ make
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DTRELVO_BUILD_TESTS=OFF \
    -DTRELVO_BUILD_TOOLS=OFF >/dev/null
cmake --build build/demo --target trelvo_example -j "$(nproc)" >/dev/null
out=$(build/demo/examples/trelvo_example)
echo "$out"
file=${out##* }
echo "--- $file"
cat "$file"
