#!/usr/bin/env bash
# Installs what is missing, builds the tool for Linux and for Windows, builds
# the release packages and checks them installed (scripts/package.sh,
# scripts/check-packages.sh), checks style and static analysis
# (scripts/lint.sh), and runs every test: the in-process suites (also under AddressSanitizer and
# UndefinedBehaviorSanitizer), the POSIX port on pseudo-terminals, the
# simulated unit, the Win32 port under Wine, and the real binaries end to end
# against the simulated unit (Linux natively, the Windows build under Wine).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

"$root/scripts/install-deps.sh"

echo "== Windows build (MinGW-w64)"
"$root/scripts/build-windows.sh" "$root/build-win"
exe="$root/build-win/TessarilFwUpgrade.exe"

echo "== Linux build"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESSARIL_WINDOWS_EXE="$exe" >/dev/null
cmake --build "$root/build" -j"$jobs"

echo "== Release packages (scripts/package.sh), installed and run (scripts/check-packages.sh)"
"$root/scripts/package.sh"
"$root/scripts/check-packages.sh" "$root/dist"

echo "== Style and static checks"
"$root/scripts/lint.sh" "$root/build"

echo "== Linux build with sanitizers"
cmake -S "$root" -B "$root/build-sanitize" -DCMAKE_BUILD_TYPE=Debug \
    -DTESSARIL_SANITIZE=address,undefined -DTESSARIL_WINDOWS_EXE= >/dev/null
cmake --build "$root/build-sanitize" -j"$jobs"

echo "== Tests with sanitizers (in-process, port, simulator)"
(cd "$root/build-sanitize" &&
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
        ctest --output-on-failure -j"$jobs" -LE "e2e|vm")

echo "== Fuzzing (libFuzzer, 40 s per target, side by side)"
"$root/scripts/fuzz.sh" 40

echo "== All tests, end to end included (the updates take minutes of protocol waits)"
# The end-to-end runs wait on the protocol (minutes each), not on the processor:
# they all run side by side.
(cd "$root/build" && ctest --output-on-failure -j"$jobs" -LE "e2e|vm" &&
    ctest --output-on-failure -L e2e -j 24)

echo "== The tool in a QEMU machine through the guest kernel's FTDI driver (tests/vm)"
# The machines mostly wait on the protocol (a third of a core each while data
# flows): three side by side on two cores, about 10 minutes (docs/testing.md).
# The simulators behind the emulated adapters keep a starved machine's reply
# windows as a real adapter would, so a loaded host does not fail them.
(cd "$root/build" && ctest --output-on-failure -L vm -j 3)
