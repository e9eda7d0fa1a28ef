#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Prepares a Wine prefix of the tests' own in which COM PORT_NUMBER is DEVICE
# (for each pair given) and no other COM port exists, with one Wine server
# running for the prefix, its output kept apart. `wineserver -k` with the same
# WINEPREFIX ends it.
#   tests/e2e/wine-com-ports.sh PREFIX PORT_NUMBER DEVICE [PORT_NUMBER DEVICE]...
set -euo pipefail
export WINEPREFIX="$1"
shift
export WINEDEBUG=-all
# Without its mount manager Wine adds no COM port of its own for the machine's
# serial devices: the prefix's links are the only ports.
export WINEDLLOVERRIDES=mountmgr.sys=d

wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
fi
rm -f "$WINEPREFIX"/dosdevices/com[0-9]*
while [ $# -ge 2 ]; do
    ln -s "$2" "$WINEPREFIX/dosdevices/com$1"
    shift 2
done
# One server for the run: when the far end of a pseudo-terminal closes it may
# print a dump of its objects, which must not land in the tool's output; Wine's
# background programs start here with nowhere to write, so they hold no one's
# output open.
wineserver -p >/dev/null 2>"$WINEPREFIX/wineserver.log"
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
