// SPDX-License-Identifier: Apache-2.0
// A backlog forwarded into PostgreSQL: N station records written to a fresh
// journal, then forwarded step by step as a run's thread does, into the
// database at URL (its attempts table emptied first). Prints records per
// second and this process's processor time for it (getrusage).
//   tessaril_records_bench URL [N [LINES]]  (N 100000, LINES a batch's most, the tool's
//                                           2000; PGPASSFILE as libpq reads it)
// A Release build gives the figures that count:
//   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target tessaril_records_bench
//   scripts/pg-cluster.sh start "$PWD/build-release/pg" && . build-release/pg/env
//   PGPASSFILE=$TESSARIL_TEST_PGPASSFILE build-release/tests/tessaril_records_bench
//   "$TESSARIL_TEST_URL"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "units/PostgresRecords.h"
#include "units/RecordsForwarding.h"

namespace {

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string line(int n) {
    units::Json record;
    record["time"] = "2026-12-14T15:04:05+01:00";
    record["station"] = "line-3";
    record["port"] = "/dev/ttyUSB" + std::to_string(n % 4);
    record["adapter_serial"] = "FT4X9Q" + std::to_string(n % 8);
    record["adapter_location"] = "1-1." + std::to_string(n % 4) + ":1.0";
    record["role"] = n % 2 == 0 ? "TX" : "RX";
    record["revision"] = 2;
    record["device_code"] = 17;
    record["firmware_before"] = "1.0.9";
    record["fpga_before"] = "A7 1.2";
    record["firmware_after"] = "1.0.10";
    record["logic_length"] = 2192012;
    record["logic_checksum"] = 3735928559U;
    record["firmware_length"] = 262144;
    record["firmware_checksum"] = 305419896;
    record["retries"] = n % 10 == 0 ? 1 : 0;
    record["seconds"] = 41.25;
    record["status"] = 0;
    record["cause"] = "";
    record["message"] = "updated to firmware 1.0.10";
    record["tool_version"] = "1.4.0";
    record["device"] = record["port"];
    record["started"] = "2026-12-14T15:03:24+01:00";
    record["console_log"] = "2026-12-14T15-00-00/ttyUSB0-console.log";
    record["trace"] = "2026-12-14T15-00-00/ttyUSB0-serial.trace";
    record["swapped"] = false;
    char id[40];
    std::snprintf(id, sizeof id, "0194c3a2-7b1e-7%03x-8%03x-%012x", n % 4096, (n / 4096) % 4096, n);
    record["attempt_id"] = id;
    return record.dump() + "\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s URL [N]\n", argv[0]);
        return 2;
    }
    const std::string url = argv[1];
    const int count = argc > 2 ? std::atoi(argv[2]) : 100000;
    const size_t batch = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : units::kBatchLines;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("tessaril-bench-records-" + std::to_string(count));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
        std::ofstream journal(dir / "attempts.jsonl", std::ios::binary);
        for (int n = 0; n < count; ++n) {
            journal << line(n);
        }
    }
    units::PostgresRecords database(url);
    std::string error;
    if (!database.ready(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    units::ForwardingState state;
    const double cpuBefore = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const units::StepResult step = units::forwardStep(dir.string(), database, state, batch);
        if (step.failed) {
            std::fprintf(stderr, "%s\n", state.error.c_str());
            return 1;
        }
        if (!step.more) {
            break;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuBefore;
    std::printf("records forwarded: %llu of %d, batches of %zu (journal %.1f MB)\n",
                static_cast<unsigned long long>(state.forwarded), count, batch,
                static_cast<double>(std::filesystem::file_size(dir / "attempts.jsonl")) / 1e6);
    std::printf("wall time: %.2f s, %.0f records/s\n", seconds,
                static_cast<double>(state.forwarded) / seconds);
    std::printf("forwarding process CPU (user+system): %.2f s, %.1f us per record\n", cpu,
                cpu * 1e6 / static_cast<double>(state.forwarded));
    std::filesystem::remove_all(dir);
    return state.forwarded == static_cast<uint64_t>(count) ? 0 : 1;
}
