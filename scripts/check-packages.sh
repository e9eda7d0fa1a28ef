#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the release artefacts scripts/package.sh left in DIST_DIR (default
# dist/), as a technician would use them:
#   - SHA256SUMS matches both files;
#   - the Debian package holds the program, the gzipped manual page, the docs,
#     its copyright and changelog and its lintian overrides and nothing else,
#     and depends on the libraries the program links; lintian finds no error and
#     no warning that cmake/lintian-overrides does not give a reason for, and
#     no program built without _FORTIFY_SOURCE;
#     installed with dpkg, TessarilFwUpgrade --version prints the version and
#     man finds and renders the page without a warning; removed again after;
#   - the zip holds the program, README.txt, LICENSE.txt, THIRD-PARTY.md and
#     the pages --help names (docs/json-events.md, docs/trace.md) with CR LF
#     line ends, and SHA256SUMS.txt; README.txt's exit status table ends
#     before --help's settings file example; the program imports system DLLs
#     only and, unzipped outside
#     the tree and run under Wine in a prefix of its own, prints the same
#     version as the installed Linux program.
# Installing and removing the package needs root (or sudo).
#   scripts/check-packages.sh [DIST_DIR]
set -euo pipefail

log() { printf 'check-packages: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

root=$(cd "$(dirname "$0")/.." && pwd)
dist=$(realpath -- "${1:-$root/dist}")
package=tessaril-fw-upgrade
if [[ $EUID -eq 0 ]]; then as_root=(); else as_root=(sudo); fi

"$root/scripts/install-deps.sh" dpkg-dev man-db groff-base unzip wine wine64 \
    binutils-mingw-w64-x86-64 lintian

# --- What dist/ holds -------------------------------------------------------------------------
[[ -f $dist/SHA256SUMS ]] || die "no SHA256SUMS in $dist (run scripts/package.sh first)"
zips=("$dist"/TessarilFwUpgrade-*-windows-x64.zip)
debs=("$dist"/"$package"_*.deb)
[[ ${#zips[@]} -eq 1 && -f ${zips[0]} ]] || die "expected one TessarilFwUpgrade-*-windows-x64.zip in $dist"
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || die "expected one ${package}_*.deb in $dist"
zip=${zips[0]}
deb=${debs[0]}
version=${zip##*/TessarilFwUpgrade-}
version=${version%-windows-x64.zip}
# The package's version is the program's and a Debian revision.
debian_version=$(dpkg-deb -f "$deb" Version)
[[ $debian_version =~ ^${version//./\\.}-[0-9]+$ ]] ||
    die "$(basename "$deb") has version $debian_version, not the zip's $version and a revision"
[[ $(basename "$deb") == "${package}_${debian_version}_amd64.deb" ]] ||
    die "$(basename "$deb") is not named after its version $debian_version"
listed=$(awk '{ print $2 }' "$dist/SHA256SUMS" | sort | tr '\n' ' ')
[[ $listed == "$(basename "$zip") $(basename "$deb") " ]] ||
    die "SHA256SUMS lists '$listed' instead of the zip and the package"
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || die "SHA256SUMS does not match the files in $dist"
log "SHA256SUMS matches $(basename "$zip") and $(basename "$deb")"

# The program's first line: "TessarilFwUpgrade 1.1.0", "+g<commit>" and
# ".dirty" after it when built from a git checkout.
version_line_pattern="^TessarilFwUpgrade ${version//./\\.}(\\+g[0-9a-f]+(\\.dirty)?)?\$"

work=$(mktemp -d "${TMPDIR:-/tmp}/tessaril-check-packages.XXXXXX")
installed=false
cleanup() {
    if $installed; then
        "${as_root[@]}" dpkg -r "$package" >/dev/null 2>&1 || log "warning: dpkg -r $package failed"
    fi
    if [[ -d $work/wine-prefix ]]; then
        WINEPREFIX=$work/wine-prefix wineserver -k 2>/dev/null || true
        WINEPREFIX=$work/wine-prefix wineserver -w 2>/dev/null || true
    fi
    rm -rf -- "$work"
}
trap cleanup EXIT

# --- The Debian package -------------------------------------------------------------------------
[[ $(dpkg-deb -f "$deb" Package) == "$package" ]] || die "$deb is not the $package package"
for field in Maintainer Section Priority Homepage; do
    [[ -n $(dpkg-deb -f "$deb" "$field") ]] || die "$deb has no $field field"
done
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6 libmbedcrypto libpq5; do
    [[ $depends == *"$library"* ]] || die "$deb does not depend on $library (Depends: $depends)"
done
expected_files="./usr/bin/TessarilFwUpgrade
./usr/share/doc/$package/README.txt
./usr/share/doc/$package/THIRD-PARTY.md
./usr/share/doc/$package/changelog.Debian.gz
./usr/share/doc/$package/copyright
./usr/share/doc/$package/json-events.md
./usr/share/doc/$package/records.md
./usr/share/doc/$package/trace.md
./usr/share/lintian/overrides/$package
./usr/share/man/man1/TessarilFwUpgrade.1.gz"
files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | LC_ALL=C sort)
[[ $files == "$expected_files" ]] || die "$deb holds
$files
instead of
$expected_files"

# lintian as a distribution runs it: an error or a warning fails, unless the
# package's own overrides give it a reason. The informational findings are
# shown, and the overrides. (--show-overrides would count the overridden
# findings as failures.)
log "lintian $(basename "$deb")"
lintian_status=0
lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.out" 2>&1 || lintian_status=$?
grep -v '^running with root privileges' "$work/lintian.out" | sed 's/^/    /' >&2 || true
((lintian_status == 0)) || die "lintian finds errors or warnings in $(basename "$deb") (status $lintian_status)"
# The program is built with _FORTIFY_SOURCE (CMakeLists.txt): lintian's note
# that it calls none of glibc's checked functions would mean it was lost.
if grep -q 'hardening-no-fortify-functions' "$work/lintian.out"; then
    die "the program in $(basename "$deb") is built without _FORTIFY_SOURCE"
fi
overridden=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/lintian/overrides/$package" |
    sed -n "s/^$package: *//p" | tr '\n' ' ')
log "lintian: no error, no warning but those overridden with a reason: ${overridden:-none}"

if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    log "warning: $package was installed before this check; it is replaced and then removed"
fi
log "installing $(basename "$deb")"
installed=true
"${as_root[@]}" dpkg -i "$deb" >/dev/null || die "dpkg -i $deb failed"
program=$(command -v TessarilFwUpgrade) || die "TessarilFwUpgrade is not on PATH once installed"
[[ $program == /usr/bin/TessarilFwUpgrade ]] || die "TessarilFwUpgrade runs from $program, not /usr/bin"
linux_version=$(TessarilFwUpgrade --version | head -n 1)
[[ $linux_version =~ $version_line_pattern ]] ||
    die "the installed TessarilFwUpgrade --version prints '$linux_version', not version $version"
page=$(man -w TessarilFwUpgrade) || die "man does not find the TessarilFwUpgrade page"
[[ $page == /usr/share/man/man1/TessarilFwUpgrade.1.gz ]] || die "man finds $page"
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >"$work/man.txt" 2>"$work/man.warnings" ||
    die "man cannot render $page"
[[ ! -s $work/man.warnings ]] || die "the manual page renders with warnings:
$(cat "$work/man.warnings")"
grep -q "TessarilFwUpgrade $version" "$work/man.txt" || die "the manual page does not name version $version"
"${as_root[@]}" dpkg -r "$package" >/dev/null || die "dpkg -r $package failed"
installed=false
[[ ! -e /usr/bin/TessarilFwUpgrade ]] || die "/usr/bin/TessarilFwUpgrade is left after dpkg -r"
log "the package installs, runs ($linux_version), has its manual page, and is removed"

# --- The Windows zip ----------------------------------------------------------------------------
folder=TessarilFwUpgrade-$version-windows-x64
unzip -q "$zip" -d "$work/unzipped"
contents=$(cd "$work/unzipped" && find . -type f | LC_ALL=C sort)
expected_contents="./$folder/LICENSE.txt
./$folder/README.txt
./$folder/SHA256SUMS.txt
./$folder/THIRD-PARTY.md
./$folder/TessarilFwUpgrade.exe
./$folder/docs/json-events.md
./$folder/docs/trace.md"
[[ $contents == "$expected_contents" ]] || die "$(basename "$zip") holds
$contents
instead of
$expected_contents"
unzipped=$work/unzipped/$folder
for text in README.txt LICENSE.txt THIRD-PARTY.md docs/json-events.md docs/trace.md; do
    lines=$(wc -l <"$unzipped/$text")
    crlf_lines=$(grep -c $'\r$' "$unzipped/$text" || true)
    ((lines > 0 && crlf_lines == lines)) ||
        die "$text has $crlf_lines CR LF line ends of $lines lines"
done
grep -q $'^  255 ' "$unzipped/README.txt" || die "README.txt has no exit status table"
! grep -qE $'^  [a-z-]+ = ' "$unzipped/README.txt" ||
    die "README.txt's exit status table goes on into --help's settings file example"
(cd "$unzipped" && sha256sum --quiet -c SHA256SUMS.txt) || die "SHA256SUMS.txt does not match the zip's files"
"$root/scripts/check-windows-imports.sh" "$unzipped/TessarilFwUpgrade.exe"

log "running the zipped program under Wine (a new prefix)"
# Wine's background processes outlive the program and keep its output open:
# the output goes to files, never to a pipe.
(cd "$unzipped" && WINEPREFIX=$work/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    wine TessarilFwUpgrade.exe --version >"$work/wine.out" 2>"$work/wine.err") ||
    die "TessarilFwUpgrade.exe --version failed under Wine: $(cat "$work/wine.err")"
windows_version=$(head -n 1 "$work/wine.out" | tr -d '\r')
[[ $windows_version =~ $version_line_pattern ]] ||
    die "TessarilFwUpgrade.exe --version prints '$windows_version', not version $version"
[[ $windows_version == "$linux_version" ]] ||
    die "the Windows program says '$windows_version', the Linux one '$linux_version'"
log "the zip holds its files, checksums and README.txt; the program runs ($windows_version)"
log "all package checks passed"
