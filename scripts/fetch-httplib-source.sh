#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Puts cpp-httplib's single header, from Debian's own source package, into
# PREFIX/include for the Windows build: Debian's libcpp-httplib-dev splits the
# library into a header and a Linux shared library, while the source package
# keeps upstream's header-only httplib.h, with Debian's patches applied. The
# Windows build then has the release (and the security fixes) the Linux build
# links.
#
# Usage: scripts/fetch-httplib-source.sh PREFIX
#   A finished fetch leaves a stamp holding the source package version; later
#   runs with that stamp return at once.
set -euo pipefail

log() { printf 'fetch-httplib-source: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

[[ $# -eq 1 && -n $1 ]] || { echo "usage: $0 PREFIX" >&2; exit 2; }

prefix=$(realpath -m -- "$1")
stamp=$prefix/.httplib.stamp
system_sources=/etc/apt/sources.list.d/debian.sources
our_sources=/etc/apt/sources.list.d/tessaril-deb-src.sources

if [[ $EUID -eq 0 ]]; then as_root=(); else as_root=(sudo); fi

# The version `apt-get source cpp-httplib` would fetch, from local indexes.
source_version() {
    apt-get source --print-uris -qq cpp-httplib 2>/dev/null |
        awk '$2 ~ /^cpp-httplib_.*\.dsc$/ { v = $2; sub(/^cpp-httplib_/, "", v); sub(/\.dsc$/, "", v); print v }' |
        grep .
}

if [[ -f $stamp && -f $prefix/include/httplib.h ]]; then
    built=$(<"$stamp")
    if ! available=$(source_version) || [[ $available == "$built" ]]; then
        log "cpp-httplib $built is already in $prefix"
        exit 0
    fi
    log "$prefix holds cpp-httplib $built but $available is available; fetching again"
fi

if ! version=$(source_version); then
    if [[ ! -e $our_sources ]]; then
        [[ -f $system_sources ]] || die "no deb-src entry for cpp-httplib and no $system_sources to derive one from"
        # The same entries as scripts/build-mbedtls-mingw.sh writes.
        log "adding deb-src entries in $our_sources"
        sed -e '/^#/d' -e 's/^Types:.*/Types: deb-src/' "$system_sources" |
            "${as_root[@]}" tee "$our_sources" >/dev/null
    fi
    log "updating apt indexes"
    "${as_root[@]}" apt-get update -qq
    version=$(source_version) || die "apt cannot find the cpp-httplib source package"
fi

# dpkg-dev provides dpkg-source, which apt-get source uses to unpack and patch.
"$(dirname "$0")/install-deps.sh" dpkg-dev

work=$(mktemp -d "${TMPDIR:-/tmp}/httplib-source.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
if [[ $EUID -eq 0 ]] && id _apt >/dev/null 2>&1; then
    chmod 0755 "$work"
    chown _apt "$work"
fi
log "fetching cpp-httplib $version source"
(cd "$work" && apt-get source -qq cpp-httplib >/dev/null)
headers=("$work"/cpp-httplib-*/httplib.h)
[[ -f ${headers[0]} ]] || die "apt-get source left no httplib.h"
# The split header of the binary package declares only; this one must define.
grep -q 'inline bool Server::listen_internal' "${headers[0]}" ||
    die "${headers[0]} is not the header-only httplib.h"

rm -f -- "$stamp"
install -D -m 0644 "${headers[0]}" "$prefix/include/httplib.h"
install -D -m 0644 "$(dirname "${headers[0]}")/LICENSE" "$prefix/share/cpp-httplib/LICENSE"
printf '%s\n' "$version" >"$stamp"
log "cpp-httplib $version header in $prefix/include"
