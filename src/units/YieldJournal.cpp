// SPDX-License-Identifier: Apache-2.0
// A log folder's attempts.jsonl read for the yield report: line by line in
// large chunks, each line parsed by simdjson's On-Demand API where the build
// has it (a journal of a million records is most of a gigabyte), else by
// nlohmann/json. Both give the same rows.

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Platform.h"
#include "report/EventNames.h"
#include "units/RecordsForwarding.h"
#include "units/UnitRecords.h"
#include "units/Yield.h"

#if TESSARIL_WITH_SIMDJSON
#include <simdjson.h>
#endif

namespace units {

namespace {

// A chunk of the journal read at once; a line longer than that grows it.
constexpr size_t kChunk = size_t{8} << 20;
// A line longer than this is no record (a damaged journal, a file of zeros):
// it is passed over as it is read, never held whole.
constexpr size_t kLongestLine = size_t{64} << 20;
#if TESSARIL_WITH_SIMDJSON
constexpr size_t kPadding = simdjson::SIMDJSON_PADDING;
#else
constexpr size_t kPadding = 64;
#endif

// The fields of a row, by their names in the record.
enum class Field {
    Other,
    AttemptId,
    Time,
    Station,
    Serial,
    Location,
    Role,
    Revision,
    Retries,
    Seconds,
    Status,
    Cause,
    Step,
    WorkOrder
};

Field fieldNamed(std::string_view name) {
    static const std::pair<const char*, Field> kFields[] = {
        {report::kFieldAttemptId, Field::AttemptId},
        {report::kFieldTime, Field::Time},
        {report::kFieldStation, Field::Station},
        {report::kFieldAdapterSerial, Field::Serial},
        {report::kFieldAdapterLocation, Field::Location},
        {report::kFieldRole, Field::Role},
        {report::kFieldRevision, Field::Revision},
        {report::kFieldRetries, Field::Retries},
        {report::kFieldSeconds, Field::Seconds},
        {report::kFieldStatus, Field::Status},
        {report::kFieldCause, Field::Cause},
        {report::kFieldStep, Field::Step},
        {report::kFieldWorkOrder, Field::WorkOrder}};
    for (const auto& field : kFields) {
        if (name == field.first) {
            return field.second;
        }
    }
    return Field::Other;
}

// The text field a row keeps `field` in; nullptr for the others.
std::string* textOf(YieldRow& row, Field field) {
    switch (field) {
        case Field::AttemptId:
            return &row.attemptId;
        case Field::Station:
            return &row.station;
        case Field::Serial:
            return &row.adapterSerial;
        case Field::Location:
            return &row.adapterLocation;
        case Field::Role:
            return &row.role;
        case Field::Cause:
            return &row.cause;
        case Field::Step:
            return &row.step;
        case Field::WorkOrder:
            return &row.workOrder;
        default:
            return nullptr;
    }
}

// What a record must have to be counted: when it ended, where, and how.
struct Seen {
    bool time = false;
    bool station = false;
    bool status = false;
    bool whole() const { return time && station && status; }
};

bool wholeNumber(double value, int& number) {
    if (!(value >= -2147483648.0 && value <= 2147483647.0) ||
        value != static_cast<double>(static_cast<int>(value))) {
        return false;
    }
    number = static_cast<int>(value);
    return true;
}

#if TESSARIL_WITH_SIMDJSON

// One line, its buffer readable `capacity` bytes from its start.
bool simdjsonRow(simdjson::ondemand::parser& parser, const char* data, size_t length,
                 size_t capacity, YieldRow& row) {
    using simdjson::ondemand::json_type;
    simdjson::ondemand::document document;
    if (parser.iterate(data, length, capacity).get(document) != simdjson::SUCCESS) {
        return false;
    }
    simdjson::ondemand::object object;
    if (document.get_object().get(object) != simdjson::SUCCESS) {
        return false;
    }
    Seen seen;
    for (auto member : object) {
        std::string_view key;
        if (member.unescaped_key().get(key) != simdjson::SUCCESS) {
            return false;
        }
        const Field field = fieldNamed(key);
        simdjson::ondemand::value value;
        if (member.value().get(value) != simdjson::SUCCESS) {
            return false;
        }
        if (field == Field::Other) {
            continue;  // skipped as the object moves on
        }
        json_type type{};
        if (value.type().get(type) != simdjson::SUCCESS) {
            return false;
        }
        if (std::string* text = textOf(row, field); text != nullptr) {
            std::string_view got;
            if (type == json_type::null) {
                text->clear();
            } else if (type != json_type::string ||
                       value.get_string().get(got) != simdjson::SUCCESS) {
                return false;
            } else {
                text->assign(got.data(), got.size());
            }
            seen.station = seen.station || field == Field::Station;
            continue;
        }
        if (field == Field::Time) {
            std::string_view got;
            if (type != json_type::string || value.get_string().get(got) != simdjson::SUCCESS ||
                !parseRecordTime(got, row.timeUs)) {
                return false;
            }
            seen.time = true;
            continue;
        }
        if (field == Field::Revision && type == json_type::null) {
            row.revision = -1;
            continue;
        }
        double number = 0;
        if (type != json_type::number || value.get_double().get(number) != simdjson::SUCCESS) {
            return false;
        }
        if (field == Field::Seconds) {
            row.seconds = number;
        } else if (!wholeNumber(number, field == Field::Revision  ? row.revision
                                        : field == Field::Retries ? row.retries
                                                                  : row.status)) {
            return false;
        } else {
            seen.status = seen.status || field == Field::Status;
        }
    }
    return seen.whole();
}

#endif

// `row` back to a record of nothing, for the next line.
void clearRow(YieldRow& row) {
    row.attemptId.clear();
    row.station.clear();
    row.adapterSerial.clear();
    row.adapterLocation.clear();
    row.role.clear();
    row.cause.clear();
    row.step.clear();
    row.workOrder.clear();
    row.timeUs = 0;
    row.revision = -1;
    row.retries = 0;
    row.seconds = 0;
    row.status = 0;
}

// Reads the lines of one journal, each line a row or passed over.
class LineReader {
  public:
    explicit LineReader(YieldAggregator& aggregator) : aggregator_(aggregator) {}

    void take(const char* data, size_t length, size_t capacity) {
        while (length > 0 && (data[length - 1] == '\r' || data[length - 1] == ' ')) {
            --length;
        }
        if (length == 0) {
            return;  // an empty line is no record, nor a damaged one
        }
        clearRow(row_);
#if TESSARIL_WITH_SIMDJSON
        const bool parsed = simdjsonRow(parser_, data, length, capacity, row_);
#else
        (void)capacity;
        const bool parsed = rowOfLineWithNlohmann(std::string_view(data, length), row_);
#endif
        if (parsed) {
            // Counted by the id the records database gives it: its own, or
            // one made from its line when it is of an earlier version.
            row_.attemptId = journalAttemptId(std::string_view(data, length), row_.attemptId);
            aggregator_.add(row_);
        } else {
            aggregator_.passOver();
        }
    }

  private:
    YieldAggregator& aggregator_;
    YieldRow row_;
#if TESSARIL_WITH_SIMDJSON
    simdjson::ondemand::parser parser_;
#endif
};

}  // namespace

bool rowOfLineWithNlohmann(std::string_view line, YieldRow& row) {
    clearRow(row);
    const Json record = Json::parse(line.begin(), line.end(), nullptr, false);
    if (record.is_discarded() || !record.is_object()) {
        return false;
    }
    Seen seen;
    for (const auto& member : record.items()) {
        const Field field = fieldNamed(member.key());
        const Json& value = member.value();
        if (field == Field::Other) {
            continue;
        }
        if (std::string* text = textOf(row, field); text != nullptr) {
            if (value.is_null()) {
                text->clear();
            } else if (!value.is_string()) {
                return false;
            } else {
                *text = value.get<std::string>();
            }
            seen.station = seen.station || field == Field::Station;
        } else if (field == Field::Time) {
            if (!value.is_string() || !parseRecordTime(value.get<std::string>(), row.timeUs)) {
                return false;
            }
            seen.time = true;
        } else if (field == Field::Revision && value.is_null()) {
            row.revision = -1;
        } else if (!value.is_number()) {
            return false;
        } else if (field == Field::Seconds) {
            row.seconds = value.get<double>();
        } else {
            if (!wholeNumber(value.get<double>(), field == Field::Revision  ? row.revision
                                                  : field == Field::Retries ? row.retries
                                                                            : row.status)) {
                return false;
            }
            seen.status = seen.status || field == Field::Status;
        }
    }
    return seen.whole();
}

bool rowOfLine(std::string_view line, YieldRow& row) {
#if TESSARIL_WITH_SIMDJSON
    std::vector<char> padded(line.size() + kPadding, ' ');
    std::memcpy(padded.data(), line.data(), line.size());
    simdjson::ondemand::parser parser;
    clearRow(row);
    return simdjsonRow(parser, padded.data(), line.size(), padded.size(), row);
#else
    return rowOfLineWithNlohmann(line, row);
#endif
}

bool readJournal(const std::string& folder, YieldAggregator& aggregator, std::string& problem) {
    const std::string path = tessaril::pathInFolder(folder, "attempts.jsonl");
    LineReader lines(aggregator);
    // The chunk read, then its padding: the parser may look past a line's end.
    std::vector<char> buffer(kChunk + kPadding);
    size_t held = 0;
    uint64_t offset = 0;
    bool skipping = false;  // in a line past kLongestLine: passed over at its end
    for (;;) {
        if (buffer.size() - kPadding - held < kChunk / 2) {
            buffer.resize(held + kChunk + kPadding);  // a line longer than a chunk
        }
        size_t read = 0;
        if (!tessaril::platform().readFilePart(path, offset, buffer.data() + held,
                                               buffer.size() - kPadding - held, read, problem)) {
            return false;
        }
        offset += read;
        held += read;
        size_t start = 0;
        while (start < held) {
            const void* found = std::memchr(buffer.data() + start, '\n', held - start);
            if (found == nullptr) {
                break;
            }
            const auto end = static_cast<size_t>(static_cast<const char*>(found) - buffer.data());
            if (skipping) {
                aggregator.passOver();
                skipping = false;
            } else {
                lines.take(buffer.data() + start, end - start, buffer.size() - start);
            }
            start = end + 1;
        }
        if (read == 0) {
            // The last line, unended: a record cut short is passed over.
            if (skipping) {
                aggregator.passOver();
            } else if (start < held) {
                lines.take(buffer.data() + start, held - start, buffer.size() - start);
            }
            return true;
        }
        std::memmove(buffer.data(), buffer.data() + start, held - start);
        held -= start;
        if (skipping || held > kLongestLine) {
            skipping = true;
            held = 0;
        }
    }
}

}  // namespace units
