#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Writes N attempt records as a station's journal (DIR/attempts.jsonl) and the
# same records as CSV rows of the attempts table (DIR/attempts-table.csv, for
# COPY FROM), for bench/yield.sh.
#   bench/yield-records.py N DIR
import csv, json, random, sys, uuid, datetime

count, folder = int(sys.argv[1]), sys.argv[2]
rng = random.Random(29)
stations = [f"line-{i}" for i in range(1, 9)]
causes = [("no-answer", "sending the logic image"), ("not-ready", "sending the firmware"),
          ("refused-checksum", "sending the logic image"), ("lost-port", "restarting")]
start = datetime.datetime(2026, 6, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))
columns = ["attempt_id", "time", "started", "station", "port", "device", "adapter_serial",
           "adapter_location", "role", "revision", "device_code", "firmware_before", "fpga_before",
           "firmware_after", "logic_length", "logic_checksum", "firmware_length",
           "firmware_checksum", "retries", "seconds", "status", "cause", "step", "message",
           "tool_version", "console_log", "trace", "swapped", "operator", "work_order", "lot",
           "record", "line"]
with open(f"{folder}/attempts.jsonl", "w") as journal, \
        open(f"{folder}/attempts-table.csv", "w", newline="") as table:
    rows = csv.writer(table)
    for i in range(count):
        ended = start + datetime.timedelta(seconds=20 * i)
        socket = rng.randrange(16)
        station = stations[i % len(stations)]
        roll = rng.random()
        status, cause, step, retries = 0, "", None, 0
        if roll < 0.05:
            status, (cause, step) = 1, rng.choice(causes)
        elif roll < 0.10:
            cause = "already-current"
        elif roll < 0.15:
            retries = 1
        role = "TX" if socket % 2 else "RX"
        seconds = round(rng.uniform(55, 95), 1)
        record = {
            "time": ended.isoformat(), "station": station, "port": f"/dev/ttyUSB{socket}",
            "adapter_serial": f"FT{socket:02d}{i % 3}", "adapter_location": f"1-1.{socket}:1.0",
            "role": role, "revision": 1 + socket % 2, "device_code": 2,
            "firmware_before": "1.08", "fpga_before": "R1_08", "firmware_after": "1.10",
            "logic_length": 2192012, "logic_checksum": 3054321, "firmware_length": 243112,
            "firmware_checksum": 812345, "retries": retries, "seconds": seconds,
            "status": status, "cause": cause,
            "message": "updated, and the unit's start-up text was seen" if status == 0 else
                       "the unit did not answer after the data",
            "tool_version": "1.1.0", "device": f"/dev/ttyUSB{socket}",
            "started": (ended - datetime.timedelta(seconds=seconds)).isoformat(),
            "console_log": f"2026-06-01T08-00-00/ttyUSB{socket}-{i}-console.log",
            "trace": f"2026-06-01T08-00-00/ttyUSB{socket}-{i}-serial.trace", "swapped": False,
            "attempt_id": str(uuid.UUID(int=(i << 64) | 0x7000_8000_0000_0000 | socket)),
            "step": step, "operator": "A. Operator", "work_order": f"WO-{i // 100000}",
            "lot": "L7"}
        line = json.dumps(record, separators=(",", ":"))
        journal.write(line + "\n")
        rows.writerow([("" if record[c] is None else record[c]) if c not in ("record", "line")
                       else line for c in columns])
