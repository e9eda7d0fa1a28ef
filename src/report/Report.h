// SPDX-License-Identifier: Apache-2.0
#pragma once
// What a run tells the world. Every event of the run passes through this one
// reporter, and each view shows it in its own way: the console text (the
// messages, the percentage displays) for the person at the bench, and, with
// --json, one JSON object per line on standard output for the script that runs
// the tool. docs/json-events.md describes the JSON view.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessaril {
struct PortIdentity;
}

// The part of the update an event belongs to.
enum class ReportPhase { None, Logic, Firmware, Restart };

// How the console text shows the progress of a transfer or of the restart wait.
enum class ProgressStyle {
    InPlace,  // a percentage redrawn with backspaces: for a person at a terminal
    Lines,    // a plain line at every 10 %: for a log
};

// What the unit said about itself when it was identified.
struct UnitReport {
    bool transmitter = true;
    int revision = 1;         // 2 for the identity strings of the second revision
    std::string identity;     // the identity line, without its prompt
    std::string firmware;     // "1.0.9"
    std::string model;        // "A7"
    std::string fpgaVersion;  // "1.2"
    int deviceCode = 0;       // the FPGA device code
    uint64_t elapsedMs = 0;   // how long identification took
};

// An image as its event tells it: the catalogue index (-1 when none), the
// image's file name ("" when not known), the bytes sent and their checksum.
struct ReportImage {
    int catalogueIndex = -1;
    std::string file;
    int32_t length = 0;
    uint32_t checksum = 0;
};

// A failure as the events name it: the kind's name ("port-busy"; empty when
// nothing failed), what the run was doing, the port's device, and what came or
// was refused. The reporter knows no kinds: the run names them.
struct ReportCause {
    std::string kind;
    std::string step;
    std::string device;
    std::string detail;
};

// A run starts: the clock of its events starts at 0, the console text goes to
// standard error when `json` (standard output then carries the events), and
// progress is shown in `style`.
void Report_Begin(bool json, ProgressStyle style);
// Back to the plain console: text on standard output, progress in place.
void Report_End();
bool Report_IsJson();
// Milliseconds since Report_Begin.
uint64_t Report_ElapsedMs();

// Console text: the tool's messages, byte for byte.
void Report_Text(const char* text, size_t length);

// The run starts, uploading `firmware` ("1.0.10").
void Report_Start(bool fast, const std::string& firmware);
// The adapter behind the run's port, when the command line knows it: the port
// event carries its serial number and location, and the console text names
// it. Forgotten at Report_End.
void Report_SetAdapter(const tessaril::PortIdentity& identity);
void Report_Port(int comNumber, int baudRate, bool probed);
void Report_Unit(const UnitReport& unit);
// The image the phase sends; the progress events that follow belong to it.
void Report_Image(ReportPhase phase, const ReportImage& image);
void Report_Ready(ReportPhase phase, uint64_t waitedMs);
// `bytes` of `total` have gone out in the current phase (0 before the first).
void Report_TransferProgress(int64_t bytes, int64_t total);
// The progress shown again after a message broke into it.
void Report_RedrawProgress();
void Report_Transferred(int64_t bytes, uint64_t elapsedMs);
// The restart wait has reached `percent` of its length.
void Report_RestartProgress(int percent);
void Report_Restart(bool seen, uint64_t waitedMs, const std::string& startupText);
// The firmware version the unit reports after its restart ("" when none could
// be read), the one uploaded, and whether they are the same.
void Report_Verified(const std::string& firmware, const std::string& expected, bool matches,
                     uint64_t elapsedMs);
// An upload phase ("logic", "firmware") that failed for `cause` is sent again:
// `attempt` is the number of the attempt about to start (2 for the first retry).
void Report_Retry(const char* phase, int attempt, const ReportCause& cause);
// The unit already runs the firmware this tool carries (`firmware`), and is
// left as it is; `cause` names that ("already-current").
void Report_Skipped(const std::string& firmware, const std::string& cause);
// A prober's probe that no unit answered (a found unit is the port event).
void Report_Probe(bool answered);
// The run's end: its status, its outcome in one line and, when it failed, its
// cause as fields ("cause", "step", "device", "detail"); with `retries` 0 or
// more (a --port run), how many retries it used.
void Report_Result(int exitStatus, const std::string& message, const ReportCause& cause,
                   int retries = -1);
