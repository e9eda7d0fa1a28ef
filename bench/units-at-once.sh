#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Several units at once against one alone: the wall time of a whole update of N
# simulated units by one run of the tool, against one unit alone, and the
# processor time the tool (parent and children) spends per unit. Every unit is
# a TessarilUnitSim on its own pseudo-terminal at the line rate (--line-rate),
# restarting 20 s after its last image; the tool runs with --fast, so the
# figures are the units' own time and what the tool adds to it.
#   bench/units-at-once.sh [N [BUILD_DIR]]      (N defaults to 8)
set -euo pipefail

count=${1:-8}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build}
tool=$build/TessarilFwUpgrade
sim=$build/TessarilUnitSim
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
[[ -x $tool && -x $sim ]] || { echo "build the tool and the simulator first: $build" >&2; exit 1; }

work=$(mktemp -d /tmp/tessaril-units-bench-XXXXXX)
sims=()
cleanup() {
    for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Starts `n` simulated units; their devices in `ports`.
start_units() {
    local n=$1 run=$2
    ports=()
    for ((i = 1; i <= n; i++)); do
        local dir=$work/$run/unit$i
        mkdir -p "$dir"
        "$sim" --out-dir "$dir" --line-rate --reboot-silence-ms 20000 >"$dir/sim.out" 2>"$dir/sim.log" &
        sims+=($!)
        local pty=""
        for _ in $(seq 100); do
            pty=$(sed -n 's/^PTY //p' "$dir/sim.out" 2>/dev/null | head -n1)
            [[ -n $pty ]] && break
            sleep 0.1
        done
        [[ -n $pty ]] || { echo "unit $i did not start" >&2; exit 1; }
        ports+=(--port "$pty")
    done
}

# One run of the tool over `n` units: "<wall s> <user+system s> <status>".
measure() {
    local n=$1 run=$2
    start_units "$n" "$run"
    local started ended status=0
    started=$(date +%s.%N)
    /usr/bin/time -f "%U %S" -o "$work/$run.cpu" \
        "$tool" "${ports[@]}" --fast --log-dir "$work/$run/logs" >"$work/$run.out" 2>&1 || status=$?
    ended=$(date +%s.%N)
    for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    sims=()
    read -r user system <"$work/$run.cpu"
    awk -v a="$started" -v b="$ended" -v u="$user" -v s="$system" -v st="$status" \
        'BEGIN { printf "%.3f %.3f %s\n", b - a, u + s, st }'
}

echo "Whole updates of simulated units at 115200 (--line-rate, --fast, 20 s restart)"
read -r one_wall one_cpu one_status < <(measure 1 one)
printf '  1 unit : %7.1f s wall, %5.2f s processor, status %s\n' "$one_wall" "$one_cpu" "$one_status"
read -r many_wall many_cpu many_status < <(measure "$count" many)
awk -v n="$count" -v w="$many_wall" -v c="$many_cpu" -v st="$many_status" -v w1="$one_wall" \
    'BEGIN { printf "  %d units: %7.1f s wall, %5.2f s processor (%.3f s per unit), status %s\n", n, w, c, c / n, st
             printf "  ratio  : %.3f (goal: at most 1.05)\n", w / w1 }'
