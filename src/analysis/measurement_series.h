#pragma once

// Helpers for series of readings over time: how displayed times name their zone, the live
// sightings of one identity, and chart lines that break where acquisition stopped. Pure
// functions and one small accumulator; callable from any thread.

#include "identities/journal_row.h"
#include "identities/timestamp_text.h"
#include "platform/local_time.h"
#include "sensors/govee_protocol.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hygrowart {

// A moment together with what the local clock showed then (calendar fields and offset).
struct LocalTime {
    Timestamp instant;
    LocalTimeFields fields;
};

// The moment in the computer's local time zone.
LocalTime localize(Timestamp moment);
// A parsed text without its own offset was already read as local time when it was parsed, so it
// only gains the local offset; one with an offset is converted.
LocalTime localize(const ParsedTimestamp& stamp);

// The short name of the local zone in force at the moment, as a German user expects it: MEZ and
// MESZ for Central European time (also where the system says CET/CEST), UTC, a short name as the
// system gives it, else the offset as UTC+05:30.
std::string timezone_abbreviation(Timestamp moment);
// The same rules for a zone name as the operating system reports it and the offset in force
// ("Mitteleuropäische Sommerzeit" → MESZ, "W. Europe Standard Time" at +1 h → UTC+01:00).
std::string zone_abbreviation(std::string_view reported_name, int utc_offset_seconds);

// The distinct abbreviations of a series joined by "/", MEZ before MESZ before UTC before any
// other (alphabetical among themselves), as in "MEZ/MESZ" for a series across a change of
// daylight-saving time. An empty series is labelled with the zone in force at `now`.
std::string timezone_label(std::span<const Timestamp> stamps, Timestamp now = std::chrono::system_clock::now());

// What the live table shows of one identity's live sightings.
struct SightingStatistics {
    std::optional<Timestamp> first_seen; // earliest counted sighting
    std::int64_t count = 0;
    // Seconds between the last two counted sightings when both came from the same program run.
    std::optional<double> last_gap_seconds;
    // Largest gap between consecutive counted sightings of one run; absent when there is none.
    std::optional<double> max_gap_seconds;

    bool operator==(const SightingStatistics&) const = default;
};

// Turns a row's timestamp text into a moment, or nothing when the text cannot be read.
using TimestampParser = std::function<std::optional<ParsedTimestamp>(std::string_view)>;

// Whether a row is a live sighting: from a scan, a proxy or another computer (a row without
// source counts as a scan), not values read back from the sensor's memory.
bool is_live_sighting(const JournalRow& row);

// Collects the sighting statistics row by row, for a table that must not walk millions of
// rows again whenever one arrives.
//
// Precondition: rows are added in ascending timestamp order (rows with equal timestamps in the
// order sighting_statistics would get them). Then statistics() equals sighting_statistics()
// over the same rows. A row that arrives earlier than the last counted one (a reading another
// computer forwarded late) still counts and may move first_seen, but the gaps can then differ
// from the batch result; out_of_order() tells the caller to recompute with the batch function.
class SightingAccumulator {
public:
    // Rows that are not live sightings or have no readable timestamp are skipped.
    void add(const JournalRow& row);
    // The same for a sighting the caller has already read.
    void add_sighting(Timestamp moment, const std::string& session_id);

    SightingStatistics statistics() const { return _statistics; }
    bool out_of_order() const { return _out_of_order; }

private:
    SightingStatistics _statistics;
    Timestamp _last_moment {};
    std::string _last_session_id;
    bool _out_of_order = false;
};

// The sightings of a span of time summarised so that the summaries of two consecutive spans
// join into that of both: what a store keeps per day, so that years of sightings are counted
// without reading them again. Runs are compared by their text; an empty run never joins a gap.
struct SightingSpan {
    SightingStatistics statistics;
    std::string first_session_id; // of the earliest sighting
    Timestamp last_moment {};
    std::string last_session_id;

    // A sighting at or after every one counted so far.
    void add(Timestamp moment, std::string_view session_id);
    // The sightings of a later span, each at or after every one counted here.
    void append(const SightingSpan& later);

    bool operator==(const SightingSpan&) const = default;
};

// The sighting statistics of one identity as rows arrive in any order, at a cost that depends on
// the row, not on the identity's history. At least the newest `recent_sightings` sightings (at
// most twice as many) are kept in time order: a row that falls among them (another computer's
// reading forwarded late) is placed exactly, so statistics() equals sighting_statistics() over the
// same rows. A row older than all of them still counts and may move first_seen, but cannot split
// the gaps long past.
class SightingTimeline {
public:
    SightingTimeline() = default;
    explicit SightingTimeline(std::size_t recent_sightings);

    // Rows that are not live sightings or have no readable timestamp are skipped.
    void add(const JournalRow& row);
    // The sightings before every one added (years of them, summarised by a store) go first. A
    // sighting added before them that is older than the last of them counts but splits no gap.
    void set_earlier(const SightingSpan& earlier);

    SightingStatistics statistics() const { return _current.statistics; }

private:
    // A run is named by the rows' interned session text, so the same run is the same pointer.
    struct Recent {
        Timestamp moment;
        const std::string* session_id;
    };
    // The statistics of sightings added in time order, as SightingAccumulator counts them, but
    // with the run compared by pointer: copying and comparing the run's text per sighting made the
    // first refresh of 5 million rows take twice as long (447 ms against 234 ms).
    struct Counter {
        SightingStatistics statistics;
        Timestamp last_moment {};
        const std::string* last_session_id = nullptr;

        void add(const Recent& sighting);
        // A sighting before all counted ones, not placed among them: count and first_seen only.
        void add_unplaced(Timestamp moment);
    };
    void recount_recent();

    std::size_t _capacity = 4096;
    Counter _settled; // every sighting before the recent ones, in time order
    std::deque<Recent> _recent; // time order, equal moments in arrival order
    Counter _current; // _settled followed by _recent
    // _settled followed by the first _capacity recent ones, once there are that many: what
    // _settled becomes when they leave, so no sighting is counted twice in time order.
    Counter _checkpoint;
};

// The statistics of the live sightings among the rows, in any order: sorted by timestamp (rows
// with equal timestamps keep their order); a gap is counted only between two sightings of the
// same non-empty program run, so time while the program was stopped never counts.
// This form reads each row's timestamp as the journal does (JournalRow::instant()).
SightingStatistics sighting_statistics(std::span<const JournalRow> rows);
// The same with the caller's parser applied to each row's timestamp text.
SightingStatistics sighting_statistics(std::span<const JournalRow> rows, const TimestampParser& parse);

// One point of a chart line and the program run of the row it came from. The run identifier
// is a view: rows' session identifiers are interned and live as long as the process.
struct ChartPoint {
    Timestamp timestamp;
    double value = 0.0;
    std::string_view run_id; // empty when the row has none
};

// Equally long x and y values for a line chart; NaN in y breaks the line.
struct ChartLine {
    std::vector<Timestamp> x;
    std::vector<double> y;
};

// The points sorted by time (stably), with a NaN separator at the next point's time wherever
// the run changed (one of two neighbours has a run identifier and they differ) or two
// neighbours lie strictly more than maximum_gap_seconds apart.
ChartLine line_points_with_gaps(std::span<const ChartPoint> points, double maximum_gap_seconds);

// Appends points given in time order to a line with the same separators as
// line_points_with_gaps, for callers whose values are already sorted and in columns.
class GapLineBuilder {
public:
    GapLineBuilder(ChartLine& line, double maximum_gap_seconds) : _line(line), _maximum_gap_seconds(maximum_gap_seconds)
    {
    }

    void add(Timestamp timestamp, double value, std::string_view run_id);

private:
    ChartLine& _line;
    double _maximum_gap_seconds;
    bool _has_previous = false;
    Timestamp _previous_timestamp {};
    std::string_view _previous_run_id;
};

} // namespace hygrowart
