// The views' queries on small generated stores: the bucket ladder, chart buckets checked against
// sums counted here, one source against all sources, the catalogue's index built once after a
// completed import, pages and their bounds, and calendar fields across the clock change. The
// calendar fields were computed with Python's time.strftime in Europe/Berlin.

#include "database/measurement_database.h"

#include "support/measurement_store.h"
#include "support/scoped_time_zone.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace hygrowart;

namespace {

// Checks the chart's bucket lengths as plain arithmetic, then fills a fresh store for each fixture
// test and compares what the view queries return with values worked out in the test. Minutes are
// written by hand or by a deterministic generator, go in under a device address, a source bit and
// an import kind, and come back as device, chart, table or calendar rows. Storing comes first,
// because the row queries need the device key that the device list hands out. Chart and calendar
// rows run oldest first, table rows newest first.
constexpr const char* SENSOR = "A4:C1:38:12:34:AB";
constexpr const char* OTHER = "A4:C1:38:12:34:CD";
// Minutes since the epoch, on a full hour: 28,575,960 × 60 = 1,714,557,600 seconds, which is 10:00
// UTC.
constexpr std::int64_t MINUTE = 28'575'960; // 2024-05-01T12:00+02:00

using Value = hygrowart::testing::StoredValue;

class ViewQueryTest : public ::testing::Test {
protected:
    // path() already reads _folder here; that works only because _folder is declared, and so
    // constructed, before _database.
    ViewQueryTest() : _database(path()) { }

    std::filesystem::path path() const
    {
        return std::filesystem::path(_folder.path().toStdString()) / "govee-measurements.sqlite3";
    }

    std::int64_t count(const std::string& sql) const { return hygrowart::testing::query_count(_database, sql); }

    // Passing false for index leaves the per-source statistics unbuilt, so that a test can watch
    // devices() build them.
    void store(const std::string& address, const std::string& name, int source_bit, const std::vector<Value>& values,
        const std::string& kind, bool index = true)
    {
        hygrowart::testing::store_values(_database, address, name, source_bit, values, kind, index);
    }

    // The order of these three members matters: they are destroyed in reverse, so the database
    // closes before the folder holding its file is removed, and the time zone is put back last.
    hygrowart::testing::ScopedTimeZone _zone {"Europe/Berlin"};
    QTemporaryDir _folder;
    MeasurementDatabase _database;
};

// Minutes from `first`, every `step` minutes, with a temperature that walks and some gaps.
std::vector<Value> walk(std::int64_t first, int count, int step = 1)
{
    std::vector<Value> values;
    // count is a number of slots, not of values: 6000 slots lose the 62 gaps at 13, 110, 207 and
    // so on, which leaves 5938 values.
    for (int index = 0; index < count; ++index) {
        if (index % 97 == 13) {
            continue; // a gap
        }
        // Everything follows from the index, so each run stores the same data. Temperatures stay
        // within 18.000 to 22.999 °C and the battery within 89.4 to 90.0 %; every eleventh slot,
        // starting with slot 0, has no battery value.
        values.push_back(
            {first + static_cast<std::int64_t>(index) * step, 18000 + (index * 37) % 5000, 40000 + (index * 53) % 20000,
                index % 11 == 0 ? std::nullopt : std::optional<std::int64_t>(900 - index % 7)});
    }
    return values;
}

} // namespace

// The required length is the span divided by the point limit, rounded up, then raised to the next
// length of the ladder: 10080 / 1800 = 5.6 gives 6, and the next length is 15. A requested length
// is raised the same way, and the larger of the two counts.
TEST(ChartBuckets, LengthFollowsTheLadderRequestAndPointLimit)
{
    struct Case {
        std::int64_t span;
        int max_points;
        std::optional<std::int64_t> requested;
        std::int64_t bucket;
    };
    const Case cases[] = {
        {1440, 1800, std::nullopt, 1}, {10080, 1800, std::nullopt, 15}, {43200, 1800, std::nullopt, 30},
        {525600, 1800, std::nullopt, 360}, {2628000, 1800, std::nullopt, 2880},
        {525600, 1800, 15, 360}, // the required length wins
        {1440, 1800, 43200, 43200}, // the request wins
        {1440, 1800, 7, 15}, // a request between two lengths takes the next
        {1440, 1800, 0, 1}, {1000000000, 1800, std::nullopt, 555556}, // above the ladder: the length itself
        {0, 1800, std::nullopt, 1}, {10000, 50, std::nullopt, 180}, // at least 100 points: 100 minutes → 180
        {10000, 9000, std::nullopt, 5}, // at most 5000 points: 2 minutes → 5
    };
    for (const Case& c : cases) {
        // A -1 in the failure message stands for a case without a request.
        EXPECT_EQ(chart_bucket_minutes(c.span, c.max_points, c.requested), c.bucket)
            << c.span << " / " << c.max_points << " / " << c.requested.value_or(-1);
    }
}

// Runs three point limits over the same 20,000 minutes: 1800 points need 12 minutes per bucket and
// get 15, 5000 points need 4 and get 5.
TEST_F(ViewQueryTest, ChartBucketsCountEveryMinuteOnceWithTheirMeansAndExtremes)
{
    const std::vector<Value> values = walk(MINUTE, 20000);
    store(SENSOR, "Wohnzimmer", SOURCE_EMAIL, values, "email");
    const std::string key = _database.devices().front().device_key;

    for (const int max_points : {100, 1800, 5000}) {
        const std::vector<ChartRow> rows = _database.chart_rows(key, {}, max_points);
        // Both ends belong to the span, hence the + 1. Slot 19999 is no gap, so the span is
        // exactly 20,000 minutes.
        const std::int64_t bucket = chart_bucket_minutes(values.back().minute - MINUTE + 1, max_points);
        ASSERT_FALSE(rows.empty());
        EXPECT_LE(rows.size(), static_cast<std::size_t>(max_points));
        // Counted here: each bucket's minutes, means and extremes.
        std::map<std::int64_t, std::vector<const Value*>> expected;
        for (const Value& value : values) {
            // Buckets are counted from the first stored minute. A bucket without any value never
            // enters the map, so no row is expected for it.
            expected[(value.minute - MINUTE) / bucket].push_back(&value);
        }
        // Has to hold before the loop below, which takes rows by position. The map is sorted by
        // bucket, so both sides run forward in time.
        ASSERT_EQ(rows.size(), expected.size()) << max_points;
        std::size_t index = 0;
        std::int64_t minutes = 0;
        for (const auto& [bucket_index, members] : expected) {
            const ChartRow& row = rows[index++];
            double sum = 0;
            double low = 1e9;
            double high = -1e9;
            for (const Value* value : members) {
                sum += value->temperature_milli / 1000.0;
                low = std::min(low, value->temperature_milli / 1000.0);
                high = std::max(high, value->temperature_milli / 1000.0);
            }
            // A row carries its first stored minute, not the start of its bucket. With 5-minute
            // buckets, slot 110 is a gap, so bucket 22 is listed at MINUTE + 111 and counts four
            // minutes.
            EXPECT_EQ(row.minute_epoch, members.front()->minute);
            EXPECT_EQ(row.values.measurement_count, static_cast<std::int64_t>(members.size()));
            EXPECT_EQ(row.values.variant_count, static_cast<std::int64_t>(members.size()));
            // The mean gets a tolerance because the order of adding can change its last digits;
            // the extremes are single stored values and have to match exactly.
            EXPECT_NEAR(*row.values.temperature_c, sum / static_cast<double>(members.size()), 1e-9);
            EXPECT_DOUBLE_EQ(*row.values.temperature_min_c, low);
            EXPECT_DOUBLE_EQ(*row.values.temperature_max_c, high);
            EXPECT_EQ(row.bucket_minutes, bucket);
            minutes += row.values.measurement_count;
        }
        // Together with the counts per row, this rules out a minute that falls between two buckets
        // or into both.
        EXPECT_EQ(minutes, static_cast<std::int64_t>(values.size()));
    }

    // Battery values are missing in some minutes: the mean ignores them instead of counting 0.
    const std::vector<ChartRow> minutes = _database.chart_rows(key, {}, 5000, 200);
    // A range of 200 minutes fits at one minute per point, so each row stands for one stored
    // minute and can be compared with it directly.
    ASSERT_EQ(minutes.front().bucket_minutes, 1);
    for (const ChartRow& row : minutes) {
        const auto found = std::find_if(
            values.begin(), values.end(), [&](const Value& value) { return value.minute == row.minute_epoch; });
        ASSERT_NE(found, values.end());
        EXPECT_EQ(row.values.battery_percent.has_value(), found->battery_tenth.has_value());
    }
}

TEST_F(ViewQueryTest, RangeEndsAtTheLastDataNotAtThePresent)
{
    // Data of two days that ended long ago; "the last 24 hours" are its last day.
    store(SENSOR, "Keller", SOURCE_EMAIL, walk(MINUTE, 2 * 1440), "email");
    const std::string key = _database.devices().front().device_key;
    // Slot 2879 is no gap (2879 % 97 = 66), so this minute is really stored and ends the range.
    const std::int64_t last = MINUTE + 2 * 1440 - 1;
    const std::vector<ChartRow> day = _database.chart_rows(key, {}, 1800, 1440);
    ASSERT_FALSE(day.empty());
    // The range includes its last minute: last - 1439 is MINUTE + 1440, and that slot is filled
    // too.
    EXPECT_EQ(day.front().minute_epoch, last - 1440 + 1);
    EXPECT_EQ(day.front().bucket_minutes, 1);
    std::int64_t minutes = 0;
    for (const ChartRow& row : day) {
        minutes += row.values.measurement_count;
    }
    // The gaps from slot 1440 on are 1468, 1565 and so on up to 2826, 15 in all.
    EXPECT_EQ(minutes, 1440 - 15); // the generated gaps of that day
    // A range longer than the data starts at the first minute.
    EXPECT_EQ(_database.chart_rows(key, {}, 1800, 100000).front().minute_epoch, MINUTE);
}

TEST_F(ViewQueryTest, OneSourceSeesOnlyItsOwnVariants)
{
    // The same minutes heard live and exported by e-mail with other values; a second sensor live only.
    store(SENSOR, "Bad", SOURCE_LIVE, {{MINUTE, 20000, 50000}, {MINUTE + 1, 20500, 51000}}, "live");
    store(SENSOR, "Bad", SOURCE_EMAIL, {{MINUTE, 21000, 52000}, {MINUTE + 2, 22000, 53000, std::nullopt}}, "email");
    store(OTHER, "Flur", SOURCE_LIVE, {{MINUTE, 19000, 45000}}, "live");

    const std::vector<DeviceRecord> all = _database.devices();
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(all[0].display_name, "Bad");
    // The minute count is filled only when a source is asked for; compare the same device under
    // SOURCE_EMAIL below.
    EXPECT_FALSE(all[0].minute_count.has_value());
    const std::vector<DeviceRecord> email = _database.devices(SOURCE_EMAIL);
    ASSERT_EQ(email.size(), 1U); // the live-only sensor is not listed
    EXPECT_EQ(email[0].display_name, "Bad");
    EXPECT_EQ(email[0].minute_count, 2);
    EXPECT_EQ(email[0].source_first_minute, MINUTE);
    EXPECT_EQ(email[0].source_last_minute, MINUTE + 2);
    const std::string bath = email[0].device_key;
    // The second device has a valid key but no e-mail data, so the filtered queries have to come
    // back empty for it.
    const std::string hall = all[1].device_key;
    EXPECT_TRUE(_database.chart_rows(hall, SOURCE_EMAIL).empty());
    EXPECT_TRUE(_database.table_rows(hall, SOURCE_EMAIL).empty());

    // All sources: the minute's mean of both variants; one source: its own value.
    const std::vector<TableRow> together = _database.table_rows(bath);
    // The minutes are MINUTE, + 1 and + 2, newest first. Index 2 is therefore MINUTE, the only one
    // both sources have: (20.0 + 21.0) / 2 = 20.5.
    ASSERT_EQ(together.size(), 3U);
    EXPECT_EQ(together[2].minute_epoch, MINUTE);
    EXPECT_DOUBLE_EQ(together[2].temperature_c, 20.5);
    EXPECT_EQ(together[2].variant_count, 2);
    EXPECT_EQ(together[2].source_mask, SOURCE_LIVE | SOURCE_EMAIL);
    EXPECT_EQ(together[2].display_name, "Bad");
    EXPECT_EQ(together[2].ble_address, SENSOR);

    const std::vector<TableRow> exported = _database.table_rows(bath, SOURCE_EMAIL);
    ASSERT_EQ(exported.size(), 2U);
    EXPECT_EQ(exported[0].minute_epoch, MINUTE + 2);
    EXPECT_DOUBLE_EQ(exported[0].temperature_c, 22.0);
    EXPECT_FALSE(exported[0].battery_percent.has_value());
    EXPECT_DOUBLE_EQ(exported[1].temperature_c, 21.0);
    EXPECT_DOUBLE_EQ(exported[1].humidity_percent, 52.0);
    // The stored value named neither battery nor signal strength, so 90 % and -65 dBm are the test
    // helper's defaults. MINUTE + 2 passed an explicit nullopt and stays without a battery.
    EXPECT_DOUBLE_EQ(*exported[1].battery_percent, 90.0);
    EXPECT_DOUBLE_EQ(*exported[1].rssi_dbm, -65.0);
    EXPECT_EQ(exported[1].variant_count, 1);
    EXPECT_EQ(exported[1].source_mask, SOURCE_EMAIL);

    const std::vector<ChartRow> chart = _database.chart_rows(bath, SOURCE_EMAIL);
    // MINUTE + 1 was only heard live and gets no row at all, rather than an empty one. Unlike the
    // table, the chart puts the older minute at index 0.
    ASSERT_EQ(chart.size(), 2U);
    EXPECT_DOUBLE_EQ(*chart[0].values.temperature_c, 21.0);
    EXPECT_DOUBLE_EQ(*chart[1].values.temperature_c, 22.0);
    EXPECT_FALSE(chart[1].values.battery_percent.has_value());
    // An unknown device key is an empty result, not an error.
    EXPECT_TRUE(_database.chart_rows("kein Gerät").empty());
}

TEST_F(ViewQueryTest, SourceCatalogueBuildsAMissingIndexOnlyAfterACompletedImport)
{
    // The source bit is the phone's, but the import kind is "live", so no phone import is on
    // record yet.
    store(SENSOR, "Bad", SOURCE_SMARTPHONE, {{MINUTE, 20000, 50000}}, "live", false);
    // Phone data without a completed phone import: nothing listed, nothing built.
    EXPECT_TRUE(_database.devices(SOURCE_SMARTPHONE).empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM device_source_stats"), 0);

    store(OTHER, "Flur", SOURCE_SMARTPHONE, {{MINUTE, 19000, 45000}, {MINUTE + 5, 19100, 45000}}, "smartphone", false);
    const std::vector<DeviceRecord> phone = _database.devices(SOURCE_SMARTPHONE);
    ASSERT_EQ(phone.size(), 2U); // built for every device
    EXPECT_EQ(phone[0].display_name, "Bad");
    EXPECT_EQ(phone[1].minute_count, 2);
    // One row per device. Bad has one as well, although its data was stored before the phone
    // import.
    EXPECT_EQ(count("SELECT COUNT(*) FROM device_source_stats WHERE source_mask = 2"), 2);
    EXPECT_TRUE(_database.devices(SOURCE_EMAIL).empty());
}

TEST_F(ViewQueryTest, PagesAreBoundedAndWalkBackwardsWithoutGapsOrRepeats)
{
    const std::vector<Value> values = walk(MINUTE, 6000);
    store(SENSOR, "Bad", SOURCE_EMAIL, values, "email");
    const std::string key = _database.devices().front().device_key;
    // The page size is held between 1 and 5000; 5938 stored minutes are enough to reach the upper
    // end.
    EXPECT_EQ(_database.table_rows(key, {}, 0).size(), 1U);
    EXPECT_EQ(_database.table_rows(key, {}, 10000).size(), 5000U);
    EXPECT_EQ(_database.table_rows(key, SOURCE_EMAIL, 10000).size(), 5000U);

    for (const SourceFilter source : {SourceFilter {}, SourceFilter {SOURCE_EMAIL}}) {
        std::set<std::int64_t> seen;
        std::optional<std::int64_t> before;
        std::int64_t previous = std::numeric_limits<std::int64_t>::max();
        while (true) {
            // The bound has to be exclusive, or the oldest row would come back forever and the
            // loop would not end. 5938 rows make 23 full pages, one of 188 and then the empty one.
            const std::vector<TableRow> page = _database.table_rows(key, source, 250, before);
            if (page.empty()) {
                break;
            }
            for (const TableRow& row : page) {
                EXPECT_LT(row.minute_epoch, previous); // newest first, across pages
                previous = row.minute_epoch;
                seen.insert(row.minute_epoch);
            }
            before = page.back().minute_epoch;
        }
        // The falling order checked above rules out repeats, so equal sizes mean that no minute
        // was skipped.
        EXPECT_EQ(seen.size(), values.size());
        EXPECT_EQ(*seen.begin(), MINUTE);
    }
}

TEST_F(ViewQueryTest, CalendarHoursCarryLocalFieldsAcrossTheClockChangeAndTheNewYear)
{
    struct Expected {
        std::int64_t minute;
        // Weekdays count from Sunday = 0. Weeks start on Monday and count from the year's first
        // Monday: 2024-01-01 is a Monday and opens week 1.
        int year, month, day, day_of_year, hour, weekday, week;
    };
    const Expected hours[] = {
        {28401059, 2023, 12, 31, 365, 23, 0, 52}, {28401065, 2024, 1, 1, 1, 0, 1, 1},
        {28530750, 2024, 3, 31, 91, 1, 0, 13}, // 01:30 CET
        {28530810, 2024, 3, 31, 91, 3, 0, 13}, // an hour later: 03:30 CEST
        {29981520, 2027, 1, 2, 2, 13, 6, 0}, // before the year's first Monday: week 0
    };
    std::vector<Value> values;
    for (const Expected& hour : hours) {
        // Three minutes in the same hour; the hour's earliest minute is the one listed.
        const std::int64_t hour_start = hour.minute - hour.minute % 60;
        values.push_back({hour.minute, 20000, 50000});
        // 28401059 is 23:59 local time, the last minute of its hour, so it gets no companion; the
        // other four do. Taking % 60 of the epoch minute finds the local hour because Berlin is
        // whole hours away from UTC.
        if (hour.minute + 1 < hour_start + 60) {
            values.push_back({hour.minute + 1, 22000, 52000});
        }
    }
    store(SENSOR, "Bad", SOURCE_EMAIL, values, "email");
    const std::string key = _database.devices().front().device_key;
    for (const SourceFilter source : {SourceFilter {}, SourceFilter {SOURCE_EMAIL}}) {
        const std::vector<CalendarRow> rows = _database.calendar_hour_rows(key, source);
        ASSERT_EQ(rows.size(), std::size(hours));
        for (std::size_t index = 0; index < rows.size(); ++index) {
            const CalendarRow& row = rows[index];
            const Expected& hour = hours[index];
            // Comparing one list of seven numbers makes a failure print all the fields together.
            EXPECT_EQ(std::vector<int>({row.calendar_year, row.calendar_month, row.calendar_day, row.day_of_year,
                          row.calendar_hour, row.sunday_weekday, row.monday_week}),
                std::vector<int>(
                    {hour.year, hour.month, hour.day, hour.day_of_year, hour.hour, hour.weekday, hour.week}))
                << hour.minute;
        }
        EXPECT_EQ(rows[1].values.measurement_count, 2);
        // The hour of 00:05 holds 20.0 and 22.0 °C, hence the mean 21.0 and the maximum 22.0.
        EXPECT_DOUBLE_EQ(*rows[1].values.temperature_c, 21.0);
        EXPECT_DOUBLE_EQ(*rows[1].values.temperature_max_c, 22.0);
        EXPECT_EQ(rows[0].values.measurement_count, 1); // the minute after 22:59 opens the next hour
    }
}
