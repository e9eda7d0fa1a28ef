#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that a Windows program imports only DLLs that every Windows
# installation carries, so it starts on a bare machine: the MinGW runtime
# (libgcc, libstdc++, winpthread) and mbedTLS must be linked in statically.
#   scripts/check-windows-imports.sh PROGRAM.exe
# Prints the imported DLLs; exit status 1 when one is foreign, 2 on misuse.
set -euo pipefail

log() { printf 'check-windows-imports: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

[[ $# -eq 1 && -n $1 ]] || { echo "usage: $0 PROGRAM.exe" >&2; exit 2; }
exe=$1
objdump=x86_64-w64-mingw32-objdump

[[ -f $exe ]] || die "no such file: $exe"
command -v "$objdump" >/dev/null || die "$objdump is missing (apt-get install binutils-mingw-w64-x86-64)"

mapfile -t dlls < <("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p')
((${#dlls[@]})) || die "objdump found no imported DLL in $exe"
foreign=()
for dll in "${dlls[@]}"; do
    case ${dll,,} in
        kernel32.dll | msvcrt.dll | user32.dll | advapi32.dll | ws2_32.dll | bcrypt.dll | \
            shell32.dll | ole32.dll | setupapi.dll | cfgmgr32.dll | ucrtbase.dll | api-ms-win-*.dll) ;;
        *) foreign+=("$dll") ;;
    esac
done
log "imported DLLs: ${dlls[*]}"
((${#foreign[@]} == 0)) || die "$exe needs DLLs a bare Windows lacks: ${foreign[*]}"
