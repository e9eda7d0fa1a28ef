#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# --yield over N attempt records (default 1,000,000): from a log folder, and
# from a throwaway PostgreSQL cluster (scripts/pg-cluster.sh) filled with the
# same records by COPY FROM. Prints the seconds and records per second of each.
#   bench/yield.sh [N [BUILD_DIR]]
set -euo pipefail

count=${1:-1000000}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build}
tool=$build/TessarilFwUpgrade
[[ -x $tool ]] || { echo "build the tool first: $build" >&2; exit 1; }

work=$(mktemp -d /tmp/tessaril-yield-XXXXXX)
chmod 755 "$work"
cleanup() {
    "$root/scripts/pg-cluster.sh" stop "$work/cluster" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/logs"
python3 "$root/bench/yield-records.py" "$count" "$work/logs"
chmod 644 "$work/logs/attempts-table.csv"
echo "journal: $count records, $(du -m "$work/logs/attempts.jsonl" | cut -f1) MB"

timed() {  # timed WHAT COMMAND...: runs it twice (the second with the file cache warm)
    local what=$1 start end
    shift
    "$@" >/dev/null
    start=$(date +%s.%N)
    "$@" >"$work/out"
    end=$(date +%s.%N)
    awk -v w="$what" -v s="$start" -v e="$end" -v n="$count" \
        'BEGIN { printf "%s: %.2f s, %.0f records/s\n", w, e - s, n / (e - s) }'
}
timed "--yield from the log folder" "$tool" --yield "$work/logs" --json
grep -q "\"counted\": $count" "$work/out" || { echo "the report did not count every record" >&2; exit 1; }

"$root/scripts/pg-cluster.sh" start "$work/cluster" >/dev/null
# shellcheck disable=SC1091
source "$work/cluster/env"
export PGPASSFILE=$TESSARIL_TEST_PGPASSFILE
# The tool's own schema: a station with no adapter forwards a journal of one
# record, which makes it; that row goes again, so that COPY brings them all.
mkdir -p "$work/one"
head -n 1 "$work/logs/attempts.jsonl" >"$work/one/attempts.jsonl"
"$tool" --watch --port usb-sn:NOT-THERE --log-dir "$work/one" --records "$TESSARIL_TEST_URL" \
    >"$work/schema.out" 2>&1 &
station=$!
for _ in $(seq 150); do
    [ "$(psql "$TESSARIL_TEST_URL" -At -c "SELECT count(*) FROM attempts" 2>/dev/null)" = 1 ] && break
    sleep 0.2
done
kill -TERM "$station"
wait "$station" || true
psql "$TESSARIL_TEST_URL" -q -v ON_ERROR_STOP=1 -c "DELETE FROM attempts"
psql "$TESSARIL_TEST_URL" -q -v ON_ERROR_STOP=1 \
    -c "\\copy attempts (attempt_id, time, started, station, port, device, adapter_serial, adapter_location, role, revision, device_code, firmware_before, fpga_before, firmware_after, logic_length, logic_checksum, firmware_length, firmware_checksum, retries, seconds, status, cause, step, message, tool_version, console_log, trace, swapped, operator, work_order, lot, record, line) FROM '$work/logs/attempts-table.csv' WITH (FORMAT csv, FORCE_NOT_NULL (cause))" \
    -c "VACUUM ANALYZE attempts"
echo "table: $(psql "$TESSARIL_TEST_URL" -At -c "SELECT pg_size_pretty(pg_total_relation_size('attempts'))")"
timed "--yield from the database" "$tool" --yield "$TESSARIL_TEST_URL" --json
grep -q "\"counted\": $count" "$work/out" || { echo "the report did not count every record" >&2; exit 1; }
cmp <(grep -v '"source"' "$work/out") <("$tool" --yield "$work/logs" --json | grep -v '"source"') &&
    echo "the same report from both"
