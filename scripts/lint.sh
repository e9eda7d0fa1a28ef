#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Style and static checks of the tool's own sources: the licence tag at the top
# of every source file (scripts/add-spdx.sh --check), clang-format (check only,
# on src/, tests/, bench/ and tools/), the rules of docs/architecture.md (the
# layers' includes and calls, no operating system code above the seam, the
# event names) and clang-tidy (on src/, with the compile commands of a Linux
# build in BUILD_DIR, whose layer libraries the calls check reads). Exit
# status 0 when all are clean.
#   scripts/lint.sh [BUILD_DIR]      (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
cd "$root"

"$root/scripts/install-deps.sh" clang-format clang-tidy

status=0
echo "== Licence tags (scripts/add-spdx.sh --check)"
if ! "$root/scripts/add-spdx.sh" --check; then
    status=1
fi

mapfile -t formatted < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'src/*.in' 'tests/*.cpp' 'tests/*.h' \
    'bench/*.cpp' 'tools/*.cpp' 'fuzz/*.cpp' 'fuzz/*.h' | grep -v '\.in$')
echo "== clang-format (check only): ${#formatted[@]} files"
if ! clang-format --dry-run --Werror "${formatted[@]}"; then
    echo "clang-format: the files above differ from .clang-format (run clang-format -i on them)"
    status=1
fi

# The rules of docs/architecture.md, each under its own heading there.

# Files that break a rule while the change that mends them is under way: their
# findings are printed as pending and do not fail the lint. An entry goes when
# its file is mended; the lists end empty.
pending_os_code=()
pending_event_names=()

# A source file's layer, by its folder; a folder that is none is "unknown".
layer_of() {
    local path="${1#src/}"
    case "$path" in
        platform/*) echo platform ;;
        protocol/*) echo protocol ;;
        report/*) echo report ;;
        units/*) echo units ;;
        cli/*) echo cli ;;
        sim/*) echo sim ;;
        firmware/*) echo core ;;
        */*) echo unknown ;;
        *) echo core ;;
    esac
}
# What each layer may include besides itself (tools/ and bench/ stand beside
# the tool on the core; the simulator beside it on the protocol and the
# platform's header-only parts).
declare -A may_use=(
    [platform]=""
    [protocol]=""
    [report]="platform"
    [core]="platform protocol report"
    [units]="platform protocol report core"
    [cli]="platform protocol report core units"
    [sim]="protocol platform"
    [tools]="platform protocol report core"
)
is_pending() {
    local file="$1"
    shift
    local entry
    for entry in "$@"; do
        [[ "$file" == "$entry"* ]] && return 0
    done
    return 1
}

echo "== Layers: includes"
layering_log="$(mktemp)"
while IFS= read -r file; do
    case "$file" in
        tools/* | bench/*) layer=tools ;;
        *) layer="$(layer_of "$file")" ;;
    esac
    while IFS=: read -r line included; do
        target="$(layer_of "$included")"
        if [ "$target" = "$layer" ] && [ "$layer" != unknown ]; then
            continue
        fi
        if [[ " ${may_use[$layer]:-} " == *" $target "* ]]; then
            # The simulator takes from the platform only what needs no code of it.
            if [ "$layer" = sim ] && [ "$target" = platform ] &&
                git ls-files --error-unmatch "src/${included%.h}.cpp" >/dev/null 2>&1; then
                echo "$file:$line: the simulator includes $included, which has code" \
                    >>"$layering_log"
            fi
            continue
        fi
        echo "$file:$line: $layer includes $included ($target)" >>"$layering_log"
    done < <(grep -noE '^#include "[^"]+"' "$file" | sed -E 's/#include "([^"]+)"/\1/')
done < <(git ls-files -- 'src/*.h' 'src/*.cpp' 'src/*.in' 'tools/*.cpp' 'bench/*.cpp')
if [ -s "$layering_log" ]; then
    cat "$layering_log"
    echo "layers: the includes above reach a layer they must not (docs/architecture.md)"
    status=1
fi
rm -f "$layering_log"

echo "== Layers: calls (scripts/check-layers.sh on the libraries in $build)"
layer_archives=()
for layer in platform report core units cli; do
    archive="$(find "$build" -maxdepth 1 -name "libtessaril_$layer.a" -print -quit 2>/dev/null || true)"
    if [ -n "$archive" ]; then
        layer_archives+=("$layer=$archive")
    fi
done
if [ ${#layer_archives[@]} -ne 5 ]; then
    echo "layers: the five layer libraries are not all built in $build (build it first)"
    status=1
elif ! "$root/scripts/check-layers.sh" nm "${layer_archives[@]}"; then
    status=1
fi

# Operating system code lives under the seam (src/platform/) and beside the
# tool in the simulator: no system header, no _WIN32 test and no file-system
# call of its own above it, but in the specified modules (the core), whose own
# needs are written down.
echo "== Layers: no operating system code above the seam"
os_log="$(mktemp)"
while IFS= read -r file; do
    layer="$(layer_of "$file")"
    case "$layer" in platform | sim | core) continue ;; esac
    grep -nHE '#include <(unistd|windows|termios|fcntl|poll|signal|io|direct|dirent|pthread|sys/[a-z_]+)\.h>|_WIN32|__linux__|__APPLE__|<filesystem>|<fstream>|std::filesystem|fstream|\bfopen\(' \
        "$file" >"$os_log.one" || true
    if [ -s "$os_log.one" ]; then
        if is_pending "$file" "${pending_os_code[@]}"; then
            echo "pending: $file: $(wc -l <"$os_log.one") line(s) of operating system code"
        else
            cat "$os_log.one" >>"$os_log"
        fi
    fi
done < <(git ls-files -- 'src/*.h' 'src/*.cpp')
if [ -s "$os_log" ]; then
    cat "$os_log"
    echo "layers: operating system code above the seam: it belongs in src/platform/"
    status=1
fi
rm -f "$os_log" "$os_log.one"

# Event and field names are written once, in src/report/EventNames.h: a
# producer or a reader of the JSON lines names them by their constants.
echo "== Event names: constants of src/report/EventNames.h"
names_log="$(mktemp)"
while IFS= read -r file; do
    [ "$file" = src/report/EventNames.h ] && continue
    grep -nHE '\{"[a-z_]+", |\["[a-z_]+"\]|\.(at|value|contains)\("[a-z_]+"|(emit|jsonLine|writeJsonLine)\("[a-z_]+"' \
        "$file" >"$names_log.one" || true
    if [ -s "$names_log.one" ]; then
        if is_pending "$file" "${pending_event_names[@]}"; then
            echo "pending: $file: $(wc -l <"$names_log.one") line(s) name an event or field by a literal"
        else
            cat "$names_log.one" >>"$names_log"
        fi
    fi
done < <(git ls-files -- 'src/*.h' 'src/*.cpp' | grep -v '^src/sim/')
# Every name is described for the readers of the events.
while IFS= read -r name; do
    if ! grep -qF -e "\`$name\`" -e "\`\"$name\"\`" docs/json-events.md; then
        echo "src/report/EventNames.h: \"$name\" is not described in docs/json-events.md" >>"$names_log"
    fi
done < <(sed -nE 's/.*const char\* k(Event|Field)[A-Za-z]+ = "([^"]+)";.*/\2/p' src/report/EventNames.h)
if [ -s "$names_log" ]; then
    cat "$names_log"
    echo "event names: use the constants of src/report/EventNames.h, and describe each in docs/json-events.md"
    status=1
fi
rm -f "$names_log" "$names_log.one"

if [ ! -f "$build/compile_commands.json" ]; then
    echo "lint: $build/compile_commands.json is missing: configure a Linux build there first" >&2
    exit 2
fi
# The Win32 platform files are checked by the MinGW build's warnings; clang-tidy
# here sees the Linux build only.
mapfile -t tidied < <(git ls-files -- 'src/*.cpp' | grep -v '^src/platform/win32/')
# One clang-tidy per file, as many at once as there are cores (one process over
# every file uses one core); each writes its own log, read in order at the end.
echo "== clang-tidy: ${#tidied[@]} files, $(nproc) at once"
tidy_dir="$(mktemp -d)"
trap 'rm -rf "$tidy_dir"' EXIT
export build tidy_dir
if ! printf '%s\n' "${tidied[@]}" | xargs -P "$(nproc)" -I{} sh -c \
    'clang-tidy -p "$build" --quiet "$1" >"$tidy_dir/$(printf %s "$1" | tr / _).log" 2>/dev/null' \
    _ {}; then
    status=1
fi
if cat "$tidy_dir"/*.log | grep -E '(warning|error):' | LC_ALL=C sort -u; then
    echo "clang-tidy: findings above"
    status=1
fi
exit "$status"
