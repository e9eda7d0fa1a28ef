// SPDX-License-Identifier: Apache-2.0
#pragma once
// The yield report (--yield): a station's or a line's attempt records, read
// from log folders (attempts.jsonl) or from the records database, counted by
// one aggregator, so the report cannot differ by where the records came from.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace units {

// What the report needs of one attempt record; the readers fill nothing else.
struct YieldRow {
    std::string attemptId;  // "" for a record of an earlier version
    int64_t timeUs = 0;     // `time`, microseconds since 1970 (UTC)
    std::string station;
    std::string adapterSerial;
    std::string adapterLocation;
    std::string role;
    int revision = -1;  // -1: none
    int retries = 0;
    double seconds = 0;
    int status = 0;
    std::string cause;
    std::string step;  // "" when none
    std::string workOrder;
};

// The records counted: an empty text, or a bound not had, filters nothing.
struct YieldFilter {
    bool hasSince = false;
    bool hasUntil = false;
    int64_t sinceUs = 0;  // inclusive
    int64_t untilUs = 0;  // exclusive
    std::string station;
    std::string workOrder;
    bool takes(const YieldRow& row) const;
};

// The command line's --yield run.
struct YieldOptions {
    std::vector<std::string> sources;  // log folders and postgresql:// URLs
    std::string since;                 // as given
    std::string until;
    std::string station;
    std::string workOrder;
    bool json = false;
    bool csv = false;
};

// "2027-01-02" (the local day's start), "2027-01-02T14:00[:05]" (local) or
// with an offset ("+01:00", "Z"): microseconds since 1970; false when `text`
// is none of these or names no time that exists.
bool parseWhen(const std::string& text, int64_t& us);
// A record's `time` ("2026-12-14T15:04:05+01:00", a fraction allowed): its
// offset is required.
bool parseRecordTime(std::string_view text, int64_t& us);

// The one-sided Fisher exact test: the chance that a group of `drawn` attempts
// out of `total`, `failedTotal` of which failed, holds `failed` failures or
// more, when failures fall on attempts at random (hypergeometric upper tail).
double fisherUpperTail(long failed, long drawn, long failedTotal, long total);

// The nearest-rank percentile (`percent` of 1..100) of `values`, which it sorts.
double nearestRank(std::vector<double>& values, int percent);

// A socket or an adapter is tested from this many attempts on, and flagged
// when its tail chance is under kFlagAlpha over the number tested in its station.
constexpr long kLeastAttemptsTested = 20;
constexpr double kFlagAlpha = 0.01;

struct YieldCounts {
    long attempts = 0;
    long updated = 0;
    long failed = 0;
    long skipped = 0;
    long firstPass = 0;  // updated with no retry
    long retries = 0;
    void add(const YieldRow& row);
};

// A socket (station + adapter location) or an adapter (station + serial).
struct YieldPlace {
    std::string station;
    std::string name;
    long attempts = 0;  // skips left out: a skipped unit was sent no image
    long failures = 0;
    bool tested = false;  // enough attempts, and others in the station
    double pValue = 1;
    bool flagged = false;
};

struct YieldFailure {
    std::string cause;
    std::string step;
    long count = 0;
};

struct YieldCycleTime {
    std::string variant;  // "TX rev 1"
    long updated = 0;
    double median = 0;
    double p90 = 0;
};

struct YieldSourceCount {
    std::string shown;  // as the report names it (a URL without its password)
    long records = 0;   // lines or rows read as records
    long passedOver = 0;
};

struct YieldReport {
    std::vector<YieldSourceCount> sources;
    long duplicates = 0;
    long counted = 0;
    std::map<std::string, YieldCounts> stations;
    YieldCounts total;
    std::vector<YieldFailure> failures;  // most frequent first, ties by cause, step
    std::vector<YieldPlace> sockets;     // by station, then name
    std::vector<YieldPlace> adapters;
    std::vector<YieldCycleTime> cycleTimes;  // by variant
};

// Takes the rows of every source: a row whose attempt_id was seen is counted
// once; a row the filter refuses is not counted.
class YieldAggregator {
  public:
    explicit YieldAggregator(YieldFilter filter) : filter_(std::move(filter)) {}
    // A source begins: its rows and passed-over lines are counted to it.
    void beginSource(const std::string& shown);
    void add(const YieldRow& row);
    void passOver() { ++report_.sources.back().passedOver; }
    const YieldFilter& filter() const { return filter_; }
    // The report of what was added: failures ordered, places tested.
    YieldReport finish();

  private:
    struct PlaceCount {
        long attempts = 0;
        long failures = 0;
    };
    struct IdHash {
        size_t operator()(const std::pair<uint64_t, uint64_t>& id) const {
            return static_cast<size_t>(id.first ^ (id.second * 0x9E3779B97F4A7C15ULL));
        }
    };
    bool seenBefore(const std::string& attemptId);

    YieldFilter filter_;
    YieldReport report_;
    std::unordered_set<std::pair<uint64_t, uint64_t>, IdHash> ids_;
    std::unordered_set<std::string> otherIds_;  // ids that are no UUID
    std::map<std::pair<std::string, std::string>, long> failures_;
    std::map<std::pair<std::string, std::string>, PlaceCount> sockets_;
    std::map<std::pair<std::string, std::string>, PlaceCount> adapters_;
    std::map<std::string, std::vector<double>> seconds_;
};

// A UUID in its text form as two 64-bit halves; false when it is none.
bool uuidHalves(std::string_view text, std::pair<uint64_t, uint64_t>& id);

// Reads a log folder's attempts.jsonl into the aggregator. False when it cannot
// be read, with the words in `problem`.
bool readJournal(const std::string& folder, YieldAggregator& aggregator, std::string& problem);
// One journal line as a row; false when it is no attempt record. The two
// parsers of the build (the fast one where it is built, nlohmann's always)
// give the same rows.
bool rowOfLine(std::string_view line, YieldRow& row);
bool rowOfLineWithNlohmann(std::string_view line, YieldRow& row);

// Reads the records database at `url` (no password in it) into the
// aggregator, the filter pushed into the query. False when it cannot be read:
// the database's own words in `problem`.
bool readDatabase(const std::string& url, YieldAggregator& aggregator, std::string& problem);
// False in a build without the PostgreSQL client.
bool databaseSupported();

// The report in words (a table per section), as one JSON document, or as one
// CSV table with a section column.
std::string yieldTable(const YieldReport& report);
std::string yieldJson(const YieldReport& report, const YieldOptions& options);
std::string yieldCsv(const YieldReport& report);

// The whole run: reads every source and prints the report. 0 when it was
// made; 2 for a source that names nothing to read, its words in
// `usageProblem`; 6 when a source could not be read, the problem said on
// standard error.
int runYield(const YieldOptions& options, std::string& usageProblem);

}  // namespace units
