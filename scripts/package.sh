#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the release artefacts into dist/:
#   TessarilFwUpgrade-<version>-windows-x64.zip   the program for Windows (static,
#       system DLLs only), README.txt, LICENSE.txt, THIRD-PARTY.md and the
#       pages --help names (docs/json-events.md, docs/trace.md) with CR LF line
#       ends, SHA256SUMS.txt
#   tessaril-fw-upgrade_<version>-<revision>_amd64.deb   made by CPack: the
#       program, the manual page, README.txt, the --json and --trace pages,
#       copyright, changelog.Debian.gz, THIRD-PARTY.md and the lintian overrides
#   SHA256SUMS                                     of both, in sha256sum format
# <version> is PROJECT_VERSION of CMakeLists.txt, <revision> the Debian revision
# (TESSARIL_DEBIAN_REVISION, 1); the programs' --version adds the commit when
# the tree is a git checkout.
#
# The same commit gives the same bytes wherever it is built
# (scripts/check-reproducible.sh checks it): every time stamp in the artefacts
# is SOURCE_DATE_EPOCH, by default the time of the last commit, and the zip
# lists its files in a fixed order with fixed permissions.
#
# Release builds in build-package (Linux) and build-package-win (Windows), kept
# from run to run so a second run builds only what changed; build/ and
# build-win/ are never written. A missing MinGW mbedTLS is copied from
# $TESSARIL_MINGW_MBEDTLS, else from build-win/deps/mbedtls, when a finished
# build is there (scripts/test.sh makes one), else built.
#   scripts/package.sh [CMAKE_ARGUMENT...]     e.g. -DTESSARIL_WERROR=ON, passed to
#                                              both builds' configuration
# scripts/check-packages.sh checks what this leaves in dist/.
set -euo pipefail

log() { printf 'package: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

root=$(cd "$(dirname "$0")/.." && pwd)
linux_build=$root/build-package
windows_build=$root/build-package-win
dist=$root/dist
jobs=$(nproc)

"$root/scripts/install-deps.sh" tool dpkg-dev zip binutils-mingw-w64-x86-64

if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
    SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null) ||
        die "not a git checkout: set SOURCE_DATE_EPOCH to the release's time"
fi
[[ $SOURCE_DATE_EPOCH =~ ^[0-9]+$ ]] || die "SOURCE_DATE_EPOCH is no time: $SOURCE_DATE_EPOCH"
export SOURCE_DATE_EPOCH

if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1 &&
    [[ -n $(git -C "$root" --no-optional-locks status --porcelain --untracked-files=no) ]]; then
    log "warning: the tree has uncommitted changes; the programs' --version will end in .dirty"
fi

log "Linux release build in $linux_build"
# The hardening a Debian package is built with (dpkg-buildflags' defaults;
# position-independent code is the compiler's own default): stack protection,
# relocations read-only and bound at start-up; _FORTIFY_SOURCE=2 comes from
# CMakeLists.txt for every optimised build.
cmake -S "$root" -B "$linux_build" -DCMAKE_BUILD_TYPE=Release -DTESSARIL_BUILD_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="-fstack-protector-strong -fstack-clash-protection -fcf-protection" \
    -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro -Wl,-z,now" "$@" >/dev/null
cmake --build "$linux_build" -j"$jobs" >/dev/null
readme=$linux_build/README.txt
[[ -f $readme ]] || die "the Linux build left no $readme"
cpack_config=$linux_build/CPackConfig.cmake
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$cpack_config")
[[ -n $version ]] || die "no CPACK_PACKAGE_VERSION in $cpack_config"
revision=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_RELEASE "\(.*\)")$/\1/p' "$cpack_config")
[[ -n $revision ]] || die "no CPACK_DEBIAN_PACKAGE_RELEASE in $cpack_config"

mbedtls=$windows_build/deps/mbedtls
shared_mbedtls=${TESSARIL_MINGW_MBEDTLS:-$root/build-win/deps/mbedtls}
if [[ ! -f $mbedtls/.mbedtls-mingw.stamp && -f $shared_mbedtls/.mbedtls-mingw.stamp ]]; then
    log "reusing the MinGW mbedTLS of $shared_mbedtls"
    mkdir -p "$(dirname "$mbedtls")"
    rm -rf -- "$mbedtls"
    cp -a -- "$shared_mbedtls" "$mbedtls"
fi
log "Windows release build in $windows_build"
"$root/scripts/build-windows.sh" "$windows_build" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
exe=$windows_build/TessarilFwUpgrade.exe

mkdir -p "$dist"
rm -f -- "$dist"/TessarilFwUpgrade-*-windows-x64.zip "$dist"/tessaril-fw-upgrade_*.deb \
    "$dist/SHA256SUMS"

log "Debian package"
rm -rf -- "$linux_build/cpack"
(cd "$linux_build" && cpack -G DEB -B "$linux_build/cpack" >/dev/null)
debs=("$linux_build"/cpack/tessaril-fw-upgrade_"$version-$revision"_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || die "cpack left no tessaril-fw-upgrade_${version}-${revision}_*.deb"
deb=$(basename "${debs[0]}")
cp -- "${debs[0]}" "$dist/$deb"

log "Windows zip"
zip_name=TessarilFwUpgrade-$version-windows-x64
stage=$windows_build/stage
rm -rf -- "$stage"
mkdir -p "$stage/$zip_name/docs"
# The debug symbols stay in the build folder; the technician gets the program.
# strip writes SOURCE_DATE_EPOCH as the program's PE time stamp.
x86_64-w64-mingw32-strip -o "$stage/$zip_name/TessarilFwUpgrade.exe" "$exe"
# --help names the pages of --json and --trace by the path they have here.
texts=("$readme:README.txt" "$root/LICENSE:LICENSE.txt" "$root/THIRD-PARTY.md:THIRD-PARTY.md"
    "$root/docs/json-events.md:docs/json-events.md" "$root/docs/trace.md:docs/trace.md")
for text in "${texts[@]}"; do
    sed 's/$/\r/' "${text%%:*}" >"$stage/$zip_name/${text##*:}"
done
(cd "$stage/$zip_name" && sha256sum TessarilFwUpgrade.exe README.txt LICENSE.txt THIRD-PARTY.md \
    docs/json-events.md docs/trace.md >SHA256SUMS.txt)
# What the zip keeps of each file besides its bytes is fixed: its time (in UTC,
# as zip writes local time), its permissions, its place in the list; no extra
# fields (-X: owners, other times).
chmod 0755 "$stage/$zip_name" "$stage/$zip_name/docs" "$stage/$zip_name/TessarilFwUpgrade.exe"
find "$stage/$zip_name" -type f ! -name TessarilFwUpgrade.exe -exec chmod 0644 {} +
find "$stage/$zip_name" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
(cd "$stage" && find "$zip_name" | LC_ALL=C sort | TZ=UTC zip -q -X -9 -@ "$dist/$zip_name.zip")

(cd "$dist" && sha256sum "$zip_name.zip" "$deb" >SHA256SUMS)
log "built in $dist:"
(cd "$dist" && ls -l "$zip_name.zip" "$deb" SHA256SUMS) >&2
