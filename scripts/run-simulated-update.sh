#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the tool and runs one whole update of a simulated unit on a
# pseudo-terminal, as on a real unit: the simulated unit takes the images no
# faster than a serial line at the rate the tool set (--line-rate), so the
# progress lines show the time a technician sees on a real unit. The protocol's
# own waits and the images' time on the line make it last about five and a half
# minutes at 115200 baud.
#   scripts/run-simulated-update.sh [simulator options, e.g. --role rx --baud 9600]
# It says first what is simulated (variant, rate, restart time), and last where
# the images the unit received are, with their checksums beside the ones the
# tool announced for them.
#
# It installs only what the tool and the simulator need (scripts/install-deps.sh
# tool) and builds only those two programs, in build-tool/: the tests, their
# packages and build/ are left alone (scripts/build.sh and scripts/test.sh
# build those).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-tool"

"$root/scripts/install-deps.sh" tool
echo "Building TessarilFwUpgrade and TessarilUnitSim in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARIL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target TessarilFwUpgrade TessarilUnitSim -j"$(nproc)" >/dev/null

# The simulator's defaults (TessarilUnitSim --help), and the options given.
role=tx revision=1 device=4 baud=115200 restart_ms=144000 fault=none identity=
arguments=("$@")
for ((i = 0; i < ${#arguments[@]}; i++)); do
    value="${arguments[i + 1]:-}"
    case "${arguments[i]}" in
        --role) role="$value" ;;
        --revision) revision="$value" ;;
        --device) device="$value" ;;
        --baud) baud="$value" ;;
        --reboot-silence-ms) restart_ms="$value" ;;
        --fault) fault="$value" ;;
        --identity) identity="$value" ;;
        *) continue ;;
    esac
    i=$((i + 1))
done
case "$device" in
    4) fpga="XC7A100" ;;
    1) fpga="XC7A35" ;;
    *) fpga="device code $device, for which the tool carries no image" ;;
esac
if [ -n "$identity" ]; then
    product="identity \"$identity\""
else
    product="hardware revision $revision"
fi

work="$(mktemp -d /tmp/tessaril-sim-XXXXXX)"
"$build/TessarilUnitSim" --line-rate --out-dir "$work" "$@" > "$work/sim.out" 2> "$work/sim.log" &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true' EXIT

pty=""
for _ in $(seq 100); do
    pty="$(sed -n 's/^PTY //p' "$work/sim.out" 2>/dev/null | head -n1)"
    [ -n "$pty" ] && break
    sleep 0.1
done
if [ -z "$pty" ]; then
    echo "The simulated unit did not start; see $work/sim.log" >&2
    exit 1
fi

echo "Simulated unit: ${role^^} with FPGA $fpga, $product"
echo "  console at $baud baud; images taken at the line's pace (10 bits a byte at the rate the tool sets)"
echo "  restarts $((restart_ms / 1000)) s after the last image$([ "$fault" != none ] && echo "; fault: $fault")"
echo "  on $pty; what it receives goes to $work"
echo
status=0
"$build/TessarilFwUpgrade" --port "$pty" || status=$?
echo
echo "TessarilFwUpgrade exit status: $status"

# 0 minus the sum of the bytes, modulo 2^32: the checksum the tool announces.
checksum() {
    od -An -v -tu1 "$1" | awk '{ for (i = 1; i <= NF; i++) sum += $i }
        END { printf "%.0f\n", (4294967296 - sum % 4294967296) % 4294967296 }'
}
echo
echo "Images the simulated unit received, in $work:"
printf '  %-12s %10s %12s   %s\n' file bytes checksum "the tool announced (checksum, bytes)"
for image in "fpga.bin -l" "firmware.bin -h"; do
    file="${image% *}"
    flag="${image#* }"
    # commands.log: "<baud>\t%fw -l <checksum> <length>", the last announce counts.
    announced="$(awk -F'\t' -v flag="$flag" '$2 ~ "^%fw " flag " " { split($2, f, " "); a = f[3] ", " f[4] }
        END { print a }' "$work/commands.log" 2>/dev/null || true)"
    if [ -f "$work/$file" ]; then
        printf '  %-12s %10s %12s   %s\n' "$file" "$(stat -c %s "$work/$file")" "$(checksum "$work/$file")" \
            "${announced:-none}"
    else
        printf '  %-12s %10s %12s   %s\n' "$file" - "not received" "${announced:-none}"
    fi
done
exit "$status"
