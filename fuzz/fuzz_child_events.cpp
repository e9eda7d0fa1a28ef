// SPDX-License-Identifier: Apache-2.0
// The parent of several units reading its children: whatever a child writes on
// its standard output (JSON lines of any shape, other text, lines cut across
// reads), through UnitChild::takeLines into the unit's record, and from the
// record every view the parent makes of it: the board's status line, the
// summary table and record, the update plan, the attempt record and its CSV
// row, and each event in words.
//
// The input: byte 0 is the child's exit status; the rest is its output, cut
// into reads at each 0x1E (a byte no JSON text holds unescaped).
//
// Invariants: the record the parent makes does not depend on how the output
// was cut into reads; exactly the whole lines that are JSON objects are taken,
// in order, and a last line without its line end is not; a child that ends
// without a result of its own leaves a unit with a result all the same; no
// view throws or reads outside its data.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "platform/InertPlatform.h"
#include "units/AttemptRecords.h"
#include "units/UnitChildren.h"
#include "units/UnitRecords.h"

namespace {

using units::Json;

constexpr char kReadSeparator = '\x1E';
constexpr tessaril::ProcessHandle kChild = 7;

[[noreturn]] void broken(const char* invariant) {
    std::fprintf(stderr, "\nInvariant broken: %s\n", invariant);
    std::abort();
}

// One child, whose output comes in the reads given, then ends with `status`.
class ChildMachine final : public tessaril::InertPlatform {
  public:
    ChildMachine(std::deque<std::string> reads, int status)
        : reads_(std::move(reads)), status_(status) {}

    tessaril::ProcessHandle startProcess(const std::vector<std::string>&,
                                         const std::string&) override {
        return kChild;
    }
    bool readProcessOutput(tessaril::ProcessHandle process, std::string& output) override {
        output.clear();
        if (process != kChild || reads_.empty()) {
            return false;
        }
        output = std::move(reads_.front());
        reads_.pop_front();
        return true;
    }
    bool processEnded(tessaril::ProcessHandle process, int& status) override {
        status = status_;
        return process == kChild && reads_.empty();
    }
    // The clock stands still: how the output is cut into reads changes how
    // often it is read, which must not change the seconds a unit is given.
    uint64_t nowMs() override { return 1000; }
    std::string ownProgramPath() override { return "TessarilFwUpgrade"; }

  private:
    std::deque<std::string> reads_;
    int status_;
};

struct Heard {
    units::UnitRecord unit;
    std::vector<Json> events;
};

// The parent's loop for one child: its lines taken until it ends.
Heard listen(std::deque<std::string> reads, int status) {
    ChildMachine machine(std::move(reads), status);
    tessaril::installPlatform(&machine);
    Heard heard;
    heard.unit.label = "ttyUSB0";
    heard.unit.given = "usb-sn:FUZZ";
    heard.unit.childPort = "/dev/ttyUSB0";
    units::UnitChild child;
    units::ChildRun run;
    run.port = heard.unit.childPort;
    run.options.json = true;
    if (!child.start(run, "", 0)) {
        broken("the child starts");
    }
    for (int turn = 0; turn < 100000; ++turn) {
        child.takeLines([&heard](Json& event) {
            heard.events.push_back(event);
            units::takeEvent(heard.unit, event);
        });
        if (const auto end = child.checkEnd(units::kSilentChildMs, false)) {
            units::completeRecord(heard.unit, child, end->result, [](const Json&) {});
            tessaril::installPlatform(nullptr);
            return heard;
        }
    }
    broken("the parent hears a child's end once its output has ended");
}

std::string dumped(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void lookAtEveryView(const Heard& heard) {
    const units::UnitRecord& unit = heard.unit;
    for (const Json& event : heard.events) {
        (void)units::describeEvent(event, false);
        (void)units::describeEvent(event, true);
    }
    (void)units::variantOf(unit);
    (void)units::statusLine(unit, 1.5);
    (void)units::failureInWords(unit);
    (void)units::updatePlanInWords(unit);
    (void)units::summaryTable({unit, unit}, false);
    (void)units::summaryTable({unit}, true);
    (void)dumped(units::summaryRecord(unit));
    const Json attempt = units::attemptRecord(unit, "2026-12-14T15:04:05+01:00", "fuzz");
    (void)dumped(attempt);
    (void)units::attemptCsvRow(attempt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const int status = data[0];
    std::deque<std::string> reads(1);
    std::string output;
    for (size_t i = 1; i < size; ++i) {
        const auto c = static_cast<char>(data[i]);
        if (c == kReadSeparator) {
            reads.emplace_back();
        } else {
            reads.back() += c;
            output += c;
        }
    }

    const bool cut = reads.size() > 1;
    const Heard heard = listen(std::move(reads), status);

    std::vector<Json> expected;
    for (size_t start = 0, end = output.find('\n'); end != std::string::npos;
         start = end + 1, end = output.find('\n', start)) {
        Json event = Json::parse(output.substr(start, end - start), nullptr, false);
        if (event.is_object()) {
            expected.push_back(std::move(event));
        }
    }
    if (heard.events != expected) {
        broken("exactly the whole lines that are JSON objects are taken, in order");
    }
    if (cut) {
        const Heard whole = listen({output}, status);
        if (whole.events != heard.events ||
            dumped(units::summaryRecord(whole.unit)) != dumped(units::summaryRecord(heard.unit))) {
            broken("what the parent takes does not depend on how the output was cut into reads");
        }
    }
    if (!heard.unit.ended || !heard.unit.hasResult) {
        broken("a child's end leaves its unit with a result");
    }
    lookAtEveryView(heard);
    return 0;
}
