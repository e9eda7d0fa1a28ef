#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds static mbedTLS libraries for 64-bit Windows from Debian's own source
# package, so the Windows build links the same release as the Linux build gets
# from libmbedtls-dev. The library keeps its upstream default configuration:
# the options Debian switches on in its build rules (pthread threading, HAVEGE,
# MD2/MD4 and others) are not applied, as the tool needs none of them and
# threading would add a pthread link dependency on Windows.
#
# Usage: scripts/build-mbedtls-mingw.sh PREFIX
#   Installs headers into PREFIX/include and libmbedcrypto.a, libmbedx509.a and
#   libmbedtls.a into PREFIX/lib. A finished build leaves a stamp holding the
#   source package version; later runs with that stamp return at once.
set -euo pipefail

log() { printf 'build-mbedtls-mingw: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

[[ $# -eq 1 && -n $1 ]] || { echo "usage: $0 PREFIX" >&2; exit 2; }

prefix=$(realpath -m -- "$1")
toolchain=$(realpath -- "$(dirname "$0")/../cmake/toolchain-mingw-w64-x86_64.cmake")
stamp=$prefix/.mbedtls-mingw.stamp
system_sources=/etc/apt/sources.list.d/debian.sources
our_sources=/etc/apt/sources.list.d/tessaril-deb-src.sources

# apt changes need root; CI runners usually offer passwordless sudo instead.
if [[ $EUID -eq 0 ]]; then as_root=(); else as_root=(sudo); fi

# Prints the version `apt-get source mbedtls` would fetch, as it appears in the
# file names (no epoch). Reads only local indexes, so it is cheap, and fails
# when no deb-src index is available.
source_version() {
    apt-get source --print-uris -qq mbedtls 2>/dev/null |
        awk '$2 ~ /^mbedtls_.*\.dsc$/ { v = $2; sub(/^mbedtls_/, "", v); sub(/\.dsc$/, "", v); print v }' |
        grep .
}

if [[ -f $stamp && -f $prefix/lib/libmbedcrypto.a ]]; then
    built=$(<"$stamp")
    # Rebuild only when apt already knows a different source version (say, a
    # security update); a machine without deb-src indexes trusts the stamp.
    if ! available=$(source_version) || [[ $available == "$built" ]]; then
        log "mbedTLS $built is already built in $prefix"
        exit 0
    fi
    log "$prefix holds mbedTLS $built but $available is available; rebuilding"
fi

apt_updated=false
apt_update() {
    $apt_updated && return
    log "updating apt indexes"
    "${as_root[@]}" apt-get update -qq
    apt_updated=true
}

if ! version=$(source_version); then
    if [[ ! -e $our_sources ]]; then
        [[ -f $system_sources ]] || die "no deb-src entry for mbedtls and no $system_sources to derive one from"
        # Same archives, suites, components and keyring as the binary entries,
        # so the source matches the libmbedtls-dev the Linux build uses.
        # Comments are dropped; continuation lines (e.g. an inline key) stay.
        log "adding deb-src entries in $our_sources"
        sed -e '/^#/d' -e 's/^Types:.*/Types: deb-src/' "$system_sources" |
            "${as_root[@]}" tee "$our_sources" >/dev/null
    fi
    apt_update
    version=$(source_version) || die "apt cannot find the mbedtls source package"
fi

# dpkg-dev provides dpkg-source, which apt-get source uses to unpack and patch.
"$(dirname "$0")/install-deps.sh" g++-mingw-w64-x86-64-posix cmake make dpkg-dev

work=$(mktemp -d "${TMPDIR:-/tmp}/mbedtls-mingw.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
mkdir "$work/src"
# As root, apt downloads as the unprivileged _apt user; giving it the download
# directory avoids the fallback to an unsandboxed download.
if [[ $EUID -eq 0 ]] && id _apt >/dev/null 2>&1; then
    chmod 0755 "$work"
    chown _apt "$work/src"
fi

log "fetching mbedtls $version source"
(cd "$work/src" && apt-get source -qq mbedtls >/dev/null)
src_dirs=("$work"/src/mbedtls-*/)
[[ -d ${src_dirs[0]} ]] || die "apt-get source left no mbedtls source tree"

log "building mbedTLS $version into $prefix"
cmake -S "${src_dirs[0]}" -B "$work/build" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DUSE_STATIC_MBEDTLS_LIBRARY=ON \
    -DUSE_SHARED_MBEDTLS_LIBRARY=OFF \
    -DENABLE_PROGRAMS=OFF \
    -DENABLE_TESTING=OFF \
    -DMBEDTLS_FATAL_WARNINGS=OFF
cmake --build "$work/build" -j2

# Drop the old stamp first so an interrupted install never looks complete.
rm -f -- "$stamp"
cmake --install "$work/build"
printf '%s\n' "$version" >"$stamp"
log "mbedTLS $version installed in $prefix"
