#!/usr/bin/env bash
# Builds the release artefacts into dist/:
#   TessarilFwUpgrade-<version>-windows-x64.zip   the program for Windows (static,
#       system DLLs only), README.txt with CR LF line ends, SHA256SUMS.txt
#   tessaril-fw-upgrade_<version>_amd64.deb        made by CPack: the program, the
#       manual page, README.txt and the --json and --trace pages
#   SHA256SUMS                                     of both, in sha256sum format
# <version> is PROJECT_VERSION of CMakeLists.txt; the programs' --version adds
# the commit when the tree is a git checkout.
#
# Release builds in build-package (Linux) and build-package-win (Windows), kept
# from run to run so a second run builds only what changed; build/ and
# build-win/ are never written. A missing MinGW mbedTLS is copied from
# build-win/deps/mbedtls when a finished build is there (scripts/test.sh makes
# it), else built.
#   scripts/package.sh
# scripts/check-packages.sh checks what this leaves in dist/.
set -euo pipefail

log() { printf 'package: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

root=$(cd "$(dirname "$0")/.." && pwd)
linux_build=$root/build-package
windows_build=$root/build-package-win
dist=$root/dist
jobs=$(nproc)

"$root/scripts/install-deps.sh" cmake make g++ libmbedtls-dev libcli11-dev nlohmann-json3-dev \
    dpkg-dev zip binutils-mingw-w64-x86-64

if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1 &&
    [[ -n $(git -C "$root" --no-optional-locks status --porcelain --untracked-files=no) ]]; then
    log "warning: the tree has uncommitted changes; the programs' --version will end in .dirty"
fi

log "Linux release build in $linux_build"
cmake -S "$root" -B "$linux_build" -DCMAKE_BUILD_TYPE=Release -DTESSARIL_BUILD_TESTS=OFF >/dev/null
cmake --build "$linux_build" -j"$jobs" >/dev/null
readme=$linux_build/README.txt
[[ -f $readme ]] || die "the Linux build left no $readme"
cpack_config=$linux_build/CPackConfig.cmake
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$cpack_config")
[[ -n $version ]] || die "no CPACK_PACKAGE_VERSION in $cpack_config"

mbedtls=$windows_build/deps/mbedtls
shared_mbedtls=$root/build-win/deps/mbedtls
if [[ ! -f $mbedtls/.mbedtls-mingw.stamp && -f $shared_mbedtls/.mbedtls-mingw.stamp ]]; then
    log "reusing the MinGW mbedTLS of $shared_mbedtls"
    mkdir -p "$(dirname "$mbedtls")"
    rm -rf -- "$mbedtls"
    cp -a -- "$shared_mbedtls" "$mbedtls"
fi
log "Windows release build in $windows_build"
"$root/scripts/build-windows.sh" "$windows_build" -DCMAKE_BUILD_TYPE=Release >/dev/null
exe=$windows_build/TessarilFwUpgrade.exe

mkdir -p "$dist"
rm -f -- "$dist"/TessarilFwUpgrade-*-windows-x64.zip "$dist"/tessaril-fw-upgrade_*.deb \
    "$dist/SHA256SUMS"

log "Debian package"
rm -rf -- "$linux_build/cpack"
(cd "$linux_build" && cpack -G DEB -B "$linux_build/cpack" >/dev/null)
debs=("$linux_build"/cpack/tessaril-fw-upgrade_"$version"_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || die "cpack left no tessaril-fw-upgrade_${version}_*.deb"
deb=$(basename "${debs[0]}")
cp -- "${debs[0]}" "$dist/$deb"

log "Windows zip"
zip_name=TessarilFwUpgrade-$version-windows-x64
stage=$windows_build/stage
rm -rf -- "$stage"
mkdir -p "$stage/$zip_name"
# The debug symbols stay in the build folder; the technician gets the program.
x86_64-w64-mingw32-strip -o "$stage/$zip_name/TessarilFwUpgrade.exe" "$exe"
sed 's/$/\r/' "$readme" >"$stage/$zip_name/README.txt"
(cd "$stage/$zip_name" && sha256sum TessarilFwUpgrade.exe README.txt >SHA256SUMS.txt)
(cd "$stage" && zip -q -X -9 -r "$dist/$zip_name.zip" "$zip_name")

(cd "$dist" && sha256sum "$zip_name.zip" "$deb" >SHA256SUMS)
log "built in $dist:"
(cd "$dist" && ls -l "$zip_name.zip" "$deb" SHA256SUMS) >&2
