#!/usr/bin/env bash
# Builds the tool and runs one whole update of a simulated unit on a
# pseudo-terminal, exactly as on a real unit. The protocol's own waits make it
# last about five and a half minutes.
#   scripts/run-simulated-update.sh [simulator options, e.g. --role rx --baud 9600]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$build" >/dev/null

work="$(mktemp -d /tmp/tessaril-sim-XXXXXX)"
"$build/TessarilUnitSim" --out-dir "$work" "$@" > "$work/sim.out" 2> "$work/sim.log" &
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

echo "Simulated unit on $pty (images it receives go to $work)"
status=0
"$build/TessarilFwUpgrade" --port "$pty" || status=$?
echo
echo "TessarilFwUpgrade exit status: $status"
ls -l "$work"
exit "$status"
