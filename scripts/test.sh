#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds the tool for Linux and for Windows, builds
# the release packages and checks them installed (scripts/package.sh,
# scripts/check-packages.sh, lintian) and built again elsewhere
# (scripts/check-reproducible.sh), checks style, licence tags and static
# analysis (scripts/lint.sh), and runs every test: the in-process suites (under
# AddressSanitizer and UndefinedBehaviorSanitizer), the POSIX port on
# pseudo-terminals, the simulated unit, the Win32 port under Wine, the real
# binaries end to end against the simulated unit (Linux natively, the Windows
# build under Wine) and the Linux tool in QEMU machines. Every build fails on a
# compiler warning (TESSARIL_WERROR).
#
# The quick stages come first, so that a broken change fails in minutes: the
# packages the build and the in-process tests need, the sanitizer build, the
# in-process tests. Then the slow ones: the end-to-end runs and the VM runs
# wait on the protocol (minutes each), not on the processor, so they start in
# the background as soon as the programs they run are built, and the builds and
# checks that do take the processor (lint, fuzzing, packages, reproducibility)
# go on beside them at a lower priority. The rest of the packages (Wine, QEMU,
# clang...) install in the background during the quick stages.
#
# Nothing is built or run twice without a reason:
#   build-sanitize/  Debug with ASan and UBSan, every target: the one run of the
#                    in-process suites (a second run on the optimised build
#                    would only repeat them without the memory and UB checks).
#   build/           RelWithDebInfo: only the programs, the end-to-end tests and
#                    the VM's probe, as a user builds them; the end-to-end,
#                    Wine and VM runs and clang-tidy's compile commands.
#   build-fuzz/      clang with libFuzzer: another compiler and instrumentation,
#                    shortened images (scripts/fuzz.sh).
#   build-package/, build-package-win/  the release builds the packages ship
#                    (hardening flags, no tests); the Windows one, built before
#                    the end-to-end runs, is also the program they and the Wine
#                    checks run, and scripts/package.sh finds it up to date.
#   the reproducibility check builds both release programs once more, in a
#                    clone elsewhere: that second build is the check.
# Nothing is kept for the next run that a fresh clone on a fresh machine would
# not have. The time of each stage is printed at the end, a failed one included.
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
    stop_background
    return "$status"
}
trap print_stage_times EXIT

# --- Work in the background ---------------------------------------------------------------------
# The end-to-end and VM runs, each a ctest in a process group of its own, and
# the install of the packages the slow stages need.
declare -A background_pid=() background_log=() background_start=()
start_background() {
    local name=$1 log=$2
    shift 2
    background_start[$name]=$SECONDS
    background_log[$name]=$log
    (exec setsid -w "$@") >"$log" 2>&1 &
    background_pid[$name]=$!
    echo "$name started in the background; its output: $log"
}
finish_background() {
    local name=$1 status=0
    wait "${background_pid[$name]}" || status=$?
    unset "background_pid[$name]"
    cat "${background_log[$name]}"
    echo "$name: done $((SECONDS - background_start[$name])) s after it started"
    return "$status"
}
# The run stopped early: the tests it started go with it. An install under way
# is let finish, as dpkg stopped half-way would leave the machine broken.
stop_background() {
    local name
    for name in "${!background_pid[@]}"; do
        if [ "$name" = dependencies ]; then
            echo "waiting for the packages being installed in the background (${background_log[$name]})"
            wait "${background_pid[$name]}" 2>/dev/null || true
        else
            kill -- -"${background_pid[$name]}" 2>/dev/null || true
            wait "${background_pid[$name]}" 2>/dev/null || true
        fi
    done
    # The Wine station tests draw their console in tmux, whose server leaves the
    # process group: a station left in it would go on talking to the next run's
    # units through a prefix of the same name. Its servers and the Wine servers
    # of the build's prefixes go too.
    pkill -f "tmux -S /tmp/tessaril-wine-e2e-" 2>/dev/null || true
    local prefix
    for prefix in "$root"/build/wine-prefix*; do
        if [ -d "$prefix" ]; then
            WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
        fi
    done
}

# --- The stages ---------------------------------------------------------------------------------
mkdir -p "$root/build"

# Every target, the end-to-end tests too (never run here): their list is the
# one build/ is checked against below.
sanitizer_build() {
    cmake -S "$root" -B "$root/build-sanitize" -DCMAKE_BUILD_TYPE=Debug "$werror" \
        -DTESSARIL_SANITIZE=address,undefined -DTESSARIL_WINDOWS_EXE= >/dev/null
    cmake --build "$root/build-sanitize" -j"$jobs"
}

# Every test but the slow labels: the in-process suites, the port and the
# simulator on pseudo-terminals, the image check, the manual page, the web
# package runs.
sanitizer_tests() {
    (cd "$root/build-sanitize" &&
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
            ctest --output-on-failure -j"$jobs" -LE "e2e|vm|browser")
}


# The programs the end-to-end, Wine and VM runs use, and the end-to-end tests;
# the in-process suites ran under the sanitizers. Configured once the rest of
# the packages is in: the VM tests are registered only where QEMU is found.
windows_exe="$root/build-package-win/TessarilFwUpgrade.exe"
linux_targets=(TessarilFwUpgrade TessarilUnitSim tessaril_e2e_tests tessaril_fault_matrix_tests vm-outq-probe)
linux_build() {
    cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$werror" \
        -DTESSARIL_WINDOWS_EXE="$windows_exe" >/dev/null
    cmake --build "$root/build" -j"$jobs" --target "${linux_targets[@]}"
    # An end-to-end test whose program is not among the targets above would not
    # be registered here, and would silently not run: every one the sanitizer
    # build has must be here too.
    local missing
    missing="$(comm -23 <(end_to_end_tests "$root/build-sanitize") <(end_to_end_tests "$root/build"))"
    if [ -n "$missing" ]; then
        echo "test.sh: these end-to-end tests are not built in build/ (add their target to linux_targets):"
        echo "$missing"
        return 1
    fi
}
end_to_end_tests() {
    (cd "$1" && ctest -N -L e2e) | sed -n 's/^ *Test *#[0-9]*: //p' | LC_ALL=C sort
}

# The Windows release build scripts/package.sh makes (the same arguments and
# time stamp, so that it finds it up to date), before the end-to-end runs that
# run it under Wine.
windows_build() {
    local epoch
    epoch="${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}"
    SOURCE_DATE_EPOCH="$epoch" "$root/scripts/build-windows.sh" "$root/build-package-win" \
        -DCMAKE_BUILD_TYPE=Release "$werror" >/dev/null
}

# The Win32 port under Wine (label wine; the Windows rows of the end-to-end
# runs are in the background).
wine_tests() {
    (cd "$root/build" && ctest --output-on-failure -L wine)
}

stage "Dependencies: the build and the in-process tests" "$root/scripts/install-deps.sh" tests
start_background dependencies "$root/build/dependencies.log" "$root/scripts/install-deps.sh" all
stage "Linux build with sanitizers (every target)" sanitizer_build
stage "In-process tests with sanitizers (suites, port, simulator)" sanitizer_tests
stage "Dependencies: the rest (installed in the background)" finish_background dependencies
# The board's page in headless Chromium (label browser), once the rest of the
# packages (Chromium, chromedriver, Selenium) is in: against a fake board, and
# against a real station updating three simulated units (minutes, waiting on
# the protocol), side by side in the background.
start_background "browser tests" "$root/build/browser.log" \
    env UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
    ctest --test-dir "$root/build-sanitize" --output-on-failure -L browser -j 2
stage "Linux build (the programs, end-to-end tests)" linux_build
stage "Windows release build (packages, Wine, end to end)" windows_build
start_background "end-to-end tests" "$root/build/end-to-end.log" \
    ctest --test-dir "$root/build" --output-on-failure -L e2e -j 24
# The machines mostly wait on the protocol (a third of a core each while data
# flows), three side by side (docs/testing.md). The simulators behind the
# emulated adapters keep a starved machine's reply windows as a real adapter
# would, so the builds beside them do not fail them.
start_background "VM tests" "$root/build/vm.log" \
    ctest --test-dir "$root/build" --output-on-failure -L vm -j 3
stage "Style, licence tags and static checks" nice -n 10 "$root/scripts/lint.sh" "$root/build"
stage "Fuzzing (libFuzzer, up to 25 s per target, side by side)" \
    env TESSARIL_WERROR=ON nice -n 10 "$root/scripts/fuzz.sh" 25
stage "Release packages (the Linux release build)" nice -n 10 "$root/scripts/package.sh" "$werror"
stage "Packages: lintian, installed and run (Wine)" "$root/scripts/check-packages.sh" "$root/dist"
stage "Packages reproducible: built again elsewhere, compared" \
    nice -n 10 "$root/scripts/check-reproducible.sh" --reference "$root/dist" "$werror"
stage "Win32 port under Wine" wine_tests
stage "The board in a real browser (the rest of their wait)" finish_background "browser tests"
stage "End to end, side by side (the rest of their wait)" finish_background "end-to-end tests"
stage "QEMU machines, the guest's FTDI driver (the rest of their wait)" finish_background "VM tests"
