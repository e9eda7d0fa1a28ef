#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages given, skipping what is already there. An
# argument is a package name or one of these sets:
#   tool   the tool and the simulated unit (scripts/run-simulated-update.sh)
#   tests  tool, and the in-process tests with the manual page check and the
#          database tests' PostgreSQL server (the
#          quick stages of scripts/test.sh)
#   all    every package the build, the tests, the checks and the Windows
#          build need (the default when nothing is given)
# Run as root (or with sudo) on Debian 12.
#   scripts/install-deps.sh [SET|PACKAGE...]
set -euo pipefail

tool=(cmake make g++ libmbedtls-dev libcli11-dev nlohmann-json3-dev libtoml11-dev libpq-dev
    pkg-config libcpp-httplib-dev libsimdjson-dev)
# groff-base before the build is configured: without groff the manual page
# check is not registered at all.
tests=("${tool[@]}" googletest libgtest-dev libgmock-dev groff-base postgresql python3)
all=(
    "${tests[@]}" pkg-config clang-format clang-tidy
    clang libclang-rt-14-dev
    libbenchmark-dev
    srecord
    g++-mingw-w64-x86-64-posix dpkg-dev
    zip unzip man-db lintian git xz-utils
    wine wine64 tmux
    qemu-system-x86 linux-image-amd64 busybox-static cpio python3
    chromium chromium-driver python3-selenium
)

if [ $# -eq 0 ]; then
    set -- all
fi
packages=()
for argument in "$@"; do
    case "$argument" in
        tool) packages+=("${tool[@]}") ;;
        tests) packages+=("${tests[@]}") ;;
        all) packages+=("${all[@]}") ;;
        *) packages+=("$argument") ;;
    esac
done

missing=()
declare -A seen=()
for package in "${packages[@]}"; do
    [ -n "${seen[$package]:-}" ] && continue
    seen[$package]=1
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Another install under way on the machine holds dpkg's lock: wait for it.
$sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
$sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
