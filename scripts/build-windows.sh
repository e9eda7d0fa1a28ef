#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Cross-builds TessarilFwUpgrade.exe for 64-bit Windows with Debian's MinGW-w64,
# against a static mbedTLS built for MinGW in the build folder, and checks that
# the program imports system DLLs only, so it runs on a bare Windows machine.
#
# Usage: scripts/build-windows.sh [BUILD_DIR [CMAKE_ARGUMENT...]]
#   BUILD_DIR defaults to build-win in the source tree. mbedTLS goes to
#   BUILD_DIR/deps/mbedtls (built once, reused after), cpp-httplib's header to
#   BUILD_DIR/deps/httplib. Further arguments are
#   passed to the CMake configure step, e.g. -DCMAKE_BUILD_TYPE=Release.
set -euo pipefail

log() { printf 'build-windows: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

source_dir=$(realpath -- "$(dirname "$0")/..")
build_dir=$(realpath -m -- "${1:-$source_dir/build-win}")
shift $(($# > 0 ? 1 : 0))
toolchain=$source_dir/cmake/toolchain-mingw-w64-x86_64.cmake
mbedtls_prefix=$build_dir/deps/mbedtls
httplib_prefix=$build_dir/deps/httplib
simdjson_prefix=$build_dir/deps/simdjson

"$source_dir/scripts/install-deps.sh" g++-mingw-w64-x86-64-posix libcli11-dev nlohmann-json3-dev libtoml11-dev cmake make

"$source_dir/scripts/build-mbedtls-mingw.sh" "$mbedtls_prefix"
"$source_dir/scripts/fetch-httplib-source.sh" "$httplib_prefix"
"$source_dir/scripts/build-simdjson-mingw.sh" "$simdjson_prefix"

log "configuring in $build_dir"
cmake -S "$source_dir" -B "$build_dir" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DMBEDTLS_ROOT="$mbedtls_prefix" \
    -DHTTPLIB_ROOT="$httplib_prefix" \
    -DSIMDJSON_ROOT="$simdjson_prefix" \
    -DTESSARIL_BUILD_TESTS=OFF \
    "$@"
log "building TessarilFwUpgrade.exe"
cmake --build "$build_dir" --target TessarilFwUpgrade -j "$(nproc)"

exe=$build_dir/TessarilFwUpgrade.exe
[[ -f $exe ]] || die "the build left no $exe"

"$source_dir/scripts/check-windows-imports.sh" "$exe"
log "built $exe"
