// The hourly summaries behind the charts: the views answer from them exactly as from the minutes
// (ranges, bucket lengths and sources across both clock changes, gaps and hours cut by a bucket's
// edge, in zones with whole- and half-hour offsets), every kind of write keeps them equal to
// summaries built from nothing, and a store from before them gets them built in steps that a stop
// interrupts and the next start resumes. Beside them: the source index that imports grow instead of
// recounting, and a newer phone backup read only from where the one before ended.

#include "database/hour_rollups.h"
#include "database/measurement_database.h"
#include "platform/local_time.h"

#include "support/measurement_store.h"
#include "support/phone_backup.h"
#include "support/scoped_time_zone.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace hygrowart;
using hygrowart::testing::DATABASE_FILE_ID;
using hygrowart::testing::phone_row;
using hygrowart::testing::stored_path;
using hygrowart::testing::write_backup;
namespace fs = std::filesystem;

namespace {

using Value = hygrowart::testing::StoredValue;

constexpr const char* SENSOR = "A4:C1:38:12:34:AB";
constexpr const char* OTHER = "A4:C1:38:12:34:CD";
// 2024-03-29T09:37Z: two days before the spring clock change, not on a whole hour.
constexpr std::int64_t SPRING = 1'711'705'020 / 60;
// 2024-10-25T22:13Z: two days before the autumn clock change.
constexpr std::int64_t AUTUMN = 1'729'894'380 / 60;

// `count` minutes from `first`, every `step` minutes, with walking values, an unknown battery now
// and then and a gap of five hours in the middle.
std::vector<Value> walk(std::int64_t first, int count, int step, int seed)
{
    std::vector<Value> values;
    for (int index = 0; index < count; ++index) {
        if (index >= count / 2 && index < count / 2 + 300 / step) {
            continue;
        }
        const std::int64_t temperature = 15'000 + (index * 37 + seed * 101) % 9'000;
        const std::int64_t humidity = 40'000 + (index * 53 + seed * 7) % 30'000;
        values.push_back({first + static_cast<std::int64_t>(index) * step, temperature, humidity,
            (index + seed) % 9 == 0 ? std::nullopt : std::optional<std::int64_t>(850 + index % 40)});
    }
    return values;
}

std::string row_text(const AggregatedValues& values)
{
    std::string text;
    for (const std::optional<double>& value : {values.temperature_c, values.temperature_min_c, values.temperature_max_c,
             values.humidity_percent, values.humidity_min_percent, values.humidity_max_percent, values.battery_percent,
             values.battery_min_percent, values.battery_max_percent, values.rssi_dbm, values.rssi_min_dbm,
             values.rssi_max_dbm}) {
        char number[40];
        std::snprintf(number, sizeof number, "%.17g|", value.value_or(-999.0));
        text += value ? number : "null|";
    }
    return text + std::to_string(values.variant_count) + "|" + std::to_string(values.measurement_count);
}

// Every value to the last bit, so two answers are equal only when they are the same numbers.
std::vector<std::string> chart_text(const std::vector<ChartRow>& rows)
{
    std::vector<std::string> lines;
    for (const ChartRow& row : rows) {
        lines.push_back(
            std::to_string(row.minute_epoch) + "|" + std::to_string(row.bucket_minutes) + "|" + row_text(row.values));
    }
    return lines;
}

std::vector<std::string> calendar_text(const std::vector<CalendarRow>& rows)
{
    std::vector<std::string> lines;
    for (const CalendarRow& row : rows) {
        char fields[80];
        std::snprintf(fields, sizeof fields, "%d-%02d-%02d %02d h|%d|%d|%d|", row.calendar_year, row.calendar_month,
            row.calendar_day, row.calendar_hour, row.day_of_year, row.sunday_weekday, row.monday_week);
        lines.push_back(fields + row_text(row.values));
    }
    return lines;
}

JournalRow live_row(const std::string& address, std::int64_t minute, double temperature, double humidity)
{
    const std::time_t seconds = static_cast<std::time_t>(minute * 60 + 17);
    std::tm utc {};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
    return JournalRow::from_json(nlohmann::json {{"timestamp", stamp}, {"address", address}, {"name", "GVH5075_34AB"},
        {"temperature_c", temperature}, {"relative_humidity_percent", humidity}, {"battery_percent", 77},
        {"rssi_dbm", -61.5}, {"source", "advertisement"}});
}

class HourRollupTest : public ::testing::Test {
protected:
    HourRollupTest() : _root(_folder.path().toStdString()), _database(path()) { }

    fs::path path() const { return _root / "govee-measurements.sqlite3"; }

    std::int64_t count(const std::string& sql) const { return hygrowart::testing::query_count(_database, sql); }

    // Two sensors over both clock changes: phone data, e-mail data over part of it with other
    // values in the same minutes, and every third minute in autumn.
    void fill()
    {
        for (const auto& [address, seed] : {std::pair {SENSOR, 1}, std::pair {OTHER, 2}}) {
            hygrowart::testing::store_values(
                _database, address, address, SOURCE_SMARTPHONE, walk(SPRING, 6'000, 1, seed), "smartphone");
            hygrowart::testing::store_values(
                _database, address, address, SOURCE_EMAIL, walk(SPRING + 2'000, 3'000, 1, seed + 5), "email");
            hygrowart::testing::store_values(
                _database, address, address, SOURCE_SMARTPHONE, walk(AUTUMN, 2'500, 3, seed), "smartphone");
        }
    }

    // Makes the views read the minutes, as in a store whose summaries are not built yet.
    void read_minutes_only()
    {
        SqliteConnection connection = _database.connect();
        rollups::mark_unbuilt(connection);
    }

    void mark_built()
    {
        SqliteConnection connection = _database.connect();
        rollups::mark_built(connection);
    }

    // The summaries to the last bit.
    std::string summaries() const
    {
        SqliteConnection connection = _database.connect(true);
        SqliteStatement rows = connection.prepare(
            "SELECT group_concat(line, ';') FROM (SELECT printf('%s|%d|%d|%d|%d|%d|%!.17g|%!.17g|%!.17g|%!.17g|%!.17g|"
            "%!.17g|%d|%!.17g|%!.17g|%!.17g|%d|%!.17g|%!.17g|%!.17g', device_key, source, hour_epoch, first_minute, "
            "minute_count, variant_count, temperature_sum, temperature_min, temperature_max, humidity_sum, "
            "humidity_min, humidity_max, battery_count, battery_sum, battery_min, battery_max, rssi_count, rssi_sum, "
            "rssi_min, rssi_max) AS line FROM hour_rollups ORDER BY device_key, source, hour_epoch)");
        rows.step();
        return rows.is_null(0) ? std::string() : rows.column_text(0);
    }

    // The summaries kept along must be those built from nothing.
    void expect_summaries_as_rebuilt(const char* after)
    {
        SCOPED_TRACE(after);
        const std::string kept = summaries();
        EXPECT_FALSE(kept.empty());
        _database.rebuild_minutes();
        EXPECT_EQ(kept, summaries());
    }

    hygrowart::testing::ScopedTimeZone _zone {"Europe/Berlin"};
    QTemporaryDir _folder;
    fs::path _root;
    MeasurementDatabase _database;
};

TEST_F(HourRollupTest, ChartsFromSummariesEqualChartsFromMinutes)
{
    fill();
    struct Case {
        const char* name;
        SourceFilter source;
        int max_points;
        std::optional<std::int64_t> range;
        std::optional<std::int64_t> bucket;
    };
    // clang-format off
    const Case cases[] = {
        {"whole history, 1800 points", std::nullopt, 1800, std::nullopt, std::nullopt},
        {"whole history, 100 points", std::nullopt, 100, std::nullopt, std::nullopt},
        {"whole history by the day", std::nullopt, 1800, std::nullopt, 1440},
        {"three days by the hour, edges inside hours", std::nullopt, 1800, 3 * 1440 + 17, 60},
        {"ten days by 3 h", std::nullopt, 1800, 10 * 1440, 180},
        {"a week around the spring change by 12 h", std::nullopt, 1800, std::nullopt, 720},
        {"30 minutes, read from minutes anyway", std::nullopt, 1800, 2 * 1440, 30},
        {"phone, whole history", SOURCE_SMARTPHONE, 1800, std::nullopt, std::nullopt},
        {"phone, 6 h", SOURCE_SMARTPHONE, 1800, std::nullopt, 360},
        {"e-mail, whole history", SOURCE_EMAIL, 1800, std::nullopt, std::nullopt},
        {"e-mail, two days by the hour", SOURCE_EMAIL, 500, 2 * 1440 + 5, 60},
        {"live, nothing stored", SOURCE_LIVE, 1800, std::nullopt, 60},
    };
    // clang-format on
    for (const char* device : {SENSOR, OTHER}) {
        for (const Case& item : cases) {
            SCOPED_TRACE(std::string(device) + ": " + item.name);
            mark_built();
            const std::vector<ChartRow> summarised
                = _database.chart_rows(device, item.source, item.max_points, item.range, item.bucket);
            read_minutes_only();
            const std::vector<ChartRow> counted
                = _database.chart_rows(device, item.source, item.max_points, item.range, item.bucket);
            EXPECT_EQ(chart_text(summarised), chart_text(counted));
            if (item.source != SOURCE_LIVE) {
                EXPECT_FALSE(counted.empty());
            }
        }
    }
}

TEST_F(HourRollupTest, CalendarHoursFromSummariesEqualThoseFromMinutesInEveryZone)
{
    fill();
    for (const char* zone : {"Europe/Berlin", "Asia/Kolkata", "America/St_Johns"}) {
        const hygrowart::testing::ScopedTimeZone local(zone);
        for (const SourceFilter source : {SourceFilter {}, SourceFilter {SOURCE_SMARTPHONE}, SourceFilter {4}}) {
            SCOPED_TRACE(std::string(zone) + " source " + std::to_string(source.value_or(0)));
            mark_built();
            const std::vector<CalendarRow> summarised = _database.calendar_hour_rows(SENSOR, source);
            read_minutes_only();
            const std::vector<CalendarRow> counted = _database.calendar_hour_rows(SENSOR, source);
            ASSERT_FALSE(counted.empty());
            EXPECT_EQ(calendar_text(summarised), calendar_text(counted));
        }
    }
}

TEST_F(HourRollupTest, ViewsReadTheSummariesOnlyOnceTheyAreComplete)
{
    fill();
    // One hour's maximum changed behind the store's back shows where the chart reads from.
    {
        SqliteConnection connection = _database.connect();
        connection.execute("UPDATE hour_rollups SET temperature_max = 99.5 WHERE device_key = 'A4:C1:38:12:34:AB' "
                           "AND source = 0 AND hour_epoch = (SELECT MIN(hour_epoch) + 30 FROM hour_rollups)");
    }
    const auto highest = [this] {
        double highest = 0.0;
        for (const ChartRow& row : _database.chart_rows(SENSOR, std::nullopt, 1800, std::nullopt, 1440)) {
            highest = std::max(highest, row.values.temperature_max_c.value_or(0.0));
        }
        return highest;
    };
    EXPECT_EQ(highest(), 99.5);
    read_minutes_only();
    EXPECT_LT(highest(), 25.0);
}

TEST_F(HourRollupTest, EveryWriteKeepsTheSummariesAsIfBuiltFromNothing)
{
    fill();
    expect_summaries_as_rebuilt("imports");

    // Live rows into known and new hours, among them the minute of a phone value with another value.
    std::vector<JournalRow> live;
    for (int index = 0; index < 150; ++index) {
        live.push_back(live_row(SENSOR, SPRING + 100 + index * 13, 20.0 + index % 7 * 0.25, 50.5));
    }
    live.push_back(live_row("A4:C1:38:00:00:99", AUTUMN + 10'000, 18.5, 61.0));
    _database.add_live_rows(live);
    expect_summaries_as_rebuilt("live rows");

    // E-mail data of a name-keyed device, then merged into the sensor of the same name.
    hygrowart::testing::store_values(_database, "", "Wohnzimmer", SOURCE_EMAIL, walk(AUTUMN - 700, 900, 1, 9), "email");
    {
        SqliteConnection connection = _database.connect();
        connection.execute("UPDATE devices SET display_name = 'Wohnzimmer' WHERE device_key = 'A4:C1:38:12:34:AB'");
    }
    ASSERT_EQ(_database.reconcile_named_devices().merged, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM hour_rollups WHERE device_key = 'NAME:wohnzimmer'"), 0);
    expect_summaries_as_rebuilt("merge");

    // One minute recomputed after its variant went away.
    {
        SqliteConnection connection = _database.connect();
        connection.execute("DELETE FROM measurement_variants WHERE device_key = 'A4:C1:38:12:34:CD' AND minute_epoch = "
            + std::to_string(SPRING + 10));
        SqliteTransaction transaction(connection);
        _database._refresh_minute(connection, OTHER, SPRING + 10);
        transaction.commit();
    }
    expect_summaries_as_rebuilt("one minute");
}

TEST_F(HourRollupTest, AStoreFromBeforeGetsItsSummariesBuiltInStepsThatAStopInterrupts)
{
    fill();
    const std::string complete = summaries();
    const std::vector<std::string> whole = chart_text(_database.chart_rows(OTHER, std::nullopt, 1800));
    // What a store made before the summaries looks like.
    {
        SqliteConnection connection = _database.connect();
        connection.execute("DROP TABLE hour_rollups; DELETE FROM metadata WHERE key LIKE 'hour_rollups%'");
    }
    MeasurementDatabase reopened(path());
    EXPECT_FALSE(reopened.hour_rollups_built());
    EXPECT_EQ(chart_text(reopened.chart_rows(OTHER, std::nullopt, 1800)), whole); // from the minutes

    // Stopped after the first step: the first hours of the first device are built.
    int steps = 0;
    std::vector<std::string> progress;
    EXPECT_FALSE(reopened.build_hour_rollups(
        [&steps] { return steps++ < 1; }, [&progress](const std::string& text) { progress.push_back(text); }));
    EXPECT_FALSE(reopened.hour_rollups_built());
    EXPECT_GT(count("SELECT COUNT(*) FROM hour_rollups"), 0);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT device_key) FROM hour_rollups"), 1);
    EXPECT_EQ(chart_text(reopened.chart_rows(OTHER, std::nullopt, 1800)), whole);
    EXPECT_EQ(chart_text(reopened.chart_rows(SENSOR, std::nullopt, 1800)),
        chart_text(_database.chart_rows(SENSOR, std::nullopt, 1800)));

    // A later start goes on from there and ends with what building at once gives.
    MeasurementDatabase next_start(path());
    EXPECT_FALSE(next_start.hour_rollups_built());
    EXPECT_TRUE(next_start.build_hour_rollups({}, [&progress](const std::string& text) { progress.push_back(text); }));
    EXPECT_TRUE(next_start.hour_rollups_built());
    EXPECT_EQ(summaries(), complete);
    EXPECT_EQ(chart_text(next_start.chart_rows(OTHER, std::nullopt, 1800)), whole);
    ASSERT_GE(progress.size(), 3U);
    EXPECT_EQ(progress.front(), "Stundenwerte der Grafiken werden berechnet: Gerät 1/2 (A4:C1:38:12:34:AB) …");
    EXPECT_EQ(progress.back(), "Stundenwerte der Grafiken sind vollständig.");
}

// --- The source index after imports, and phone backups read from where the last one ended ---

std::vector<std::string> phone_rows(std::string_view device, std::int64_t first_second, int count, int base)
{
    std::vector<std::string> rows;
    for (int minute = 0; minute < count; ++minute) {
        rows.push_back(phone_row(device, first_second + minute * 60, base + minute % 50, 4000 + minute % 30,
            minute % 17 == 3 ? 2 : 0)); // placeholders now and then
    }
    return rows;
}

constexpr std::int64_t NOON = 1'723'631'400; // 2024-08-14T12:30:00+02:00

class ReimportTest : public HourRollupTest {
protected:
    std::string source_index() const
    {
        SqliteConnection connection = _database.connect(true);
        return connection.query_text(
            "SELECT group_concat(line, ';') FROM (SELECT device_key || '|' || source_mask || '|' || minute_count || "
            "'|' || first_minute || '|' || last_minute AS line FROM device_source_stats "
            "ORDER BY device_key, source_mask)");
    }

    // What a full recount of every source gives, without changing the store.
    std::string recounted_index()
    {
        const std::string kept = source_index();
        for (const int bit : {SOURCE_LIVE, SOURCE_SMARTPHONE, SOURCE_EMAIL}) {
            _database.refresh_source_stats(bit);
        }
        const std::string recounted = source_index();
        EXPECT_FALSE(recounted.empty());
        return kept == recounted ? recounted : kept + " <> " + recounted;
    }

    void write_email(const fs::path& file, std::int64_t first_second, int count)
    {
        std::ofstream out(file);
        out << "Timestamp for sample frequency every 1 min min,Temperature_Celsius,Relative_Humidity\n";
        for (int minute = 0; minute < count; ++minute) {
            const std::time_t seconds = static_cast<std::time_t>(first_second + minute * 60);
            // The local clock as the program reads it, on every platform.
            const LocalTimeFields local = local_time_fields(seconds);
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", local.year, local.month, local.day,
                local.hour, local.minute, local.second);
            out << stamp << ',' << 21 + minute % 3 << ".5," << 50 + minute % 4 << ".0\n";
        }
    }
};

TEST_F(ReimportTest, TheSourceIndexGrowsWithImportsAsAFullRecountWouldCountIt)
{
    const fs::path backup = _root / "iPhone";
    write_backup(backup,
        {{"Govee_A", phone_rows("A4C1381234AB", NOON, 400, 2000)},
            {"Govee_B", phone_rows("A4C1381234CD", NOON + 3'600, 300, 2100)}},
        hygrowart::testing::device_list_json({{"A4C1381234AB", "Wohnzimmer", ""}, {"A4C1381234CD", "Keller", ""}}));
    _database.import_ios_backup(backup);
    const std::string after_phone = source_index();
    EXPECT_EQ(recounted_index(), after_phone);

    // E-mail exports: one of a known device, overlapping its phone minutes, one of a name not known yet.
    fs::create_directories(_root / "mail");
    write_email(_root / "mail" / "Wohnzimmer_export.csv", NOON + 200 * 60, 500);
    write_email(_root / "mail" / "Bad_export.csv", NOON, 90);
    _database.import_email_folder(_root / "mail");
    EXPECT_EQ(recounted_index(), source_index());

    // A newer backup with more rows and a device named like the e-mail label: merged, then grown.
    write_backup(_root / "iPhone-neu",
        {{"Govee_A", phone_rows("A4C1381234AB", NOON, 700, 2000)},
            {"Govee_B", phone_rows("A4C1381234CD", NOON + 3'600, 300, 2100)},
            {"Govee_C", phone_rows("A4C1381234EF", NOON - 600, 120, 1900)}},
        hygrowart::testing::device_list_json(
            {{"A4C1381234AB", "Wohnzimmer", ""}, {"A4C1381234CD", "Keller", ""}, {"A4C1381234EF", "Bad", ""}}));
    _database.import_ios_backup(_root / "iPhone-neu");
    EXPECT_EQ(count("SELECT COUNT(*) FROM devices WHERE device_key = 'NAME:bad'"), 0);
    EXPECT_EQ(recounted_index(), source_index());
    EXPECT_NE(source_index(), after_phone);

    // Live rows after all that.
    _database.add_live_rows(std::vector<JournalRow> {
        live_row(SENSOR, NOON / 60 + 5, 21.0, 50.0), live_row(SENSOR, NOON / 60 + 2'000, 21.0, 50.0)});
    EXPECT_EQ(recounted_index(), source_index());
}

TEST_F(ReimportTest, ANewerBackupIsReadFromWhereTheLastEndedUnlessItsTablesChanged)
{
    const auto backup_with = [this](const std::string& name, int rows_a, int rows_b) {
        const fs::path folder = _root / name;
        write_backup(folder,
            {{"Govee_A", phone_rows("A4C1381234AB", NOON, rows_a, 2000)},
                {"Govee_B", phone_rows("A4C1381234CD", NOON, rows_b, 2300)}},
            "");
        return folder;
    };
    const auto valid = [](int rows) { return rows - (rows + 13) / 17; }; // placeholders at minute % 17 == 3
    ASSERT_EQ(_database.import_ios_backup(backup_with("erste", 500, 200)).rows_read, valid(500) + valid(200));

    struct Case {
        const char* name;
        int rows_a;
        int rows_b;
        std::function<void(SqliteConnection&)> change; // on the newer backup's database
        std::int64_t rows_read;
    };
    // Marks after each import: A at rows 500, 1940, 1940, 2000 (changed), 2000, 2000; B at 200 … then 230.
    const Case cases[] = {
        {"one more day of A, B unchanged", 1940, 200, {}, valid(1940) - valid(500)},
        {"another backup with the same rows", 1940, 200, {}, 0},
        {"A changed at the ends of both earlier reads: read whole", 2000, 200,
            [](SqliteConnection& phone) {
                phone.execute("UPDATE Govee_A SET TEMPERARURE = TEMPERARURE + 1 WHERE rowid IN (490, 1940)");
            },
            valid(2000)},
        {"a row of B taken out: B read whole, A from its last unchanged read", 2000, 230,
            [](SqliteConnection& phone) { phone.execute("DELETE FROM Govee_B WHERE rowid = 7"); },
            valid(2000) - valid(1940) + valid(230) - 1},
        {"B shortened below what was read: read whole", 2000, 100, {}, valid(100)},
    };
    int index = 0;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        const fs::path folder = backup_with("neuer-" + std::to_string(++index), item.rows_a, item.rows_b);
        if (item.change) {
            SqliteConnection phone(stored_path(folder, DATABASE_FILE_ID).string(), {});
            item.change(phone);
        }
        const ImportResult result = _database.import_ios_backup(folder);
        EXPECT_EQ(result.files_skipped, 0);
        EXPECT_EQ(result.rows_read, item.rows_read);
        EXPECT_EQ(recounted_index(), source_index());
    }
    // Whatever was read, the store holds every valid row, the two changed ones as variants of their own.
    EXPECT_EQ(hygrowart::testing::stored_variants(_database, SENSOR).size(), static_cast<std::size_t>(valid(2000) + 2));
    EXPECT_EQ(hygrowart::testing::stored_variants(_database, OTHER).size(), static_cast<std::size_t>(valid(230)));
}

} // namespace
