-- SPDX-License-Identifier: Apache-2.0
-- The attempts table as the records database holds it, for the yield tests and
-- benchmark to fill until the tool's own schema creation is theirs to call.
CREATE TABLE attempts (
  attempt_id uuid PRIMARY KEY,
  time timestamptz NOT NULL, started timestamptz,
  station text NOT NULL, port text, device text, adapter_serial text, adapter_location text,
  role text, revision integer, device_code integer,
  firmware_before text, fpga_before text, firmware_after text,
  logic_length bigint, logic_checksum bigint, firmware_length bigint, firmware_checksum bigint,
  retries integer NOT NULL, seconds double precision NOT NULL, status integer NOT NULL,
  cause text NOT NULL, step text, message text, tool_version text,
  console_log text, trace text, swapped boolean NOT NULL DEFAULT false,
  operator text, work_order text, lot text,
  record jsonb NOT NULL,
  line text NOT NULL,
  forwarded_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX attempts_time ON attempts (time);
CREATE INDEX attempts_station_time ON attempts (station, time);
CREATE INDEX attempts_adapter_serial ON attempts (adapter_serial);
CREATE INDEX attempts_station_location ON attempts (station, adapter_location);
