// SPDX-License-Identifier: Apache-2.0
// The reporter and its two views: the console text and the JSON Lines events.

#include "report/Report.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/Platform.h"
#include "platform/PortIdentity.h"
#include "report/Console.h"
#include "report/EventNames.h"
#include "report/JsonLines.h"
#include "report/Trace.h"

#ifndef TESSARIL_TOOL_VERSION
// Turns each step of a run into a named event with JSON fields and hands it to the console text
// view and, when JSON is on, to the JSON Lines view. The Report_ functions for events build the
// fields and go through emit, which stamps the time, serves the views and leaves a note in the
// trace. One Reporter holds the views, the start time, the adapter and the current phase. Transfer
// events take their phase from it, so Report_Image has to come before them. Report_Begin sets up
// the views and the clock, and Report_End goes back to plain console output.
#define TESSARIL_TOOL_VERSION "unknown"
#endif

using namespace report;

namespace {

// Between the views only, never written: the progress shown again.
constexpr const char* kEventRedraw = "redraw";

// One event as the views receive it: its name and its fields, in the order
// the JSON view writes them.
struct Event {
    // Points at one of the event name constants; the event does not own the text.
    const char* name;
    Json fields;
};

// A phase and its name in the events, in one table.
struct PhaseName {
    ReportPhase phase;
    const char* name;
};
// Read in both directions, by phaseName and by phaseNamed, so a new phase needs its one row here.
// None stands for "data", a transfer outside the named phases.
constexpr PhaseName kPhaseNames[] = {
    {ReportPhase::Logic, kPhaseLogic},
    {ReportPhase::Firmware, kPhaseFirmware},
    {ReportPhase::Restart, kPhaseRestart},
    {ReportPhase::None, kPhaseData},
};

const char* phaseName(ReportPhase phase) {
    for (const PhaseName& entry : kPhaseNames) {
        if (entry.phase == phase) {
            return entry.name;
        }
    }
    return kPhaseData;
}

// A name that is not in the table gives None, the same as "data" does.
ReportPhase phaseNamed(const std::string& name) {
    for (const PhaseName& entry : kPhaseNames) {
        if (name == entry.name) {
            return entry.phase;
        }
    }
    return ReportPhase::None;
}

double seconds(uint64_t milliseconds) {
    return static_cast<double>(milliseconds) / 1000.0;
}

// Progress is told at most every 10 %: a step is worth telling when it starts
// the phase or reaches a tenth not told yet.
class TenthsTold {
  public:
    // Keeps the last tenth told for the phase. In a new phase 0 % is told, 9 % is not and 10 % is;
    // a jump from 19 % to 35 % is told once, at 35 %. A true answer also records the step, so ask
    // once per progress event.
    bool worthTelling(ReportPhase phase, int percent) {
        const int tenth = percent / 10;
        if (phase != phase_ || tenth > tenth_) {
            phase_ = phase;
            tenth_ = tenth;
            return true;
        }
        return false;
    }
    void reset() { phase_ = ReportPhase::None; }

  private:
    ReportPhase phase_ = ReportPhase::None;
    // Starts below 0 so that a first "data" transfer is told at 0 %: its phase, None, equals the
    // initial one and cannot trigger the telling by itself.
    int tenth_ = -1;
};

class View {
  public:
    View() = default;
    virtual ~View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    virtual void text(const char* text, size_t length) = 0;
    // `atMs` counts from the start of the run and is the same value for both views.
    virtual void event(const Event& event, uint64_t atMs) = 0;
};

// The console text: the messages as they stand, and the progress of transfers
// and of the restart wait either redrawn in place or as plain lines.
class TextView final : public View {
  public:
    TextView(tessaril::ConsoleStream stream, ProgressStyle style)
        : stream_(stream), style_(style) {}

    void text(const char* text, size_t length) override { write(text, length); }

    // Acts on progress and redraw only. The wording for other events reaches the console as
    // messages, through text().
    void event(const Event& event, uint64_t atMs) override {
        const std::string name = event.name;
        if (name == kEventProgress) {
            progress(event.fields, atMs);
        } else if (name == kEventRedraw && style_ == ProgressStyle::InPlace && shown_ >= 0) {
            // Printed without backspaces, because a message now stands between the old percentage
            // and the cursor.
            print(std::to_string(shown_) + "%");
        }
    }

  private:
    // The stream is fixed at construction. With JSON on it is standard error, which keeps the text
    // out of the event lines on standard output.
    void write(const char* text, size_t length) {
        if (stream_ == tessaril::ConsoleStream::Error) {
            tessaril::platform().writeConsoleError(text, length);
        } else {
            tessaril::platform().writeConsole(text, length);
        }
    }
    void print(const std::string& text) { write(text.data(), text.size()); }

    void progress(const Json& fields, uint64_t atMs) {
        const std::string phaseText = fields.at(kFieldPhase).get<std::string>();
        const ReportPhase phase = phaseNamed(phaseText);
        const int percent = fields.at(kFieldPercent).get<int>();
        // A phase starts when its name changes or when a transfer reports 0 bytes, so the same
        // phase sent again gets a new start time too. Restart progress has no byte count; the
        // default of -1 keeps it from looking like a start at each step.
        const bool started = phase != phase_ || fields.value(kFieldBytes, int64_t{-1}) == 0;
        if (started) {
            phase_ = phase;
            startedAtMs_ = atMs;
            shown_ = -1;
        }
        if (style_ == ProgressStyle::Lines) {
            progressLine(fields, phaseText, percent, started, atMs);
        } else if (phase == ReportPhase::Restart) {
            // The restart wait shows its percentage in four places, "%3d%%".
            char display[16];
            // For 0 to 100 the number takes three places and the sign one, so four backspaces
            // cover the last display. The first display has nothing to go over and gets none.
            std::snprintf(display, sizeof(display), "%s%3d%%", shown_ >= 0 ? "\b\b\b\b" : "",
                          percent);
            print(display);
            shown_ = percent;
        } else {
            transferInPlace(fields.at(kFieldBytes).get<int64_t>(),
                            fields.at(kFieldTotal).get<int64_t>(), percent);
        }
    }

    // A transfer shows "1%" before its first piece, each piece's percentage
    // over the last one, and "100%" over whatever came before it.
    void transferInPlace(int64_t bytes, int64_t total, int percent) {
        if (bytes == 0) {
            print("1%");
            shown_ = 1;
        } else if (bytes < total) {
            // Backspaces match the width on screen: two for "9%", three for "10%". The percentage
            // is rounded down, so it stays at 99 or below while bytes are still to come, and three
            // are enough.
            print(shown_ <= 9 ? "\b\b" : "\b\b\b");
            print(std::to_string(percent) + "%");
            shown_ = percent;
        } else {
            print("\b\b\b100%");
            shown_ = 100;
        }
    }

    void progressLine(const Json& fields, const std::string& phaseText, int percent, bool started,
                      uint64_t atMs) {
        // Relies on progress() having stored the new phase already; otherwise the first line of a
        // phase would be judged against the previous one.
        if (!lines_.worthTelling(phase_, percent)) {
            return;
        }
        char line[128];
        const double elapsed = seconds(atMs - startedAtMs_);
        // Restart progress carries no byte counts, so its line has only the percentage and the
        // time.
        if (fields.contains(kFieldBytes)) {
            std::snprintf(line, sizeof(line), "  %-8s %3d %%  %10lld of %lld bytes  %7.1f s\r\n",
                          phaseText.c_str(), percent,
                          static_cast<long long>(fields.at(kFieldBytes).get<int64_t>()),
                          static_cast<long long>(fields.at(kFieldTotal).get<int64_t>()), elapsed);
        } else {
            std::snprintf(line, sizeof(line), "  %-8s %3d %%  %7.1f s\r\n", phaseText.c_str(),
                          percent, elapsed);
        }
        // The first line of a phase begins with a line break, so it does not continue whatever
        // text the cursor stands after.
        print(std::string(started ? "\r\n" : "") + line);
    }

    tessaril::ConsoleStream stream_;
    ProgressStyle style_;
    ReportPhase phase_ = ReportPhase::None;
    uint64_t startedAtMs_ = 0;
    int shown_ = -1;  // the percentage on screen, -1 when none
    TenthsTold lines_;
};

// One JSON object per line on standard output, each with "event" and "t", the
// seconds since the run began. Text from the unit may be any bytes: what is not
// UTF-8 is replaced, never allowed to break the line.
class JsonView final : public View {
  public:
    // Messages are dropped here: the text view shows them, and standard output must hold nothing
    // but JSON lines.
    void text(const char*, size_t) override {}

    void event(const Event& event, uint64_t atMs) override {
        const std::string name = event.name;
        if (name == kEventRedraw) {
            return;
        }
        // The name is tested first because worthTelling changes its state and other events may
        // have no "percent" field, for which at() would throw. The thinning to tenths applies
        // whatever style the console text uses.
        if (name == kEventProgress &&
            !tenths_.worthTelling(phaseOf(event.fields),
                                  event.fields.at(kFieldPercent).get<int>())) {
            return;
        }
        report::writeJsonLine(name, seconds(atMs), event.fields);
    }

  private:
    static ReportPhase phaseOf(const Json& fields) {
        return phaseNamed(fields.at(kFieldPhase).get<std::string>());
    }

    TenthsTold tenths_;
};

struct Reporter {
    // A text view exists from the start, so messages have somewhere to go before Report_Begin. A
    // null `json` is what marks JSON output as off.
    std::unique_ptr<TextView> text =
        std::make_unique<TextView>(tessaril::ConsoleStream::Output, ProgressStyle::InPlace);
    std::unique_ptr<JsonView> json;
    uint64_t startMs = 0;
    ReportPhase phase = ReportPhase::None;
    tessaril::PortIdentity adapter;
};

Reporter& reporter() {
    static Reporter instance;
    return instance;
}

// The one path of every event: text view, then JSON view, then trace. Progress and redraw stay out
// of the trace, where they would crowd the serial lines.
void emit(const char* name, Json fields) {
    Reporter& r = reporter();
    const Event event{name, std::move(fields)};
    // Read once, so both views tell the same time for the event.
    const uint64_t atMs = Report_ElapsedMs();
    r.text->event(event, atMs);
    if (r.json) {
        r.json->event(event, atMs);
    }
    // The trace shows where the run stood between the bytes.
    if (Trace_IsOn() && std::string(name) != kEventProgress && std::string(name) != kEventRedraw) {
        // Replacing bytes that are not UTF-8 matters here as well: by default dump() throws on
        // them. A note's content looks like: probe {"answered":false}.
        Trace_Note(std::string(name) + " " +
                   event.fields.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

}  // namespace

// Starts a run with fresh views, so no percentage or tenth is left from the last one. The adapter
// is kept, which lets Report_SetAdapter be called before or after this.
void Report_Begin(bool json, ProgressStyle style) {
    Reporter& r = reporter();
    r.text = std::make_unique<TextView>(
        json ? tessaril::ConsoleStream::Error : tessaril::ConsoleStream::Output, style);
    r.json = json ? std::make_unique<JsonView>() : nullptr;
    r.startMs = tessaril::platform().nowMs();
    r.phase = ReportPhase::None;
    // Set last, when the view that receives the messages and the clock are ready.
    console_set_sink(Report_Text);
}

void Report_End() {
    // The sink comes off before the view behind it is replaced.
    console_set_sink(nullptr);
    Reporter& r = reporter();
    r.text = std::make_unique<TextView>(tessaril::ConsoleStream::Output, ProgressStyle::InPlace);
    r.json.reset();
    r.phase = ReportPhase::None;
    r.adapter = tessaril::PortIdentity{};
}

bool Report_IsJson() {
    return reporter().json != nullptr;
}

uint64_t Report_ElapsedMs() {
    const uint64_t now = tessaril::platform().nowMs();
    const uint64_t start = reporter().startMs;
    // The times are unsigned: a clock that reads before the start would wrap to a huge number, so
    // it counts as 0.
    return now > start ? now - start : 0;
}

void Report_Text(const char* text, size_t length) {
    reporter().text->text(text, length);
}

void Report_Start(bool fast, const std::string& firmware) {
    // The braced pairs become a JSON object that keeps this order, and the JSON view writes the
    // fields in the same order.
    emit(kEventStart, {{kFieldTool, "TessarilFwUpgrade"},
                       {kFieldVersion, TESSARIL_TOOL_VERSION},
                       {kFieldFirmware, firmware},
                       {kFieldFast, fast}});
}

void Report_SetAdapter(const tessaril::PortIdentity& identity) {
    reporter().adapter = identity;
}

// The console names the adapter only when its serial number or location is known. The event
// carries both fields in either case, empty when unknown.
void Report_Port(int comNumber, int baudRate, bool probed) {
    const tessaril::PortIdentity& adapter = reporter().adapter;
    if (!adapter.serialNumber.empty() || !adapter.location.empty()) {
        const std::string words =
            tessaril::adapterInWords(adapter, tessaril::AdapterWords::RunLine);
        console_printf("Adapter         : %s\r\n", words.c_str());
    }
    emit(kEventPort, {{kFieldCom, comNumber},
                      {kFieldDevice, tessaril::platform().portDevice(comNumber)},
                      {kFieldBaud, baudRate},
                      {kFieldFound, probed ? "probed" : "given"},
                      {kFieldAdapterSerial, adapter.serialNumber},
                      {kFieldAdapterLocation, adapter.location}});
}

// "device" is the FPGA device code here, a number, while in the port and result events it is the
// port's device.
void Report_Unit(const UnitReport& unit) {
    emit(kEventUnit, {{kFieldRole, unit.transmitter ? "TX" : "RX"},
                      {kFieldRevision, unit.revision},
                      {kFieldIdentity, unit.identity},
                      {kFieldFirmware, unit.firmware},
                      {kFieldModel, unit.model},
                      {kFieldFpga, unit.fpgaVersion},
                      {kFieldDevice, unit.deviceCode},
                      {kFieldSeconds, seconds(unit.elapsedMs)}});
}

void Report_Image(ReportPhase phase, const ReportImage& image) {
    // Kept for the transfer events that follow, which are not told their phase.
    reporter().phase = phase;
    emit(kEventImage, {{kFieldPhase, phaseName(phase)},
                       {kFieldIndex, image.catalogueIndex},
                       {kFieldFile, image.file},
                       {kFieldLength, image.length},
                       {kFieldChecksum, image.checksum}});
}

void Report_Ready(ReportPhase phase, uint64_t waitedMs) {
    emit(kEventReady, {{kFieldPhase, phaseName(phase)}, {kFieldSeconds, seconds(waitedMs)}});
}

void Report_TransferProgress(int64_t bytes, int64_t total) {
    // Rounded down: 512 of 2048 bytes is 25, 2047 of 2048 is 99. An empty total gives 0 instead of
    // a division by zero.
    const int64_t percent = total > 0 ? bytes * 100 / total : 0;
    emit(kEventProgress, {{kFieldPhase, phaseName(reporter().phase)},
                          {kFieldBytes, bytes},
                          {kFieldTotal, total},
                          {kFieldPercent, static_cast<int>(percent)}});
}

void Report_RedrawProgress() {
    // No fields are needed, as the text view remembers the percentage it last showed.
    emit(kEventRedraw, Json::object());
}

void Report_Transferred(int64_t bytes, uint64_t elapsedMs) {
    const double secondsTaken = seconds(elapsedMs);
    // Bytes per second, for example 10000 bytes in 2500 ms give 4000. A transfer too short to
    // measure gives 0, not a division by zero.
    const double rate = elapsedMs > 0 ? static_cast<double>(bytes) / secondsTaken : 0.0;
    emit(kEventTransferred, {{kFieldPhase, phaseName(reporter().phase)},
                             {kFieldBytes, bytes},
                             {kFieldSeconds, secondsTaken},
                             {kFieldBytesPerSecond, static_cast<int64_t>(rate)}});
}

void Report_RestartProgress(int percent) {
    // No image opens this phase, so it is set here at each step. It stays current until the next
    // Report_Image, Report_Begin or Report_End.
    reporter().phase = ReportPhase::Restart;
    emit(kEventProgress, {{kFieldPhase, kPhaseRestart}, {kFieldPercent, percent}});
}

void Report_Restart(bool seen, uint64_t waitedMs, const std::string& startupText) {
    emit(kEventRestart,
         {{kFieldSeen, seen}, {kFieldSeconds, seconds(waitedMs)}, {kFieldText, startupText}});
}

// `matches` is the caller's verdict; the two versions are not compared here.
void Report_Verified(const std::string& firmware, const std::string& expected, bool matches,
                     uint64_t elapsedMs) {
    emit(kEventVerified, {{kFieldFirmware, firmware},
                          {kFieldExpected, expected},
                          {kFieldMatches, matches},
                          {kFieldSeconds, seconds(elapsedMs)}});
}

// The phase comes as text and leaves the reporter's current phase as it is.
void Report_Retry(const char* phase, int attempt, const ReportCause& cause) {
    emit(kEventRetry, {{kFieldPhase, phase},
                       {kFieldAttempt, attempt},
                       {kFieldCause, cause.kind},
                       {kFieldStep, cause.step},
                       {kFieldDetail, cause.detail}});
}

void Report_Probe(bool answered) {
    emit(kEventProbe, {{kFieldAnswered, answered}});
}

void Report_Skipped(const std::string& firmware, const std::string& cause) {
    emit(kEventSkipped, {{kFieldFirmware, firmware}, {kFieldCause, cause}});
}

void Report_Result(int exitStatus, const std::string& message, const ReportCause& cause,
                   int retries) {
    Json fields = {{kFieldStatus, exitStatus}, {kFieldMessage, message}};
    // An empty kind means that nothing failed, and the four cause fields are then left out, not
    // written empty.
    if (!cause.kind.empty()) {
        fields[kFieldCause] = cause.kind;
        fields[kFieldStep] = cause.step;
        fields[kFieldDevice] = cause.device;
        fields[kFieldDetail] = cause.detail;
    }
    // 0 is a real count and is written; the default of -1 leaves the field out.
    if (retries >= 0) {
        fields[kFieldRetries] = retries;
    }
    // The run's own records, when one of them stopped short of its end.
    if (Trace_WriteFailed()) {
        fields[kFieldTrace] = "incomplete: " + Trace_WriteFailure();
    }
    const std::string logFailure = tessaril::platform().consoleErrorWriteFailure();
    if (!logFailure.empty()) {
        fields[kFieldLog] = "incomplete: " + logFailure;
    }
    // Added last, so it closes the line and covers the whole run since Report_Begin.
    fields[kFieldSeconds] = seconds(Report_ElapsedMs());
    emit(kEventResult, std::move(fields));
}
