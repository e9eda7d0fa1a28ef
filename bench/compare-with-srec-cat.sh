#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Times, side by side in one run, `TessarilFwUpgrade --images` (assembles and
# checksums the five embedded images) against srecord's srec_cat turning the
# same five files into 0xFF-filled binaries. Prints both medians and the ratio.
#   bench/compare-with-srec-cat.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
runs="${2:-11}"
tool="$build/TessarilFwUpgrade"
firmware="$root/firmware"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

run_srec_cat() {
    local hex="$firmware/MCU_6G-SDI_61_R1_10.hex"
    srec_cat "$hex" -Intel -offset - 0x80000000 -fill 0xFF 0 -maximum-address \
        "$hex" -Intel -offset - 0x80000000 -o "$work/0.bin" -binary
    local i=1
    for mcs in M604218_R1_10_TX_XC7A100.mcs M604218_R1_10_RX_XC7A100.mcs \
               M604218_R1_10_TX_XC7A35.mcs M604218_R1_10_RX_XC7A35.mcs; do
        srec_cat "$firmware/$mcs" -Intel -fill 0xFF 0 -maximum-address "$firmware/$mcs" -Intel \
            -o "$work/$i.bin" -binary
        i=$((i + 1))
    done
}

now_ns() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

: > "$work/tool.times"
: > "$work/srec.times"
"$tool" --images >/dev/null   # warm-up, both
run_srec_cat
for _ in $(seq "$runs"); do
    start=$(now_ns); "$tool" --images >/dev/null; end=$(now_ns)
    echo $(( (end - start) / 1000 )) >> "$work/tool.times"
    start=$(now_ns); run_srec_cat; end=$(now_ns)
    echo $(( (end - start) / 1000 )) >> "$work/srec.times"
done
tool_us=$(median < "$work/tool.times")
srec_us=$(median < "$work/srec.times")
printf 'runs: %d, alternating\n' "$runs"
awk -v t="$tool_us" -v s="$srec_us" 'BEGIN {
    printf "TessarilFwUpgrade --images : %8.1f ms (median)\n", t / 1000
    printf "srec_cat, five files       : %8.1f ms (median)\n", s / 1000
    printf "ratio tool / srec_cat      : %8.3f\n", t / s
}'
