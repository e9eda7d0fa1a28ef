#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# An idle station's processor time: --watch over N pseudo-terminals on which
# nothing ever answers, for S seconds, then Ctrl-C. Prints the station's and
# its children's user and system time and their share of one core.
#   bench/station-idle.sh [N [S [BUILD_DIR]]]      (N 8, S 600)
set -euo pipefail

count=${1:-8}
seconds=${2:-600}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${3:-$root/build}
tool=$build/TessarilFwUpgrade
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
[[ -x $tool ]] || { echo "build the tool first: $build" >&2; exit 1; }

work=$(mktemp -d /tmp/tessaril-station-idle-XXXXXX)
holder=
cleanup() {
    if [[ -n $holder ]]; then kill "$holder" 2>/dev/null || true; fi
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Silent lines: pseudo-terminals whose far end reads and never answers.
python3 - "$count" "$work" <<'PY' &
import os, pty, select, sys, tty
masters = []
for i in range(int(sys.argv[1])):
    master, slave = pty.openpty()
    tty.setraw(slave)
    os.symlink(os.ttyname(slave), f"{sys.argv[2]}/tty{i}")
    masters.append(master)
open(f"{sys.argv[2]}/ready", "w").close()
while True:
    for master in select.select(masters, [], [], 3600)[0]:
        os.read(master, 65536)
PY
holder=$!
for _ in $(seq 100); do [[ -e $work/ready ]] && break; sleep 0.1; done
[[ -e $work/ready ]] || { echo "the silent lines did not come up" >&2; exit 1; }

ports=()
for i in $(seq 0 $((count - 1))); do ports+=(--port "$work/tty$i"); done
# The tool ends on the Ctrl-C; timeout's own status (124) is no failure here.
timeout -s INT "$seconds" /usr/bin/time -o "$work/time" -f "%U %S %M" \
    "$tool" --watch "${ports[@]}" --log-dir "$work/logs" >"$work/out" 2>&1 || true
read -r user system rss <"$work/time"
awk -v u="$user" -v s="$system" -v t="$seconds" -v n="$count" -v m="$rss" 'BEGIN {
    printf "idle station, %d silent ports, %d s: %.2f s user + %.2f s system = %.2f %% of one core; max RSS %d KB\n",
        n, t, u, s, 100 * (u + s) / t, m }'
