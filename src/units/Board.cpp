// SPDX-License-Identifier: Apache-2.0
#include "units/Board.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/PrintableText.h"
#include "report/Console.h"
#include "report/EventNames.h"
#include "report/JsonLines.h"
#include "units/PortSelectors.h"

namespace units {

namespace {

// "45 s", "3 min": a board's durations.
std::string durationText(uint64_t ms) {
    // Both divisions drop the remainder: 119999 ms is still "119 s", 120000 ms turns to "2 min",
    // and so does 179000 ms.
    const uint64_t seconds = ms / 1000;
    if (seconds < 120) {
        return std::to_string(seconds) + " s";
    }
    return std::to_string(seconds / 60) + " min";
}

}  // namespace

Board::Board(bool json, bool terminal, uint64_t startMs, bool dryRun)
    : json_(json),
      terminal_(terminal && !json && tessaril::platform().consoleColumns() > 0),
      dryRun_(dryRun),
      startMs_(startMs) {}

namespace {

// The code point of the UTF-8 sequence that starts at `at`, and its length;
// a byte that starts none counts as one of its own.
uint32_t codePointAt(const std::string& text, size_t at, size_t& length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (at + length > text.size()) {
        length = 1;
    }
    uint32_t codePoint = length == 1 ? lead : lead & (0x7FU >> length);
    for (size_t i = 1; i < length; ++i) {
        codePoint = (codePoint << 6U) | (static_cast<unsigned char>(text[at + i]) & 0x3FU);
    }
    return codePoint;
}

// The columns a terminal gives a code point: two for the wide East Asian
// forms (CJK, Hangul, full-width forms, the common emoji), else one.
size_t columnsOf(uint32_t codePoint) {
    const bool wide = (codePoint >= 0x1100 && codePoint <= 0x115F) ||
                      (codePoint >= 0x2E80 && codePoint <= 0xA4CF) ||
                      (codePoint >= 0xAC00 && codePoint <= 0xD7A3) ||
                      (codePoint >= 0xF900 && codePoint <= 0xFAFF) ||
                      (codePoint >= 0xFE30 && codePoint <= 0xFE4F) ||
                      (codePoint >= 0xFF00 && codePoint <= 0xFF60) ||
                      (codePoint >= 0xFFE0 && codePoint <= 0xFFE6) ||
                      (codePoint >= 0x1F300 && codePoint <= 0x1F64F) ||
                      (codePoint >= 0x1F900 && codePoint <= 0x1F9FF) ||
                      (codePoint >= 0x20000 && codePoint <= 0x3FFFD);
    return wide ? 2 : 1;
}

}  // namespace

std::string fitToColumns(const std::string& line, size_t columns) {
    size_t used = 0;
    for (size_t i = 0; i < line.size();) {
        size_t length = 1;
        const size_t width = columnsOf(codePointAt(line, i, length));
        if (used + width > columns) {
            return line.substr(0, i);
        }
        used += width;
        i += length;
    }
    return line;
}

double Board::seconds() const {
    // A clock reading at or before the start counts as 0; the unsigned subtraction would otherwise
    // wrap to a huge time.
    const uint64_t now = tessaril::platform().nowMs();
    return static_cast<double>(now > startMs_ ? now - startMs_ : 0) / 1000.0;
}

void Board::event(const std::string& label, const Json& event, bool probing) const {
    if (json_) {
        const std::string name =
            event.contains(report::kFieldEvent) && event.at(report::kFieldEvent).is_string()
                ? event.at(report::kFieldEvent).get<std::string>()
                : std::string("?");
        report::writeJsonLine(name, seconds(), event, label);
    } else if (!terminal_) {
        std::string words = describeEvent(event, probing);
        if (dryRun_) {
            // A dry run's child tells its start and its images as an update
            // would: they are what it would do.
            const bool named = event.contains(report::kFieldEvent);
            if (named && event.at(report::kFieldEvent) == report::kEventStart) {
                words = "started, identifying: a dry run, nothing is sent";
            } else if (named && event.at(report::kFieldEvent) == report::kEventImage) {
                words = "would send " + words;
            }
        }
        console_printf("[%s] %s\r\n", label.c_str(), words.c_str());
    }
}

void Board::note(const std::string& label, const std::string& text) const {
    if (!json_ && !terminal_) {
        console_printf("[%s] %s\r\n", label.c_str(), text.c_str());
    }
}

void Board::message(const std::string& text) {
    if (!terminal_) {
        console_printf("%s\r\n", text.c_str());
        return;
    }
    // Over the board, which the next draw puts below it again.
    std::string shown =
        drawnLines_ > 0 ? "\x1b[" + std::to_string(drawnLines_) + "A" : std::string();
    shown += "\r" + text + "\x1b[K\n\x1b[J";
    drawnLines_ = 0;
    console_printf("%s", shown.c_str());
}

void Board::header(const std::string& text) {
    if (json_ || text.empty()) {
        return;
    }
    header_ = text;
    if (!terminal_) {
        console_printf("%s\r\n", text.c_str());
    }
}

bool Board::records(const RecordsStatus& status, uint64_t now, bool last) {
    const bool told = recordsToldOnce_ && (status == recordsTold_ || now - recordsToldMs_ < 1000);
    if (!last && (!status.known || told)) {
        return false;
    }
    recordsTold_ = status;
    recordsToldMs_ = now;
    recordsToldOnce_ = true;
    if (json_) {
        Json fields;
        fields[report::kFieldWaiting] = status.waiting;
        fields[report::kFieldSince] = status.since.empty() ? Json() : Json(status.since);
        fields[report::kFieldForwarded] = status.forwarded;
        fields[report::kFieldError] = status.error.empty() ? Json() : Json(status.error);
        fields[report::kFieldUrl] = status.url;
        report::writeJsonLine(report::kEventRecords, seconds(), fields);
    } else if (!terminal_ && !last) {  // the run's last line says it
        console_printf("%s\r\n", recordsInWords(status).c_str());
    }
    return true;
}

std::string recordsInWords(const RecordsStatus& status) {
    std::string words = "records";
    if (status.waiting == 0) {
        words += status.error.empty() ? ": none waiting" : "";
    } else {
        words += ": " + std::to_string(status.waiting) + " waiting";
        if (!status.since.empty()) {
            words += " since " + tessaril::printableText(status.since);
        }
    }
    words += status.forwarded > 0 ? ", " + std::to_string(status.forwarded) + " forwarded" : "";
    if (!status.error.empty()) {
        words += "; the database: " + tessaril::printableText(status.error);
    }
    return words;
}

void tellRecordsAtEnd(RecordsForwarder& forwarder, const std::string& logDir, Board& board) {
    const RecordsStatus status = forwarder.finish(kRecordsEndWaitMs);
    for (const std::string& warning : forwarder.takeWarnings()) {
        board.message(warning);
    }
    board.records(status, UINT64_MAX, true);
    if (status.waiting == 0 && status.error.empty() && status.refused == 0) {
        console_printf(
            "Records: every record of %s/attempts.jsonl is in the database (%llu "
            "forwarded by this run).\r\n",
            logDir.c_str(), static_cast<unsigned long long>(status.forwarded));
        return;
    }
    if (status.waiting == 0 && status.error.empty()) {
        console_printf(
            "Records: the records of %s/attempts.jsonl are in the database (%llu forwarded "
            "by this run) but %llu it refused as data, which are in the journal only.\r\n",
            logDir.c_str(), static_cast<unsigned long long>(status.forwarded),
            static_cast<unsigned long long>(status.refused));
        return;
    }
    const std::string why = status.error.empty() ? std::string("not answered in time")
                                                 : tessaril::printableText(status.url) + ": " +
                                                       tessaril::printableText(status.error);
    console_printf(
        "Records: %llu wait in %s/attempts.jsonl for the database (%s); they go with "
        "the next run with --records.\r\n",
        static_cast<unsigned long long>(status.waiting), logDir.c_str(), why.c_str());
}

bool Board::due(uint64_t now, uint64_t everyMs, bool force) const {
    // With no lines drawn yet the first draw is due at once, whatever the interval.
    return terminal_ && (force || drawnLines_ == 0 || now - lastDrawMs_ >= everyMs);
}

void Board::draw(const std::vector<std::string>& lines, uint64_t now) {
    lastDrawMs_ = now;
    int columns = tessaril::platform().consoleColumns();
    if (columns <= 0) {
        columns = 80;
    }
    std::string text;
    if (drawnLines_ > 0 && columns != drawnColumns_) {
        text = "\x1b[H\x1b[J";  // resized: from the window's top
    } else if (drawnLines_ > 0) {
        text = "\x1b[" + std::to_string(drawnLines_) + "A";
    }
    // One column spare: a line that fills the last column wraps at once on
    // some consoles.
    const auto width = static_cast<size_t>(columns > 1 ? columns - 1 : 1);
    if (!header_.empty()) {
        text += "\r" + fitToColumns(header_, width) + "\x1b[K\n";
    }
    for (const std::string& line : lines) {
        text += "\r" + fitToColumns(line, width) + "\x1b[K\n";
    }
    drawnLines_ = lines.size() + (header_.empty() ? 0 : 1);
    drawnColumns_ = columns;
    console_printf("%s", text.c_str());
}

std::string whoAndWhatFor(const std::string& station, const std::string& operatorName,
                          const std::string& workOrder, const std::string& lot) {
    if (operatorName.empty() && workOrder.empty() && lot.empty()) {
        return "";
    }
    std::string words;
    const std::pair<const char*, const std::string*> parts[] = {{"Station ", &station},
                                                                {"operator ", &operatorName},
                                                                {"work order ", &workOrder},
                                                                {"lot ", &lot}};
    for (const auto& [name, value] : parts) {
        if (!value->empty()) {
            words +=
                (words.empty() ? "" : ", ") + std::string(name) + tessaril::printableText(*value);
        }
    }
    words[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(words[0])));
    return words;
}

std::string socketLine(const std::string& label, const tessaril::PortIdentity& adapter,
                       const std::string& state, uint64_t forMs) {
    std::string line = label;
    const std::string words = adapterInWords(adapter, AdapterWords::Short);
    // Pads the label to 12 columns and the adapter to 24, so "COM4" gets 8 spaces; a longer text
    // still gets one, to stay apart from the next.
    line += std::string(line.size() < 12 ? 12 - line.size() : 1, ' ');
    line += words + std::string(words.size() < 24 ? 24 - words.size() : 1, ' ');
    return line + state + ", for " + durationText(forMs);
}

std::string totalsLine(int updated, int failed, int skipped, uint64_t runMs) {
    const double hours = static_cast<double>(runMs) / 3600000.0;
    char rate[32];
    // 3 updated in 4320000 ms (1.2 hours) gives "2.5"; a run of no length gives "0.0" instead of
    // dividing by zero.
    std::snprintf(rate, sizeof rate, "%.1f", hours > 0 ? updated / hours : 0.0);
    return "Updated " + std::to_string(updated) + ", failed " + std::to_string(failed) +
           ", skipped " + std::to_string(skipped) + "; " + rate + " units per hour";
}

std::string updatingWords(const UnitRecord& unit) {
    std::string words = "updating";
    if (!unit.phase.empty()) {
        words += " " + unit.phase;
    }
    // A negative percentage means that none is known, while 0 is still shown.
    if (unit.percent >= 0) {
        words += " " + std::to_string(unit.percent) + " %";
    }
    return words;
}

}  // namespace units
