#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that the release artefacts are reproducible: the commit HEAD, built
# twice by scripts/package.sh in two folders of different names, gives
# byte-identical files (the zip, the Debian package, SHA256SUMS). On a
# difference it names the file and the member that differs: the zip's entry,
# the package's ar member and the file inside it, or the entry whose metadata
# (time, owner, permissions, order) differs.
#   scripts/check-reproducible.sh [--reference DIST_DIR] [CMAKE_ARGUMENT...]
#   scripts/check-reproducible.sh --compare DIST_DIR DIST_DIR   (no build)
# --compare: compares two folders of artefacts made elsewhere, e.g. on two
#   machines. --reference DIST_DIR: build once, and compare with DIST_DIR, which
#   scripts/package.sh made from this tree at HEAD with the same CMake
#   arguments (scripts/test.sh passes dist/). A tree with uncommitted changes
#   built that DIST_DIR from other sources: the check then builds twice.
# Every build is of the commit, in a clone under $TMPDIR: uncommitted changes
# are not part of it. The clones share the repository's objects and a finished
# MinGW mbedTLS of the tree (build-package-win/, build-win/), so a build costs
# what scripts/package.sh costs from scratch less mbedTLS.
set -euo pipefail

log() { printf 'check-reproducible: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 2; }

root=$(cd "$(dirname "$0")/.." && pwd)
reference=
compare_only=false
if [[ ${1:-} == --compare ]]; then
    [[ $# -eq 3 ]] || die "--compare needs two folders"
    compare_only=true
    first_dist=$(realpath -- "$2")
    second_dist=$(realpath -- "$3")
    set --
elif [[ ${1:-} == --reference ]]; then
    [[ $# -ge 2 ]] || die "--reference needs a folder"
    reference=$(realpath -- "$2")
    shift 2
fi
started=$SECONDS

"$root/scripts/install-deps.sh" git unzip xz-utils binutils
work=$(mktemp -d "${TMPDIR:-/tmp}/tessaril-reproducible.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

if ! $compare_only; then
    commit=$(git -C "$root" rev-parse HEAD) || die "$root is not a git checkout"
    if [[ -n $(git -C "$root" --no-optional-locks status --porcelain --untracked-files=no) ]]; then
        log "warning: uncommitted changes are not part of the check: it builds commit ${commit:0:12}"
        if [[ -n $reference ]]; then
            log "the tree is not at its commit, so $reference is not: building twice instead"
            reference=
        fi
    fi

    mbedtls=
    for candidate in "$root/build-package-win/deps/mbedtls" "$root/build-win/deps/mbedtls"; do
        if [[ -f $candidate/.mbedtls-mingw.stamp ]]; then
            mbedtls=$candidate
            break
        fi
    done

    # Builds the commit in a clone at $1 and leaves its artefacts in $1/dist.
    build_at() {
        local source=$1
        log "building ${commit:0:12} in $source"
        git clone --quiet --shared --no-checkout -- "$root" "$source"
        git -C "$source" checkout --quiet --detach "$commit"
        local build_started=$SECONDS
        TESSARIL_MINGW_MBEDTLS=$mbedtls "$source/scripts/package.sh" "$@" >"$work/$(basename "$source").log" 2>&1 ||
            { tail -n 30 "$work/$(basename "$source").log" >&2; die "scripts/package.sh failed in $source"; }
        log "built in $((SECONDS - build_started)) s"
        # The second build takes the first one's mbedTLS when the tree had none.
        if [[ -z $mbedtls ]]; then
            mbedtls=$source/build-package-win/deps/mbedtls
        fi
    }

    # Two folders whose names differ, in length too, so that a path of either one
    # left in an artefact shows.
    first=$work/a/TessarilFwUpgrade
    second=$work/second-place/TessarilFwUpgrade-copy
    if [[ -n $reference ]]; then
        first_dist=$reference
    else
        build_at "$first" "$@"
        first_dist=$first/dist
    fi
    build_at "$second" "$@"
    second_dist=$second/dist
fi

# Names the files of two folders whose bytes differ, or that one lacks.
differing_files() {
    local a=$1 b=$2 label=$3 found=1 name
    while IFS= read -r name; do
        if [[ ! -e $a/$name || ! -e $b/$name ]]; then
            echo "    $label$name: only in one build"
            found=0
        elif ! cmp -s -- "$a/$name" "$b/$name"; then
            echo "    $label$name: contents differ"
            found=0
        fi
    done < <({ (cd "$a" && find . -type f); (cd "$b" && find . -type f); } | sed 's|^\./||' | LC_ALL=C sort -u)
    return $found
}

# Names the entries of two tar streams whose metadata (order, time, owner,
# permissions, size) differ.
differing_tar_entries() {
    local label=$1
    { diff <(tar -tv --full-time -f "$2") <(tar -tv --full-time -f "$3") || true; } |
        sed -n "s|^[<>] |    $label (metadata) |p" | head -n 20
}

explain_deb() {
    local a=$1 b=$2 name=$3 part
    mkdir -p "$work/deb/a" "$work/deb/b"
    (cd "$work/deb/a" && ar x "$a")
    (cd "$work/deb/b" && ar x "$b")
    differing_files "$work/deb/a" "$work/deb/b" "$name: " || true
    for part in control data; do
        local tar_a="$work/deb/$part-a.tar" tar_b="$work/deb/$part-b.tar"
        local option=--fsys-tarfile
        [[ $part == control ]] && option=--ctrl-tarfile
        dpkg-deb "$option" "$a" >"$tar_a"
        dpkg-deb "$option" "$b" >"$tar_b"
        cmp -s "$tar_a" "$tar_b" && continue
        mkdir -p "$work/deb/$part/a" "$work/deb/$part/b"
        tar -xf "$tar_a" -C "$work/deb/$part/a"
        tar -xf "$tar_b" -C "$work/deb/$part/b"
        differing_files "$work/deb/$part/a" "$work/deb/$part/b" "$name: $part.tar: " || true
        differing_tar_entries "$name: $part.tar:" "$tar_a" "$tar_b"
    done
}

explain_zip() {
    local a=$1 b=$2 name=$3
    mkdir -p "$work/zip/a" "$work/zip/b"
    unzip -q "$a" -d "$work/zip/a"
    unzip -q "$b" -d "$work/zip/b"
    differing_files "$work/zip/a" "$work/zip/b" "$name: " || true
    # The entries' metadata: permissions, sizes, times, order.
    { diff <(zipinfo -l "$a" | sed '1d;$d') <(zipinfo -l "$b" | sed '1d;$d') || true; } |
        sed -n "s|^[<>] |    $name: (metadata) |p" | head -n 20
}

log "comparing $first_dist with $second_dist"
status=0
names=$({ (cd "$first_dist" && ls -1); (cd "$second_dist" && ls -1); } | LC_ALL=C sort -u)
while IFS= read -r name; do
    a=$first_dist/$name
    b=$second_dist/$name
    if [[ ! -f $a || ! -f $b ]]; then
        log "DIFFERS: $name is made by one build only"
        status=1
    elif cmp -s -- "$a" "$b"; then
        log "identical: $name ($(sha256sum <"$a" | cut -c1-16)...)"
    else
        log "DIFFERS: $name"
        status=1
        case $name in
            *.deb) explain_deb "$a" "$b" "$name" >&2 ;;
            *.zip) explain_zip "$a" "$b" "$name" >&2 ;;
        esac
    fi
done <<<"$names"

log "took $((SECONDS - started)) s"
if $compare_only; then
    what="the artefacts of $first_dist and $second_dist"
else
    what="the artefacts of ${commit:0:12}"
fi
if ((status != 0)); then
    log "error: $what are not the same (diffoscope shows more)"
    exit 1
fi
log "$what are the same: reproducible"
