#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A whole update of the simulated unit at the line rate (115200 8N1 on a
# pseudo-terminal, TessarilUnitSim --line-rate), once in the usual timing and
# once with --fast. Prints each phase's duration, the total, the floor (the
# bytes' time on the line plus the unit's own answer and restart times) and the
# ratio of each run to what it can be at best.
#   bench/update-time.sh [--vm] [BUILD_DIR]   (default: build; builds it first)
# With --vm the tool runs inside a QEMU machine and reaches the simulated unit
# through the guest kernel's FTDI driver (tests/vm/vm.py); each run is timed on
# the host from the tool's start to its status, and the machine's boot is shown.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
vm=""
if [ "${1:-}" = "--vm" ]; then
    vm=1
    shift
fi
build="${1:-$root/build}"
reboot_ms=20000  # the simulated unit's restart time
reply_ms=20      # the simulated unit's time to answer a command

cmake --build "$build" -j"$(nproc)" --target TessarilFwUpgrade TessarilUnitSim >/dev/null
tool="$build/TessarilFwUpgrade"
sim="$build/TessarilUnitSim"
work="$(mktemp -d /tmp/tessaril-update-time-XXXXXX)"
trap 'kill "$sim_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
sim_pid=""

now_ms() { local t="$EPOCHREALTIME"; echo $(( ${t%.*} * 1000 + 10#${t#*.} / 1000 )); }

# The flat lengths of the images this unit takes (TX, XC7A100: index 1; the
# microcontroller image: index 0), from the tool's own listing.
flat_length() { "$tool" --images | awk -v i="$1" '$1 == i { print $(NF-1) }'; }
logic_bytes="$(flat_length 1)"
firmware_bytes="$(flat_length 0)"

# The phases, each named by the console text that starts it.
markers=("Checking firmware version" "Preparing to Upload Programmable Logic"
         "Sending Programmable Logic data" "Preparing to Upload Firmware"
         "Sending data" "Please wait while the unit is rebooting")
# The phase before each marker, and the one after the last.
names=("open, version query" "identity" "logic: Ready" "logic: transfer and SUCCESS"
       "firmware: Ready" "firmware: transfer and SUCCESS" "restart wait")

run_update() {  # $1: label, then the tool's extra options
    local label="$1"
    shift
    "$sim" --line-rate --reboot-silence-ms "$reboot_ms" --reply-delay-ms "$reply_ms" \
        >"$work/sim.out" 2>"$work/sim.err" &
    sim_pid=$!
    local pty=""
    for _ in $(seq 1 100); do
        pty="$(awk '/^PTY /{print $2; exit}' "$work/sim.out" 2>/dev/null || true)"
        [ -n "$pty" ] && break
        sleep 0.05
    done
    [ -n "$pty" ] || { echo "the simulator gave no PTY line" >&2; exit 1; }

    local start seen=() text="" piece status
    start="$(now_ms)"
    # Every piece of the console (cut at the dots that follow each step's name)
    # is timed as it comes; a phase starts when its text first shows.
    while IFS= read -r -d '.' piece || [ -n "$piece" ]; do
        text+="$piece."
        for i in "${!markers[@]}"; do
            if [ -z "${seen[$i]:-}" ] && [[ "$text" == *"${markers[$i]}"* ]]; then
                seen[$i]="$(( $(now_ms) - start ))"
            fi
        done
    done < <("$tool" --port "$pty" --baud 115200 "$@"; echo "status=$?.")
    local end=$(( $(now_ms) - start ))
    status="$(grep -o 'status=[0-9]*' <<<"$text" | tail -1)"
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true

    echo "== $label ($status)"
    local previous=0
    for i in "${!markers[@]}"; do
        local at="${seen[$i]:-$end}"
        printf '  %-34s %9.3f s\n' "${names[$i]}" "$(awk -v d=$(( at - previous )) 'BEGIN{print d/1000}')"
        previous="$at"
    done
    printf '  %-34s %9.3f s\n' "${names[${#names[@]}-1]}" "$(awk -v d=$(( end - previous )) 'BEGIN{print d/1000}')"
    printf '  %-34s %9.3f s\n' "total" "$(awk -v d="$end" 'BEGIN{print d/1000}')"
    total_ms="$end"
}

# The floor: every byte on the line (the images and the framed commands), the
# unit's answers and its restart. The usual timing adds its fixed windows: each
# reply waits out two read time-outs (1 s for the version's single read), and
# the restart wait is 150 s whatever the unit does.
command_bytes=$(( 10 + 10 + 2 + 7 + ${#logic_bytes} + 11 + 2 + 7 + ${#firmware_bytes} + 11 + 2 + 2 ))
line_ms="$(awk -v b=$(( logic_bytes + firmware_bytes + command_bytes )) 'BEGIN{printf "%d", b*10*1000/115200}')"
floor_ms=$(( line_ms + 4 * reply_ms + reboot_ms ))
windows_ms=$(( 1000 + 2000 + 20000 + 2000 + 10000 + 2000 + 150000 ))
usual_floor_ms=$(( line_ms + windows_ms ))

# The same update through the real driver, in the emulated machine.
run_update_vm() {  # $1: label, $2: the scenario
    cmake --build "$build" -j"$(nproc)" --target vm-outq-probe >/dev/null
    python3 "$root/tests/vm/vm.py" "$build" "$2" >"$work/vm.out" 2>&1 || true
    echo "== $1 (through ftdi_sio in the VM; status $(awk -F': ' '/^figure: status:/{print $3}' "$work/vm.out"))"
    grep -E '^figure: (VM boot|at |update)' "$work/vm.out" | sed 's/^figure: /  /'
    grep '^FAILED' "$work/vm.out" || true
    total_ms="$(awk -F': ' '/^figure: update \(host clock\)/{printf "%d", $3 * 1000}' "$work/vm.out")"
}

if [ -n "$vm" ]; then
    run_update_vm "usual timing" bench-usual
    usual_ms="$total_ms"
    run_update_vm "--fast" bench-fast
    fast_ms="$total_ms"
else
    run_update "usual timing"
    usual_ms="$total_ms"
    run_update "--fast" --fast
    fast_ms="$total_ms"
fi

echo "== floor"
printf '  %-34s %9.3f s  (%d + %d bytes of image at 11,520 bytes/s, and the commands)\n' \
    "bytes on the line" "$(awk -v d="$line_ms" 'BEGIN{print d/1000}')" "$logic_bytes" "$firmware_bytes"
printf '  %-34s %9.3f s  (restart %d ms, answers %d ms)\n' "floor" \
    "$(awk -v d="$floor_ms" 'BEGIN{print d/1000}')" "$reboot_ms" "$reply_ms"
printf '  %-34s %9.3f s  (the line time and the fixed windows)\n' "floor of the usual timing" \
    "$(awk -v d="$usual_floor_ms" 'BEGIN{print d/1000}')"
awk -v f="$fast_ms" -v fl="$floor_ms" -v u="$usual_ms" -v ufl="$usual_floor_ms" 'BEGIN {
    printf "  --fast / floor                     %9.4f\n", f / fl
    printf "  usual / (floor + fixed windows)    %9.4f\n", u / ufl
}'
