#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Style and static checks of the tool's own sources: the licence tag at the top
# of every source file (scripts/add-spdx.sh --check), clang-format (check only,
# on src/, tests/, bench/ and tools/) and clang-tidy (on src/, with the
# compile commands of a Linux build). Exit status 0 when all are clean.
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

# Layering: the tool's specified modules and the platform seam never reach up
# into the several-unit parent or the command line, and the platform seam
# includes nothing of the tool above it.
echo "== include layering"
layering_log="$(mktemp)"
git ls-files -- 'src/ComPortAPI.*' 'src/TessarilFwUpgrade*' 'src/IntelHex.*' \
    'src/StringOperations.*' 'src/FileAPI.*' 'src/firmware/*' 'src/platform/*' |
    xargs grep -nE '#include "(units|cli)/' >>"$layering_log" || true
git ls-files -- 'src/platform/*' |
    xargs grep -nE '#include "' | grep -vE '#include "platform/' >>"$layering_log" || true
if [ -s "$layering_log" ]; then
    cat "$layering_log"
    echo "include layering: the includes above reach a layer they must not"
    status=1
fi
rm -f "$layering_log"

if [ ! -f "$build/compile_commands.json" ]; then
    echo "lint: $build/compile_commands.json is missing: configure a Linux build there first" >&2
    exit 2
fi
# The Win32 platform files are checked by the MinGW build's warnings; clang-tidy
# here sees the Linux build only.
mapfile -t tidied < <(git ls-files -- 'src/*.cpp' | grep -v '^src/platform/win32/')
echo "== clang-tidy: ${#tidied[@]} files"
tidy_log="$(mktemp)"
trap 'rm -f "$tidy_log"' EXIT
if ! clang-tidy -p "$build" --quiet "${tidied[@]}" >"$tidy_log" 2>/dev/null; then
    status=1
fi
if grep -E '(warning|error):' "$tidy_log"; then
    echo "clang-tidy: findings above"
    status=1
fi
exit "$status"
