#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Puts the licence tag "SPDX-License-Identifier: Apache-2.0" at the top of every
# tracked source file that has none: "// ..." in C and C++ (.c .cc .cpp .h .hpp
# and their .in templates), "# ..." in shell scripts (.sh, or a shell #! line),
# CMake files (CMakeLists.txt, .cmake) and Python (.py). A #! line stays first,
# the tag goes right under it. A file that already has a tag in its first lines
# is left as it is, whatever licence it names (a third-party file keeps its
# own), so a second run changes nothing.
#   scripts/add-spdx.sh [PATH...]      add the tag (default: the whole tree)
#   scripts/add-spdx.sh --check        list the files without a tag; status 1
#                                      when there is one (scripts/lint.sh)
# --check leaves out the folders listed in scripts/spdx-pending.txt, one per
# line: folders whose files are tagged in a later change. Removing a line there
# puts that folder under the check.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
tag='SPDX-License-Identifier: Apache-2.0'
pending_list=scripts/spdx-pending.txt
# How many lines from the top a tag may stand: a #! line, then the tag.
head_lines=2

# The comment leader of a source file, or nothing for a file that is no source.
leader() {
    case ${1##*/} in
        *.c | *.cc | *.cpp | *.h | *.hpp | *.c.in | *.cpp.in | *.h.in) echo '//' ;;
        *.sh | *.cmake | CMakeLists.txt | *.py) echo '#' ;;
        *.*) ;;
        *) if head -n 1 -- "$1" | grep -qE '^#!.*\b(ba|da|z)?sh\b'; then echo '#'; fi ;;
    esac
}

has_tag() { head -n "$head_lines" -- "$1" | grep -q 'SPDX-License-Identifier:'; }

check=false
if [[ ${1:-} == --check ]]; then
    check=true
    shift
fi
pending=()
if $check && [[ -f $pending_list ]]; then
    mapfile -t pending < <(sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e '/^$/d' "$pending_list")
fi

missing=()
skipped=0
added=0
while IFS= read -r -d '' file; do
    [[ -f $file && ! -L $file ]] || continue
    comment=$(leader "$file")
    [[ -n $comment ]] || continue
    has_tag "$file" && continue
    if $check; then
        for folder in "${pending[@]}"; do
            if [[ $file == "${folder%/}/"* ]]; then
                skipped=$((skipped + 1))
                continue 2
            fi
        done
        missing+=("$file")
        continue
    fi
    temporary=$(mktemp)
    if head -n 1 -- "$file" | grep -q '^#!'; then
        { head -n 1 -- "$file"; printf '%s %s\n' "$comment" "$tag"; tail -n +2 -- "$file"; } >"$temporary"
    else
        { printf '%s %s\n' "$comment" "$tag"; cat -- "$file"; } >"$temporary"
    fi
    # Written over the file, not moved onto it: the file keeps its mode.
    cat -- "$temporary" >"$file"
    rm -f -- "$temporary"
    added=$((added + 1))
    echo "tagged $file"
done < <(git ls-files -z -- "$@")

if $check; then
    if ((skipped > 0)); then
        echo "spdx: $skipped files in the folders of $pending_list are not checked yet"
    fi
    if ((${#missing[@]} > 0)); then
        printf 'spdx: no "%s" at the top of:\n' "$tag"
        printf '    %s\n' "${missing[@]}"
        echo "spdx: scripts/add-spdx.sh adds it"
        exit 1
    fi
    echo "spdx: every checked source file carries its licence tag"
else
    echo "add-spdx: tagged $added files"
fi
