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

if [ ! -f "$build/compile_commands.json" ]; then
    echo "lint: $build/compile_commands.json is missing: configure a Linux build there first" >&2
    exit 2
fi
# The Win32 platform file is checked by the MinGW build's warnings; clang-tidy
# here sees the Linux build only.
mapfile -t tidied < <(git ls-files -- 'src/*.cpp' | grep -v 'PlatformWin32\.cpp$')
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
