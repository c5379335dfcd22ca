/*
 * Checks how journal rows and instants become zone labels, local clock fields, sighting counts
 * with gaps, and chart lines with breaks. Inputs are written as ISO texts, which at() turns into
 * instants and row() into journal rows. The batch function sighting_statistics is tested on
 * hand-written cases first and then serves as the reference that SightingAccumulator and
 * SightingTimeline must reproduce when rows are fed one at a time. Zone-dependent tests hold a
 * ScopedTimeZone that has to stay alive while the calls under test run, because the abbreviations
 * and offsets come from the process's local zone.
 */
#include "analysis/measurement_series.h"

#include "support/scoped_time_zone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace hygrowart;
using hygrowart::testing::ScopedTimeZone;
using json = nlohmann::ordered_json;

namespace {

Timestamp at(const char* text)
{
    // A text that does not parse records a failure but does not stop the test; the default
    // Timestamp returned then keeps the caller running without dereferencing an empty optional.
    const auto parsed = parse_timestamp(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? parsed->instant : Timestamp {};
}

// A journal row with only what the statistics look at; an empty source is left out.
JournalRow row(const std::string& timestamp, const std::string& session_id, const std::string& source = "advertisement")
{
    json object = {{"timestamp", timestamp}, {"address", "A4:C1:38:12:34:56"}, {"temperature_c", 21.5},
        {"relative_humidity_percent", 48.2}};
    if (!source.empty()) {
        object["source"] = source;
    }
    // An empty session_id leaves the key out altogether, so such a row has no run identifier
    // rather than an empty one.
    if (!session_id.empty()) {
        object["session_id"] = session_id;
    }
    return JournalRow::from_json(object);
}

} // namespace

TEST(ZoneAbbreviation, ReportedNamesAndOffsets)
{
    struct Case {
        const char* reported;
        int offset_seconds;
        const char* expected;
    };
    // Known names match in any letter case, the umlaut included. Other short names such as EST or
    // +0530 pass through unchanged, while a longer unknown one is replaced by its offset: -12600 s
    // is minus three and a half hours, hence UTC-03:30. An offset of zero gives plain UTC without
    // +00:00, as ABCDEFGHI shows.
    const std::vector<Case> cases = {
        {"Mitteleuropäische Sommerzeit", 7200, "MESZ"},
        {"MITTELEUROPÄISCHE SOMMERZEIT", 7200, "MESZ"},
        {"Mitteleuropäische Zeit", 3600, "MEZ"},
        {"Central European Summer Time", 7200, "MESZ"},
        {"Central European Standard Time", 3600, "MEZ"},
        {"CEST", 7200, "MESZ"},
        {"cet", 3600, "MEZ"},
        {"Coordinated Universal Time", 0, "UTC"},
        {"GMT", 0, "UTC"},
        {"utc", 0, "UTC"},
        {"EST", -18000, "EST"},
        {"+0530", 19800, "+0530"},
        {"W. Europe Standard Time", 3600, "UTC+01:00"},
        {"India Standard Time", 19800, "UTC+05:30"},
        {"Newfoundland Standard Time", -12600, "UTC-03:30"},
        {"ABCDEFGHI", 0, "UTC"},
        {"", 0, "UTC"},
        {"", -36000, "UTC-10:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zone_abbreviation(c.reported, c.offset_seconds), c.expected) << c.reported;
    }
}

TEST(TimezoneAbbreviation, BerlinAcrossTheSpringChange)
{
    const ScopedTimeZone berlin("Europe/Berlin");
    // Each pair lies one second on either side of a clock change at 01:00 UTC. In October the
    // local clock runs through 02:00 to 02:59:59 twice, so the abbreviation has to be derived from
    // the instant and not from the local time of day.
    EXPECT_EQ(timezone_abbreviation(at("2026-03-29T00:59:59Z")), "MEZ");
    EXPECT_EQ(timezone_abbreviation(at("2026-03-29T01:00:00Z")), "MESZ");
    EXPECT_EQ(timezone_abbreviation(at("2026-10-25T00:59:59Z")), "MESZ");
    EXPECT_EQ(timezone_abbreviation(at("2026-10-25T01:00:00Z")), "MEZ");
}

TEST(TimezoneAbbreviation, OtherZones)
{
    HYGROWART_SKIP_UNLESS_TIME_ZONE_SETTABLE();
    {
        const ScopedTimeZone new_york("America/New_York");
        EXPECT_EQ(timezone_abbreviation(at("2026-01-15T12:00:00Z")), "EST");
        EXPECT_EQ(timezone_abbreviation(at("2026-07-15T12:00:00Z")), "EDT");
    }
    {
        const ScopedTimeZone utc("UTC");
        EXPECT_EQ(timezone_abbreviation(at("2026-07-15T12:00:00Z")), "UTC");
    }
    {
        // A zone name too long to show becomes its offset.
        const ScopedTimeZone long_name("LONGZONENAME-5:30");
        EXPECT_EQ(timezone_abbreviation(at("2026-07-15T12:00:00Z")), "UTC+05:30");
    }
    {
        // POSIX zone strings count hours west of Greenwich as positive, the reverse of the printed
        // offset: 3:30 here means UTC-03:30, and -5:30 above means UTC+05:30.
        const ScopedTimeZone long_name("LONGZONENAME3:30");
        EXPECT_EQ(timezone_abbreviation(at("2026-07-15T12:00:00Z")), "UTC-03:30");
    }
}

TEST(TimezoneLabel, DistinctAbbreviationsInRankOrder)
{
    const ScopedTimeZone berlin("Europe/Berlin");
    const Timestamp january = at("2026-01-15T12:00:00Z");
    const Timestamp july = at("2026-07-15T12:00:00Z");
    // MEZ comes first by rank, not by text or input order: alphabetically MESZ would precede it,
    // and July stands first in this input. Repeated abbreviations appear once.
    EXPECT_EQ(timezone_label(std::vector {july, january, july}), "MEZ/MESZ");
    EXPECT_EQ(timezone_label(std::vector {january, july}), "MEZ/MESZ");
    EXPECT_EQ(timezone_label(std::vector {at("2026-03-29T00:59:59Z"), at("2026-03-29T01:00:00Z")}), "MEZ/MESZ");
    EXPECT_EQ(timezone_label(std::vector {january, january}), "MEZ");
    EXPECT_EQ(timezone_label(std::vector {july}), "MESZ");
    // An empty series is labelled with the zone in force now.
    EXPECT_EQ(timezone_label({}, january), "MEZ");
    // The second argument matters only for an empty series; passing it explicitly keeps the result
    // independent of the day the test runs.
    EXPECT_EQ(timezone_label({}, july), "MESZ");
}

TEST(TimezoneLabel, OtherZonesSortByRankThenText)
{
    const Timestamp january = at("2026-01-15T12:00:00Z");
    const Timestamp july = at("2026-07-15T12:00:00Z");
    HYGROWART_SKIP_UNLESS_TIME_ZONE_SETTABLE();
    {
        const ScopedTimeZone london("Europe/London"); // GMT in winter counts as UTC, which ranks before BST
        EXPECT_EQ(timezone_label(std::vector {july, january}), "UTC/BST");
    }
    {
        const ScopedTimeZone new_york("America/New_York");
        // Neither abbreviation outranks the other here, so the text decides: EDT precedes EST
        // although the January instant comes first.
        EXPECT_EQ(timezone_label(std::vector {january, july}), "EDT/EST");
    }
}

TEST(Localize, GivesTheLocalClockAndOffset)
{
    const ScopedTimeZone berlin("Europe/Berlin");
    // localize is called with a parsed text here and with a bare Timestamp further down. The
    // parsed form also covers texts without an offset, which a Timestamp alone could not tell
    // apart.
    const LocalTime summer = localize(*parse_timestamp("2026-07-01T12:00:00Z"));
    EXPECT_EQ(summer.instant, at("2026-07-01T12:00:00Z"));
    EXPECT_EQ(summer.fields.hour, 14);
    EXPECT_EQ(summer.fields.utc_offset_seconds, 7200);

    // A text without offset already is local time: same clock, the local offset attached.
    const LocalTime winter = localize(*parse_timestamp("2026-01-15T08:30:00"));
    EXPECT_EQ(winter.fields.hour, 8);
    EXPECT_EQ(winter.fields.minute, 30);
    EXPECT_EQ(winter.fields.utc_offset_seconds, 3600);
    EXPECT_EQ(winter.instant, at("2026-01-15T07:30:00Z"));

    // The Berlin checks stand before this line, so they run even where the zone cannot be switched
    // and the rest is skipped.
    HYGROWART_SKIP_UNLESS_TIME_ZONE_SETTABLE();
    // This zone is set while berlin is still in scope. C++ destroys the two in reverse order, so
    // the inner one is undone before the outer one.
    const ScopedTimeZone new_york("America/New_York");
    const LocalTime there = localize(at("2026-07-01T12:00:00Z"));
    EXPECT_EQ(there.fields.hour, 8);
    EXPECT_EQ(there.fields.utc_offset_seconds, -4 * 3600);
}

TEST(SightingStatistics, Cases)
{
    const std::string first = "2026-08-18T14:00:00+02:00";
    struct Case {
        const char* label;
        std::vector<JournalRow> rows;
        // The values are given in the order first sighting, count, last gap, largest gap.
        // Sightings at 14:00, 14:05 and 14:06 in one run have gaps of 300 s and 60 s, so the last
        // is 60 and the largest 300.
        SightingStatistics expected;
    };
    // A gap exists only between neighbours in time that carry the same run identifier. The last
    // gap is empty when the two newest rows do not qualify, even if an older pair still supplies
    // the largest. Rows from device_history are dropped before neighbours are paired: with them
    // gone, 14:00 and 14:01 are adjacent and give 60 s, and the 14:09 row neither counts nor adds
    // a gap.
    const std::vector<Case> cases = {
        {"no rows", {}, {}},
        {"one sighting", {row(first, "run-a")}, {at(first.c_str()), 1, std::nullopt, std::nullopt}},
        {"a later run clears the last gap",
            {row(first, "run-a"), row("2026-08-18T14:01:01+02:00", "run-a"), row("2026-08-18T15:00:00+02:00", "run-b")},
            {at(first.c_str()), 3, std::nullopt, 61.0}},
        {"the last gap is the one between the two newest",
            {row(first, "run-a"), row("2026-08-18T14:05:00+02:00", "run-a"), row("2026-08-18T14:06:00+02:00", "run-a")},
            {at(first.c_str()), 3, 60.0, 300.0}},
        {"rows are ordered by time first",
            {row("2026-08-18T14:06:00+02:00", "run-a"), row(first, "run-a"), row("2026-08-18T14:05:00+02:00", "run-a")},
            {at(first.c_str()), 3, 60.0, 300.0}},
        {"different offsets, one instant order", {row("2026-08-18T12:00:30Z", "run-a"), row(first, "run-a")},
            {at(first.c_str()), 2, 30.0, 30.0}},
        {"rows without run identifier have no gaps", {row(first, ""), row("2026-08-18T14:01:00+02:00", "")},
            {at(first.c_str()), 2, std::nullopt, std::nullopt}},
        {"an earlier row without run breaks the pair", {row(first, ""), row("2026-08-18T14:01:00+02:00", "run-a")},
            {at(first.c_str()), 2, std::nullopt, std::nullopt}},
        {"proxy, other computer and rows without source count",
            {row(first, "run-a", "esphome_proxy"), row("2026-08-18T14:00:10+02:00", "run-a", "peer_pc"),
                row("2026-08-18T14:00:30+02:00", "run-a", "")},
            {at(first.c_str()), 3, 20.0, 20.0}},
        {"rows from the sensor's memory are ignored",
            {row("2026-08-18T13:00:00+02:00", "run-a", "device_history"), row(first, "run-a"),
                row("2026-08-18T14:00:30+02:00", "run-a", "device_history"), row("2026-08-18T14:01:00+02:00", "run-a"),
                row("2026-08-18T14:09:00+02:00", "run-a", "device_history")},
            {at(first.c_str()), 2, 60.0, 60.0}},
        {"unreadable timestamps are dropped",
            {row("gestern", "run-a"), row(first, "run-a"), row("", "run-a"), row("2026-08-18T14:00:45+02:00", "run-a")},
            {at(first.c_str()), 2, 45.0, 45.0}},
        {"fractions of a second are kept",
            {row("2026-08-18T14:00:00.250+02:00", "run-a"), row("2026-08-18T14:00:01.000+02:00", "run-a")},
            {at("2026-08-18T14:00:00.250+02:00"), 2, 0.75, 0.75}},
        // Equal times keep their input order, so the run of the row written last decides.
        {"equal times keep their input order",
            {row(first, "run-a"), row(first, "run-b"), row("2026-08-18T14:00:05+02:00", "run-b")},
            {at(first.c_str()), 3, 5.0, 5.0}},
        {"equal times in the other order",
            {row(first, "run-b"), row(first, "run-a"), row("2026-08-18T14:00:05+02:00", "run-b")},
            {at(first.c_str()), 3, std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(sighting_statistics(c.rows), c.expected);
        // The overload taking a parser must agree with the one above when it is handed the
        // standard parser.
        EXPECT_EQ(sighting_statistics(c.rows, parse_timestamp), c.expected);
    }
}

// Many sightings at the same second from two alternating runs: only an order-keeping sort
// leaves run-b last before the newest sighting of run-b.
TEST(SightingStatistics, ManyEqualTimesKeepTheirInputOrder)
{
    const std::string first = "2026-08-18T14:00:00+02:00";
    // The newest row is put in first, so the input has to be sorted. Index 59 is odd, which makes
    // run-b the last of the 60 equal rows and gives the 5 s gap. Common std::sort implementations
    // use insertion sort on short ranges, which keeps ties in order by luck; 60 rows are too many
    // for that.
    std::vector<JournalRow> rows = {row("2026-08-18T14:00:05+02:00", "run-b")};
    for (int index = 0; index < 60; ++index) {
        rows.push_back(row(first, index % 2 == 0 ? "run-a" : "run-b"));
    }
    const SightingStatistics expected {at(first.c_str()), 61, 5.0, 5.0};
    EXPECT_EQ(sighting_statistics(rows), expected);
    EXPECT_EQ(sighting_statistics(rows, parse_timestamp), expected);
}

TEST(SightingStatistics, UsesTheCallersParser)
{
    const std::vector<JournalRow> rows = {row("2026-08-18T14:00:00+02:00", "run-a"),
        row("2026-08-18T14:00:20Z", "run-a"), row("2026-08-18T14:01:00+02:00", "run-a")};
    // A parser that only reads texts with a numeric offset drops the middle row.
    const TimestampParser numeric_offsets_only = [](std::string_view text) -> std::optional<ParsedTimestamp> {
        // Read as an instant, 14:00:20Z is 16:00:20 at +02:00 and thus the newest of the three.
        // Dropping it changes the last gap as well as the count: 60 s between the remaining two,
        // instead of the 7160 s from 14:01 to 16:00:20.
        return text.ends_with('Z') ? std::nullopt : parse_timestamp(text);
    };
    const SightingStatistics statistics = sighting_statistics(rows, numeric_offsets_only);
    EXPECT_EQ(statistics.count, 2);
    EXPECT_EQ(statistics.last_gap_seconds, 60.0);
    EXPECT_EQ(sighting_statistics(rows).count, 3);
}

// A day of sightings over three runs with pauses, repeats at the same second, rows from the
// sensor's memory and unreadable rows: fed in time order, the accumulator gives what the batch
// function gives for the same rows in any order.
TEST(SightingAccumulator, AgreesWithTheBatchFunctionOnShuffledRows)
{
    // The fixed seed makes a run repeatable with one standard library. The distributions and
    // std::shuffle may give different rows with another, so the checks on the fixture below use
    // bounds instead of exact numbers.
    std::mt19937 random(20260818);
    std::vector<JournalRow> rows;
    const Timestamp start = at("2026-08-18T00:00:00+02:00");
    std::int64_t second = 0;
    const char* runs[] = {"run-a", "run-b", "", "run-c"};
    const char* sources[] = {"advertisement", "esphome_proxy", "peer_pc", "", "device_history"};
    for (int index = 0; index < 600; ++index) {
        // One draw in five leaves the time unchanged and so produces sightings at the same second;
        // the others advance it by 1 to 400 seconds.
        second += std::uniform_int_distribution<int>(0, 4)(random) == 0
            ? 0
            : std::uniform_int_distribution<int>(1, 400)(random);
        // The run changes every 20,000 seconds, and the third stretch has no identifier. From
        // 80,000 seconds on run-a returns, so a gap must not be bridged from its earlier stretch
        // across the runs between.
        const std::string run = runs[(second / 20000) % 4];
        const std::string source = sources[std::uniform_int_distribution<int>(0, 4)(random)];
        const Timestamp moment = start + std::chrono::seconds(second);
        // Every third row is written with offset zero and the rest with +02:00, so ordering the
        // texts would not order the instants.
        const std::string text = timestamp_text_with_offset(moment, index % 3 == 0 ? 0 : 7200);
        // Indices 0, 97, 194 and so on up to 582 get an unreadable timestamp, the very first row
        // among them.
        rows.push_back(row(index % 97 == 0 ? std::string("kaputt") : text, run, source));
    }
    std::shuffle(rows.begin(), rows.end(), random);

    const SightingStatistics batch = sighting_statistics(rows);
    std::vector<JournalRow> ordered = rows;
    // The sort must be stable. For equal times the batch result depends on the input order, so the
    // accumulator has to receive such rows in the same shuffled order that the batch function saw.
    std::stable_sort(ordered.begin(), ordered.end(), [](const JournalRow& a, const JournalRow& b) {
        // Unreadable rows sort as the default Timestamp and so reach the accumulator first, where
        // they must neither count nor become the first sighting.
        return a.instant().value_or(Timestamp {}) < b.instant().value_or(Timestamp {});
    });
    SightingAccumulator accumulator;
    for (const JournalRow& sighting : ordered) {
        accumulator.add(sighting);
    }

    EXPECT_EQ(accumulator.statistics(), batch);
    EXPECT_FALSE(accumulator.out_of_order());
    // The fixture must exercise every part of the result, else the comparison proves little.
    EXPECT_GT(batch.count, 300);
    // About a fifth of the rows come from device_history and seven are unreadable, so the count
    // must stay below 600.
    EXPECT_LT(batch.count, 600);
    ASSERT_TRUE(batch.max_gap_seconds.has_value());
    EXPECT_GT(*batch.max_gap_seconds, 0.0);
    // The expected first sighting is searched for independently. Rows that are unreadable or not
    // live get the largest possible key, so they cannot win against a usable one.
    EXPECT_EQ(batch.first_seen, std::min_element(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        const auto key
            = [](const JournalRow& r) { return is_live_sighting(r) && r.instant() ? *r.instant() : Timestamp::max(); };
        return key(a) < key(b);
    })->instant());
}

TEST(SightingAccumulator, ReportsRowsThatArriveLate)
{
    SightingAccumulator accumulator;
    accumulator.add(row("2026-08-18T14:00:00+02:00", "run-a"));
    accumulator.add(row("2026-08-18T14:01:00+02:00", "run-a"));
    EXPECT_FALSE(accumulator.out_of_order());
    accumulator.add(row("2026-08-18T13:59:00+02:00", "run-a", "peer_pc"));
    // A late row raises the flag but is still counted and still moves the first sighting back, as
    // the next two checks show.
    EXPECT_TRUE(accumulator.out_of_order());
    EXPECT_EQ(accumulator.statistics().count, 3);
    EXPECT_EQ(accumulator.statistics().first_seen, at("2026-08-18T13:59:00+02:00"));
}

// Rows of two runs that reach the table late, each by up to a few places (another computer's
// batches, delivered behind the local scan): as long as a row is among the recent sightings it is
// placed exactly, so the timeline gives what counting every row again in time order gives.
TEST(SightingTimeline, RowsThatArriveLateAmongTheRecentOnesGiveTheBatchResult)
{
    std::mt19937 random(20261025);
    const Timestamp start = at("2026-10-25T00:00:00+02:00");
    std::vector<JournalRow> in_time_order;
    std::int64_t second = 0;
    for (int index = 0; index < 800; ++index) {
        // Neighbours are 61 s apart, or 961 s before each index divisible by 7. The run changes at
        // index 500, which is not divisible by 7, so no long gap is lost there.
        second += index % 7 == 0 ? 961 : 61; // every seventh gap longer
        const Timestamp moment = start + std::chrono::seconds(second);
        in_time_order.push_back(row(timestamp_text_with_offset(moment, 3600), index < 500 ? "run-a" : "run-b"));
    }
    // Each row is overtaken by at most five later ones.
    std::vector<std::pair<double, JournalRow>> keyed;
    for (std::size_t index = 0; index < in_time_order.size(); ++index) {
        // The added amount stays below 5, so only rows up to index i + 4 can overtake row i. That
        // is well within the 16 recent sightings the timeline keeps, so each late row can still be
        // placed exactly.
        keyed.emplace_back(static_cast<double>(index) + std::uniform_real_distribution<double>(0.0, 5.0)(random),
            in_time_order[index]);
    }
    // Only the keys are compared, so the rows themselves need no ordering.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<JournalRow> arrived;
    for (const auto& [key, sighting] : keyed) {
        arrived.push_back(sighting);
    }
    // If the shuffle had moved nothing, the comparison below would say nothing about late rows.
    ASSERT_NE(arrived, in_time_order);

    SightingTimeline timeline(16);
    for (const JournalRow& sighting : arrived) {
        timeline.add(sighting);
    }
    const SightingStatistics batch = sighting_statistics(in_time_order);
    EXPECT_EQ(timeline.statistics(), batch);
    ASSERT_TRUE(batch.max_gap_seconds);
    // A late row that failed to split the gap around it could leave a sum such as 961 + 61 = 1022
    // as the maximum.
    EXPECT_EQ(*batch.max_gap_seconds, 961.0);

    // Kept whole, any order at all gives the batch result.
    std::shuffle(arrived.begin(), arrived.end(), random);
    // With room for all 800 rows none is too old to be placed, so a full shuffle is allowed.
    SightingTimeline whole(arrived.size());
    for (const JournalRow& sighting : arrived) {
        whole.add(sighting);
    }
    EXPECT_EQ(whole.statistics(), batch);
}

// A row older than every recent sighting still counts and may be the first one, but the gaps of
// long ago are not split again.
TEST(SightingTimeline, ARowOlderThanTheRecentOnesCountsWithoutSplittingOldGaps)
{
    // With room for two, only 10:31 and 10:32 are still recent once the four rows are in. The two
    // late rows that follow are both older than these.
    SightingTimeline timeline(2);
    for (const char* moment : {"2026-08-18T10:00:00+02:00", "2026-08-18T10:30:00+02:00", "2026-08-18T10:31:00+02:00",
             "2026-08-18T10:32:00+02:00"}) {
        timeline.add(row(moment, "run-a"));
    }
    timeline.add(row("2026-08-18T10:15:00+02:00", "run-a", "peer_pc"));
    timeline.add(row("2026-08-18T09:00:00+02:00", "run-a", "peer_pc"));
    const SightingStatistics statistics = timeline.statistics();
    EXPECT_EQ(statistics.count, 6);
    EXPECT_EQ(statistics.first_seen, at("2026-08-18T09:00:00+02:00"));
    EXPECT_EQ(statistics.last_gap_seconds, 60.0);
    // The gap from 10:00 to 10:30 stays at 1800 s although 10:15 would halve it. The 3600 s
    // between 09:00 and 10:00 are not added either, or the maximum would have risen.
    EXPECT_EQ(statistics.max_gap_seconds, 1800.0);
}

TEST(LinePointsWithGaps, SeparatorsWhereALineMustBreak)
{
    const Timestamp start = at("2026-08-18T14:00:00+02:00");
    const auto later = [&](int seconds) { return start + std::chrono::seconds(seconds); };
    struct Case {
        const char* label;
        std::vector<ChartPoint> points;
        // Index of each separator in the result, after the points sorted by time.
        std::vector<std::size_t> separators;
    };
    // A gap must exceed the threshold to break the line: 180 s joins and 181 s breaks. A missing
    // run identifier compares like any other value, so two points without one join, while a change
    // to or from one breaks. In the unsorted case the times become 0, 100 and 400 s, and the 300 s
    // gap puts the separator at index 2.
    const std::vector<Case> cases = {
        {"60 s apart", {{start, 1, ""}, {later(60), 2, ""}}, {}},
        {"exactly the threshold", {{start, 1, ""}, {later(180), 2, ""}}, {}},
        {"one second more", {{start, 1, ""}, {later(181), 2, ""}}, {1}},
        {"same run", {{start, 1, "a"}, {later(60), 2, "a"}}, {}},
        {"run changes", {{start, 1, "a"}, {later(60), 2, "b"}}, {1}},
        {"run appears", {{start, 1, ""}, {later(60), 2, "a"}}, {1}},
        {"run disappears", {{start, 1, "a"}, {later(60), 2, ""}}, {1}},
        {"new run after a long gap gets one separator", {{start, 1, "a"}, {later(600), 2, "b"}}, {1}},
        {"unsorted points", {{later(400), 3, ""}, {start, 1, ""}, {later(100), 2, ""}}, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ChartLine line = line_points_with_gaps(c.points, 180.0);
        // The size checks are fatal because the loop indexes both vectors together.
        ASSERT_EQ(line.x.size(), c.points.size() + c.separators.size());
        ASSERT_EQ(line.y.size(), line.x.size());
        std::vector<std::size_t> separators;
        // Values in the cases start at 1, so zero lets the first point pass the comparison.
        double previous_value = 0.0;
        for (std::size_t index = 0; index < line.y.size(); ++index) {
            if (std::isnan(line.y[index])) {
                separators.push_back(index);
                // The separator sits at the time of the point it precedes.
                ASSERT_LT(index + 1, line.x.size());
                EXPECT_EQ(line.x[index], line.x[index + 1]);
            } else {
                EXPECT_GT(line.y[index], previous_value); // values were numbered in time order
                previous_value = line.y[index];
            }
            if (index > 0) {
                // Equality is allowed because a separator shares the time of the point after it.
                EXPECT_LE(line.x[index - 1], line.x[index]);
            }
        }
        EXPECT_EQ(separators, c.separators);
    }
}

TEST(LinePointsWithGaps, EqualTimesKeepTheirOrderAndEmptyInputGivesEmptyLines)
{
    const Timestamp start = at("2026-08-18T14:00:00+02:00");
    const std::vector<ChartPoint> points = {{start + std::chrono::seconds(10), 3, ""}, {start, 1, ""}, {start, 2, ""}};
    const ChartLine line = line_points_with_gaps(points, 180.0);
    // The two points at the same time keep their input order, 1 before 2, while the later point
    // that was given first moves to the end.
    EXPECT_EQ(line.y, (std::vector<double> {1, 2, 3}));
    EXPECT_TRUE(line_points_with_gaps({}, 180.0).x.empty());
}
