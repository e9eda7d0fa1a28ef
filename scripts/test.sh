#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds the tool for Linux and for Windows, builds
# the release packages and checks them installed (scripts/package.sh,
# scripts/check-packages.sh, lintian) and built again elsewhere
# (scripts/check-reproducible.sh), checks style, licence tags and static
# analysis (scripts/lint.sh), and runs every test: the in-process suites (also
# under AddressSanitizer and UndefinedBehaviorSanitizer), the POSIX port on
# pseudo-terminals, the simulated unit, the Win32 port under Wine, and the real
# binaries end to end against the simulated unit (Linux natively, the Windows
# build under Wine). Every build fails on a compiler warning (TESSARIL_WERROR).
#
# Each configuration is built once: the Windows program the packages ship is
# the one the Wine checks and the end-to-end runs use. The end-to-end runs wait
# on the protocol (minutes each), not on the processor: they run side by side,
# in the background from the Linux build on, while the builds and checks that do
# take the processor go on at a lower priority. Nothing is kept for the next run
# that a fresh clone on a fresh machine would not have. The time of each stage
# is printed at the end, a failed one included.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
werror=-DTESSARIL_WERROR=ON

# --- Stages and their times -------------------------------------------------------------------
# stage NAME COMMAND...: runs COMMAND as the stage NAME and keeps its time. A
# failing command ends the script (set -e) and the times are printed all the
# same, the failed stage last.
stage_names=()
stage_times=()
current_stage=""
current_start=0
run_start=$SECONDS
stage() {
    current_stage="$1"
    shift
    echo "== $current_stage"
    current_start=$SECONDS
    "$@"
    stage_names+=("$current_stage")
    stage_times+=("$((SECONDS - current_start))")
    current_stage=""
}
print_stage_times() {
    local status=$? index
    echo
    echo "== Stage times"
    for index in "${!stage_names[@]}"; do
        printf '  %-58s %4d:%02d\n' "${stage_names[index]}" \
            $((stage_times[index] / 60)) $((stage_times[index] % 60))
    done
    if [ -n "$current_stage" ]; then
        local failed=$((SECONDS - current_start))
        printf '  %-58s %4d:%02d  FAILED\n' "$current_stage" $((failed / 60)) $((failed % 60))
    fi
    local total=$((SECONDS - run_start))
    printf '  %-58s %4d:%02d\n' "total" $((total / 60)) $((total % 60))
    if [ -n "$e2e_pid" ]; then
        # The run stopped early: the end-to-end tests it started go with it.
        kill -- -"$e2e_pid" 2>/dev/null || true
        wait "$e2e_pid" 2>/dev/null || true
    fi
    return "$status"
}
trap print_stage_times EXIT

# The end-to-end tests in the background, in a process group of their own.
e2e_pid=""
e2e_log="$root/build/end-to-end.log"
e2e_start=0
start_end_to_end() {
    e2e_start=$SECONDS
    (cd "$root/build" && exec setsid -w ctest --output-on-failure -L e2e -j 24) >"$e2e_log" 2>&1 &
    e2e_pid=$!
    echo "end-to-end tests started in the background; their output: $e2e_log"
}
finish_end_to_end() {
    local status=0
    wait "$e2e_pid" || status=$?
    e2e_pid=""
    cat "$e2e_log"
    echo "end-to-end tests: started $((SECONDS - e2e_start)) s ago, after the Linux build; their own run time is ctest's \"Total Test time\" above"
    return "$status"
}

# --- The stages ---------------------------------------------------------------------------------
linux_build() {
    cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$werror" \
        -DTESSARIL_WINDOWS_EXE="$root/build-package-win/TessarilFwUpgrade.exe" >/dev/null
    cmake --build "$root/build" -j"$jobs"
}

sanitizer_build() {
    cmake -S "$root" -B "$root/build-sanitize" -DCMAKE_BUILD_TYPE=Debug "$werror" \
        -DTESSARIL_SANITIZE=address,undefined -DTESSARIL_WINDOWS_EXE= >/dev/null
    nice -n 10 cmake --build "$root/build-sanitize" -j"$jobs"
}

sanitizer_tests() {
    (cd "$root/build-sanitize" &&
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
            ctest --output-on-failure -j"$jobs" -LE "e2e|vm")
}

tests() {
    (cd "$root/build" && ctest --output-on-failure -j"$jobs" -LE "e2e|vm")
}

# The machines mostly wait on the protocol (a third of a core each while data
# flows): three side by side on two cores, about 10 minutes (docs/testing.md).
# The simulators behind the emulated adapters keep a starved machine's reply
# windows as a real adapter would, so a loaded host does not fail them.
vm_tests() {
    (cd "$root/build" && ctest --output-on-failure -L vm -j 3)
}

stage "Dependencies" "$root/scripts/install-deps.sh"
stage "Release packages: Linux and Windows release builds" "$root/scripts/package.sh" "$werror"
stage "Packages: lintian, installed and run (Wine)" "$root/scripts/check-packages.sh" "$root/dist"
stage "Packages reproducible: built again elsewhere, compared" \
    "$root/scripts/check-reproducible.sh" --reference "$root/dist" "$werror"
stage "Linux build (tests, the Windows program for Wine)" linux_build
start_end_to_end
stage "Style, licence tags and static checks" nice -n 10 "$root/scripts/lint.sh" "$root/build"
stage "Linux build with sanitizers" sanitizer_build
stage "Tests with sanitizers (in-process, port, simulator)" sanitizer_tests
stage "Fuzzing (libFuzzer, 40 s per target, side by side)" \
    env TESSARIL_WERROR=ON nice -n 10 "$root/scripts/fuzz.sh" 40
stage "Tests (in-process, port, simulator, Wine)" tests
stage "End to end, side by side (the rest of their wait)" finish_end_to_end
stage "The tool in a QEMU machine through the guest kernel's FTDI driver" vm_tests
