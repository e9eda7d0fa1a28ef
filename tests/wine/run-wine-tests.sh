#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the Windows build under Wine against a Linux pseudo-terminal that plays
# the unit's end of the serial line: the Win32 platform layer through its probe
# (child processes included), and TessarilFwUpgrade.exe itself (port listing,
# open, line settings, rate change, write and read).
#
# Usage: tests/wine/run-wine-tests.sh [WIN_BUILD_DIR [NATIVE_BUILD_DIR]]
#   WIN_BUILD_DIR    the Windows build (default build-win); scripts/build-windows.sh
#                    is run there first when it holds no TessarilFwUpgrade.exe
#   NATIVE_BUILD_DIR where the native peer is built (default build-wine-check)
# Environment:
#   TESSARIL_WINEPREFIX  the Wine prefix to use (default /tmp/tessaril-wine-$UID);
#                        it should be one of its own: its COM links are rewritten
#                        and its wineserver is stopped at the start and the end
#   TESSARIL_UNIT_SIM    a TessarilUnitSim binary: adds a whole update against it
#                        (about 4 minutes)
# Needs wine (Debian's wine and wine64 packages). Prints one line per check and
# ends with "N passed, M failed"; exits non-zero when anything failed.
set -euo pipefail

log() { printf 'run-wine-tests: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 2; }

source_dir=$(realpath -- "$(dirname "$0")/../..")
win_dir=$(realpath -m -- "${1:-$source_dir/build-win}")
native_dir=$(realpath -m -- "${2:-$source_dir/build-wine-check}")
toolchain=$source_dir/cmake/toolchain-mingw-w64-x86_64.cmake

command -v wine >/dev/null || die "wine is not installed (apt-get install wine wine64)"

export WINEPREFIX=${TESSARIL_WINEPREFIX:-/tmp/tessaril-wine-$UID}
export WINEDEBUG=-all
# Wine's mount manager gives every /dev/ttyS*, ttyUSB* and ttyACM* of the machine
# a COM number when Wine starts, and those stay even when their links are
# removed. Without it the prefix's dosdevices links are the only ports, so the
# checks see the same ports on every machine.
export WINEDLLOVERRIDES=mountmgr.sys=d
dosdevices=$WINEPREFIX/dosdevices

exe=$win_dir/TessarilFwUpgrade.exe
if [[ ! -f $exe ]]; then
    log "no $exe: building it"
    "$source_dir/scripts/build-windows.sh" "$win_dir"
fi

log "building the probe (Windows) and the peer (native)"
cmake -S "$source_dir/tests/wine" -B "$win_dir/wine-tests" -DCMAKE_TOOLCHAIN_FILE="$toolchain" >/dev/null
cmake --build "$win_dir/wine-tests" -j "$(nproc)" >/dev/null
cmake -S "$source_dir/tests/wine" -B "$native_dir/wine-tests" >/dev/null
cmake --build "$native_dir/wine-tests" -j "$(nproc)" >/dev/null
probe=$win_dir/wine-tests/tessaril-platform-probe.exe
peer=$native_dir/wine-tests/tessaril-pty-peer

work=$(mktemp -d "${TMPDIR:-/tmp}/tessaril-wine-tests.XXXXXX")
peer_pid=
sim_pid=
cleanup() {
    [[ -n $peer_pid ]] && kill "$peer_pid" 2>/dev/null && wait "$peer_pid" 2>/dev/null
    [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -f "$dosdevices"/com[0-9]*
    wineserver -k 2>/dev/null || true
    rm -rf -- "$work"
}
trap cleanup EXIT

# A server left from an earlier run may still hold devices from before.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
if [[ ! -f $WINEPREFIX/system.reg ]]; then
    log "creating the Wine prefix $WINEPREFIX (takes a while once)"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
fi
[[ -d $dosdevices ]] || die "$WINEPREFIX has no dosdevices folder"
rm -f "$dosdevices"/com[0-9]*
# One server for the whole run, its output kept apart: when the far end of a
# pseudo-terminal closes, the server may take the hang-up and print a dump of
# its objects, which must not land in the output of whichever program started it.
# Wine's own background processes start with the first program and stay with
# the server; they must not hold the output of a check open either.
wineserver -p 2>"$work/wineserver.log"
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

passed=0
failed=0
pass() { passed=$((passed + 1)); printf 'ok   %s\n' "$1"; }
fail() { failed=$((failed + 1)); printf 'FAIL %s\n' "$1"; [[ -z ${2:-} ]] || printf '%s\n' "$2" | sed 's/^/     | /' | head -40; }

# Runs a probe mode and takes over its counts.
run_probe() {
    local output status=0
    output=$(wine "$probe" "$@" 2>&1) || status=$?
    printf '%s\n' "$output" | grep -v -E '^[0-9]+ passed, [0-9]+ failed' || true
    local counts
    counts=$(printf '%s\n' "$output" | sed -n -E 's/^([0-9]+) passed, ([0-9]+) failed$/\1 \2/p' | tail -1)
    if [[ -z $counts ]]; then
        fail "probe $* ran to its end (status $status)" "$output"
        return
    fi
    passed=$((passed + ${counts% *}))
    failed=$((failed + ${counts#* }))
    if ((status != 0 && ${counts#* } == 0)); then
        fail "probe $* exited with status $status"
    fi
}

# Exactly these bytes on standard output (C escapes in $2).
expect_output() {
    local name=$1 expected got
    expected=$(printf '%b' "$2" | od -An -c)
    got=$(od -An -c "$3")
    if [[ $got == "$expected" ]]; then pass "$name"; else fail "$name" "wanted:$expected"$'\n'"got:   $got"; fi
}

# --- The peer on COM3, and links for the listing's other states ------------------------
"$peer" --link "$dosdevices/com3" --log --unix-socket "$work/socket" >"$work/peer.log" 2>&1 &
peer_pid=$!
for _ in $(seq 50); do
    grep -q '^PTY ' "$work/peer.log" 2>/dev/null && break
    sleep 0.1
done
grep -q '^PTY ' "$work/peer.log" || die "the peer did not start: $(cat "$work/peer.log")"
log "peer on $(sed -n 's/^PTY //p' "$work/peer.log") as COM3"

mkdir "$work/directory"
ln -s "$work/directory" "$dosdevices/com5"  # opening a directory: access denied, like a held port
ln -s com7 "$dosdevices/com7"               # a link to itself: no device behind it
ln -s "$work/socket" "$dosdevices/com9"     # a node that exists but cannot be opened

echo "# port names"
run_probe names

echo "# port listing"
run_probe listing 3=free 5=busy 9=error
wine "$exe" --list-ports >"$work/list.out" 2>&1 || true
if grep -q -x -F 'COM3   \\.\COM3                 free' "$work/list.out" &&
    ! grep -q -E '^COM(1|2|7) ' "$work/list.out"; then
    pass "--list-ports shows COM3 free and neither COM1, COM2 nor the broken COM7"
else
    fail "--list-ports shows COM3 free and neither COM1, COM2 nor the broken COM7" "$(cat "$work/list.out")"
fi
if grep -q -E '^COM5 .*in use: held by another process \(.+\)$' "$work/list.out" &&
    grep -q -E '^COM9 .*cannot be opened \(.+\)$' "$work/list.out"; then
    pass "--list-ports tells a busy and a failing port with the system's words"
else
    fail "--list-ports tells a busy and a failing port with the system's words" "$(cat "$work/list.out")"
fi
if ! grep -q $'\r' "$work/list.out"; then
    pass "--list-ports ends its lines in LF alone (standard output is binary)"
else
    fail "--list-ports ends its lines in LF alone (standard output is binary)" "$(od -c "$work/list.out" | head)"
fi
wine "$exe" --list-ports --json >"$work/list.json" 2>"$work/list.err" || true
if grep -q -x -E '\{"event":"port","t":[0-9.]+,"com":3,"device":"[^"]*","state":"free","detail":"","usb":false,.*\}' "$work/list.json" &&
    ! grep -q -v '^{"event":"port",' "$work/list.json"; then
    pass "--list-ports --json: one port object a line, COM3 free, what the device manager knows"
else
    fail "--list-ports --json: one port object a line, COM3 free, what the device manager knows" "$(cat "$work/list.json" "$work/list.err")"
fi
rm -f "$dosdevices/com5" "$dosdevices/com7" "$dosdevices/com9"

echo "# serial line"
run_probe serial 3 4 --wine

echo "# child processes"
run_probe processes

echo "# the tool on the line"
# The peer does not answer the version query, so each run ends as a failed
# update once its reads have timed out; what counts is what reached the line.
tool_run() {  # name, expected peer log line (grep -F), expected exit status, tool arguments...
    local name=$1 line=$2 want=$3 status=0
    shift 3
    local before
    before=$(wc -l <"$work/peer.log")
    wine "$exe" "$@" </dev/null >"$work/tool.out" 2>&1 || status=$?
    sleep 0.2
    if [[ $status -eq $want ]] && { [[ -z $line ]] || tail -n +$((before + 1)) "$work/peer.log" | grep -q -x -F -- "$line"; }; then
        pass "$name"
    else
        fail "$name" "exit status $status (wanted $want)"$'\n'"$(tr '\r' '~' <"$work/tool.out")"$'\n'"peer: $(tail -n +$((before + 1)) "$work/peer.log" | head -5)"
    fi
}
tool_run "--port 3 --baud 115200: the version query goes out at 115200 baud" \
    'RX 115200 %%%fw -v\n\r' 1 --port 3 --baud 115200
tool_run "--port COM3 --baud 9600: the version query goes out at 9600 baud" \
    'RX 9600 %%%fw -v\n\r' 1 --port COM3 --baud 9600
tool_run "--port 3 --baud 12345: a rate the line cannot run at is refused" \
    '' 255 --port 3 --baud 12345
if grep -q 'COM3 does not accept the baud rate 12345' "$work/tool.out"; then
    pass "the refused rate is named in the tool's message"
else
    fail "the refused rate is named in the tool's message" "$(tr '\r' '~' <"$work/tool.out")"
fi
tool_run "--port 4: a port that does not exist fails to open" '' 255 --port 4 --baud 9600
# Wine maps a COM name to any file; one that is no serial port fails to open,
# as on Linux, rather than at every rate discovery tries.
printf 'not a port\n' >"$work/regular-file"
ln -s "$work/regular-file" "$dosdevices/com6"
tool_run "--port 6 (a regular file): no serial port, status 255 as on Linux" '' 255 --port 6
if grep -q 'COM6 is not a serial port' "$work/tool.out"; then
    pass "the file behind COM6 is named no serial port"
else
    fail "the file behind COM6 is named no serial port" "$(tr '\r' '~' <"$work/tool.out")"
fi
rm -f "$dosdevices/com6"

echo "# console"
wine "$probe" piped >"$work/console.out" 2>&1 || true
expect_output "from a Windows pipe: a line without its CR LF, one key, the next line" \
    'first:1[COM7]\r\nsecond:1[rest]\r\n' "$work/console.out"
# Wine cannot peek into a Unix pipe (PeekNamedPipe: not supported): the key
# wait must then leave the byte where it is rather than block.
printf 'COM7\r\nXrest\n' | wine "$probe" console >"$work/console.out" 2>&1 || true
expect_output "from a Unix pipe: a line, no key taken, the next line whole" \
    'first:1[COM7]\r\nsecond:1[Xrest]\r\n' "$work/console.out"
printf '115200\nYlast' >"$work/input.txt"
wine "$probe" console <"$work/input.txt" >"$work/console.out" 2>&1 || true
expect_output "from a file: a line, one key, a last line without line end" \
    'first:1[115200]\r\nsecond:1[last]\r\n' "$work/console.out"
wine "$probe" console </dev/null >"$work/console.out" 2>&1 || true
expect_output "from /dev/null: no line, no key, no wait" \
    'first:0[]\r\nsecond:0[]\r\n' "$work/console.out"
: | wine "$probe" console >"$work/console.out" 2>&1 || true
expect_output "from a closed empty pipe: no line, no key, no wait" \
    'first:0[]\r\nsecond:0[]\r\n' "$work/console.out"
# A pipe whose writer stays: the key wait must not block on it.
mkfifo "$work/fifo"
{ printf '3\n'; sleep 30; } >"$work/fifo" &
writer_pid=$!
status=0
timeout 20 wine "$probe" key <"$work/fifo" >"$work/console.out" 2>&1 || status=$?
kill "$writer_pid" 2>/dev/null || true
wait "$writer_pid" 2>/dev/null || true
if ((status == 0)); then
    expect_output "from an open pipe with nothing waiting: the key wait returns" 'returned\r\n' "$work/console.out"
else
    fail "from an open pipe with nothing waiting: the key wait returns" "status $status: $(cat "$work/console.out")"
fi

echo "# web package"
# Written twice in the same folder: the second replaces the first in one step.
mkdir "$work/package"
package_status=0
(cd "$work/package" && wine "$exe" --web-package </dev/null >"$work/package1.out" 2>&1 &&
    wine "$exe" --web-package </dev/null >"$work/package2.out" 2>&1) || package_status=$?
if ((package_status == 0)) && [[ -f $work/package/FwToUpload.bin && ! -e $work/package/FwToUpload.bin.part ]] &&
    head -c 24 "$work/package/FwToUpload.bin" | od -An -c | tr -d ' \n' | grep -q -F 'VelKor\r\n604218\r\n1.0.10\r\n'; then
    pass "--web-package writes FwToUpload.bin, and again over it"
else
    fail "--web-package writes FwToUpload.bin, and again over it" "status $package_status; $(ls -l "$work/package")"
fi

# --- A whole update against the simulated unit, when one is given ---------------------------
if [[ -n ${TESSARIL_UNIT_SIM:-} ]]; then
    echo "# whole update against the simulated unit"
    kill "$peer_pid" && wait "$peer_pid" 2>/dev/null || true
    peer_pid=
    "$TESSARIL_UNIT_SIM" --baud 115200 --role tx --revision 1 --link "$dosdevices/com3" \
        >"$work/sim.log" 2>&1 &
    sim_pid=$!
    for _ in $(seq 50); do
        grep -q '^PTY ' "$work/sim.log" 2>/dev/null && break
        sleep 0.1
    done
    status=0
    wine "$exe" --port 3 --baud 115200 </dev/null >"$work/update.out" 2>&1 || status=$?
    if ((status == 0)) && grep -q -F 'The update was successful, the unit is now operational' "$work/update.out"; then
        pass "a whole update of a TX unit succeeds"
    else
        fail "a whole update of a TX unit succeeds" "status $status"$'\n'"$(tr '\r' '~' <"$work/update.out" | tail -20)"
    fi
fi

echo "$passed passed, $failed failed"
((failed == 0))
