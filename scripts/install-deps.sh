#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages given, or with none given every package the
# build, the tests and the Windows build need, skipping what is already there.
# Run as root (or with sudo) on Debian 12.
#   scripts/install-deps.sh [PACKAGE...]
set -euo pipefail

if [ $# -gt 0 ]; then
    packages=("$@")
else
    packages=(
        cmake make g++ pkg-config clang-format clang-tidy
        clang libclang-rt-14-dev
        googletest libgtest-dev libgmock-dev libbenchmark-dev
        libmbedtls-dev libcli11-dev nlohmann-json3-dev
        srecord
        g++-mingw-w64-x86-64-posix dpkg-dev
        zip unzip man-db groff-base lintian git xz-utils
        wine wine64
        qemu-system-x86 linux-image-amd64 busybox-static cpio
    )
fi

missing=()
for package in "${packages[@]}"; do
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
