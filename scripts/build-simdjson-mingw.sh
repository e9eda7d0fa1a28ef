#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds simdjson for the Windows build from Debian's own source package (the
# version the Linux build's libsimdjson-dev is), as a static library of its
# single-file distribution, installed in PREFIX (include/simdjson.h,
# lib/libsimdjson.a). Needs the deb-src entries that
# scripts/build-mbedtls-mingw.sh adds; run it first.
#   scripts/build-simdjson-mingw.sh PREFIX
set -euo pipefail

log() { printf 'build-simdjson-mingw: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

[[ $# -eq 1 && -n $1 ]] || { echo "usage: $0 PREFIX" >&2; exit 2; }
prefix=$(realpath -m -- "$1")
stamp=$prefix/.simdjson-mingw.stamp

source_version() {
    apt-get source --print-uris -qq simdjson 2>/dev/null |
        awk '$2 ~ /^simdjson_.*\.dsc$/ { v = $2; sub(/^simdjson_/, "", v); sub(/\.dsc$/, "", v); print v }' |
        grep .
}

version=$(source_version) || die "apt cannot find the simdjson source package (deb-src: scripts/build-mbedtls-mingw.sh adds it)"
if [[ -f $stamp && -f $prefix/lib/libsimdjson.a && $(<"$stamp") == "$version" ]]; then
    log "simdjson $version is already built in $prefix"
    exit 0
fi

"$(dirname "$0")/install-deps.sh" g++-mingw-w64-x86-64-posix dpkg-dev

work=$(mktemp -d "${TMPDIR:-/tmp}/simdjson-mingw.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
mkdir "$work/src"
if [[ $EUID -eq 0 ]] && id _apt >/dev/null 2>&1; then
    chmod 0755 "$work"
    chown _apt "$work/src"
fi
log "fetching simdjson $version source"
(cd "$work/src" && apt-get source -qq simdjson >/dev/null)
src_dirs=("$work"/src/simdjson-*/)
single=${src_dirs[0]}singleheader
[[ -f $single/simdjson.cpp && -f $single/simdjson.h ]] || die "the source has no singleheader/simdjson.cpp"

log "building simdjson $version into $prefix"
mkdir -p "$prefix/include" "$prefix/lib"
x86_64-w64-mingw32-g++-posix -std=c++17 -O2 -DNDEBUG -c "$single/simdjson.cpp" -I"$single" \
    -o "$work/simdjson.obj"
rm -f -- "$stamp" "$prefix/lib/libsimdjson.a"
x86_64-w64-mingw32-ar rcs "$prefix/lib/libsimdjson.a" "$work/simdjson.obj"
cp "$single/simdjson.h" "$prefix/include/simdjson.h"
printf '%s\n' "$version" >"$stamp"
log "simdjson $version installed in $prefix"
