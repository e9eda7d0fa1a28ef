#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The layers link only downward: no layer's library may need a symbol that a
# layer above it defines. The program links every layer, so an upward call
# links there all the same; this compares the libraries' own symbol tables.
# Symbols that no layer defines (the C and C++ libraries, mbedTLS, the system's)
# are not the layers' business. Inline functions and templates, which every
# library that uses them carries as weak copies, are left out: only a strong
# definition says where a function lives.
#   scripts/check-layers.sh NM LAYER=ARCHIVE...   (lowest layer first)
# The build runs it (target tessaril_check_layers); exit status 1 names every
# upward use.
set -euo pipefail
if [ $# -lt 2 ]; then
    echo "usage: scripts/check-layers.sh NM LAYER=ARCHIVE..." >&2
    exit 2
fi
nm_tool="$1"
shift
names=()
archives=()
for pair in "$@"; do
    names+=("${pair%%=*}")
    archives+=("${pair#*=}")
done

export LC_ALL=C
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Per layer: "symbol member" for each symbol it needs and does not define
# itself, and each symbol it defines strongly.
for i in "${!archives[@]}"; do
    "$nm_tool" -A -P -g "${archives[$i]}" >"$work/nm.$i"
    awk '$3 ~ /^[TDBRGS]$/ { print $2 }' "$work/nm.$i" | sort -u >"$work/defined.$i"
    awk '$3 == "U" { member = $1; sub(/:$/, "", member); sub(/^.*\[/, "", member)
                     sub(/\]$/, "", member); print $2, member }' "$work/nm.$i" |
        sort -u -k1,1 | join -v 1 - "$work/defined.$i" >"$work/needed.$i"
done

status=0
last=$((${#archives[@]} - 1))
for i in "${!archives[@]}"; do
    for ((j = i + 1; j <= last; j++)); do
        while read -r symbol member; do
            demangled="$(printf '%s\n' "$symbol" | c++filt 2>/dev/null || printf '%s\n' "$symbol")"
            echo "layering: ${names[$i]} (${member}) calls ${names[$j]}: ${demangled}"
            status=1
        done < <(join "$work/needed.$i" "$work/defined.$j")
    done
done
if [ "$status" -ne 0 ]; then
    echo "layering: a layer may use only the layers below it (docs/architecture.md)"
fi
exit "$status"
