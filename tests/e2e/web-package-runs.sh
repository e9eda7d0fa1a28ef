#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Several --web-package runs at once in one folder, as on a shared build
# machine: every round leaves exactly one whole package, byte for byte the one a
# single run writes, and no file of its own beside it.
#   web-package-runs.sh TOOL
set -euo pipefail
tool="$1"
work="$(mktemp -d /tmp/tessaril-web-runs-XXXXXX)"
trap 'rm -rf "$work"' EXIT
cd "$work"

"$tool" --web-package >/dev/null
reference="$(mktemp /tmp/tessaril-web-reference-XXXXXX)"
mv FwToUpload.bin "$reference"

for round in 1 2 3 4 5; do
    pids=()
    for run in 1 2 3 4 5 6 7 8; do
        "$tool" --web-package >/dev/null &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do
        wait "$pid" || { echo "round $round: a run failed"; exit 1; }
    done
    if ! cmp -s FwToUpload.bin "$reference"; then
        echo "round $round: the package is not whole ($(stat -c %s FwToUpload.bin) bytes)"
        exit 1
    fi
    left="$(ls -A | grep -v '^FwToUpload.bin$' || true)"
    if [ -n "$left" ]; then
        echo "round $round: files left over: $left"
        exit 1
    fi
done
rm -f "$reference"
echo "5 rounds of 8 runs at once: one whole package each time, nothing left over"
