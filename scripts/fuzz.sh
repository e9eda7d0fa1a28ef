#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# in build-fuzz/ and runs them side by side, each starting from its seeds in
# fuzz/corpus/<target>/ (with the words of fuzz/dict/<target>.dict where there
# is one), then prints each target's executions, executions per second,
# coverage (cov: edges, ft: features) and corpus size, and the total.
#   scripts/fuzz.sh [SECONDS] [TARGET...]   (default: 300 s, every target)
# SECONDS is the run of the targets that reach depth slowly (a whole update, the
# interactive run, the option parser, the children's lines); the pure text
# functions reach their coverage sooner and run a share of it (the table
# below), leaving the processor to the others. The run takes about SECONDS
# plus the build; `scripts/fuzz.sh 30` is the short run of the test script.
# The seeds are copied to build-fuzz/corpus/<target>/, where the corpus grows
# from run to run; the tree is not touched. Exit status 1 when a target found a
# crash, a leak, a time-out or a broken invariant: its reproducer is in
# build-fuzz/findings/<target>/ and its log in build-fuzz/logs/<target>.log.
# TESSARIL_WERROR=ON in the environment fails the build on a compiler warning.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
seconds="${1:-300}"
shift || true
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
    exit 2
fi
# Each target and the percentage of SECONDS it runs.
declare -A share=(
    [fuzz_unit_replies]=100 [fuzz_operator_entries]=100 [fuzz_settings_file]=100
    [fuzz_child_events]=100 [fuzz_record_line]=50 [fuzz_port_identity]=50
    [fuzz_port_selectors]=25 [fuzz_csv_field]=25
)
all_targets=(fuzz_unit_replies fuzz_operator_entries fuzz_settings_file fuzz_child_events
    fuzz_record_line fuzz_port_identity fuzz_port_selectors fuzz_csv_field)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=("${all_targets[@]}")
fi
for target in "${targets[@]}"; do
    if [ -z "${share[$target]:-}" ] || [ ! -d "$root/fuzz/corpus/$target" ]; then
        echo "fuzz.sh: unknown target $target (known: ${all_targets[*]})" >&2
        exit 2
    fi
done

# The in-process tests' set: the fuzz build builds the test support too.
"$root/scripts/install-deps.sh" tests clang libclang-rt-14-dev

# The fuzz build embeds shortened copies of the sample images: their first
# records (more than one 10,240-byte block of flat image each), the start
# address record, the end-of-file record. The runs then spend their time on the
# exchange with the unit rather than on assembling megabytes of image text at
# every update; fuzz_record_line covers the assembly on its own.
images="$build/images"
mkdir -p "$images"
for path in "$root"/firmware/*.hex "$root"/firmware/*.mcs; do
    name="$(basename "$path")"
    if [ ! -f "$images/$name" ] || [ "$path" -nt "$images/$name" ]; then
        {
            head -n 1000 "$path" | grep -av '^:00000001'
            grep -a '^:04000005' "$path" || true
            printf ':00000001FF\r\n'
        } >"$images/$name"
    fi
done

echo "== Fuzz build (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTESSARIL_BUILD_FUZZERS=ON -DTESSARIL_BUILD_TESTS=ON \
    -DTESSARIL_FIRMWARE_DIR="$images" -DTESSARIL_WERROR="${TESSARIL_WERROR:-OFF}" >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

echo "== Fuzzing ${targets[*]}: up to ${seconds} s each$([ ${#targets[@]} -gt 1 ] && echo ', side by side')"
mkdir -p "$build/logs"
pids=()
for target in "${targets[@]}"; do
    corpus="$build/corpus/$target"
    findings="$build/findings/$target"
    mkdir -p "$corpus" "$findings"
    cp "$root/fuzz/corpus/$target/"* "$corpus/"
    dictionary=()
    if [ -f "$root/fuzz/dict/$target.dict" ]; then
        dictionary=(-dict="$root/fuzz/dict/$target.dict")
    fi
    # A time-out is a finding too: no input may hold a run, virtual time or not.
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
        "$build/fuzz/$target" -max_total_time="$(((seconds * share[$target] + 99) / 100))" \
        -print_final_stats=1 \
        -timeout=30 -artifact_prefix="$findings/" "${dictionary[@]}" "$corpus" \
        >"$build/logs/$target.log" 2>&1 &
    pids+=($!)
done

status=0
total=0
failed=()
for index in "${!targets[@]}"; do
    target="${targets[$index]}"
    log="$build/logs/$target.log"
    result=0
    wait "${pids[$index]}" || result=$?
    executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
    # A target that fails on a seed never prints a coverage line.
    coverage="$(grep -aoE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9]+[a-zA-Z]*' "$log" | tail -1 ||
        true)"
    printf '%-22s %4s s %10s executions %7s/s  %s%s\n' "$target" \
        "$(((seconds * share[$target] + 99) / 100))" "${executions:-?}" "${rate:-?}" \
        "${coverage:-no coverage line}" "$([ "$result" -ne 0 ] && echo '  FINDING')"
    total=$((total + ${executions:-0}))
    if [ "$result" -ne 0 ]; then
        status=1
        failed+=("$target:$result")
    fi
done
echo "total                         $total executions"
for entry in "${failed[@]}"; do
    target="${entry%%:*}"
    log="$build/logs/$target.log"
    echo "$target: FINDING (libFuzzer exit status ${entry##*:}); reproducers in $build/findings/$target/:"
    ls -1 "$build/findings/$target/" | sed 's/^/    /'
    # What went wrong and where, from the first report to its summary.
    sed -n '/==ERROR\|Invariant broken\|runtime error/,/^SUMMARY/p' "$log" | head -60 |
        sed 's/^/    /'
    echo "    log: $log"
    echo "    replay: $build/fuzz/$target $build/findings/$target/<file>"
done
exit "$status"
