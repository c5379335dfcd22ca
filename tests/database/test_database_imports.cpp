/*
 * Exercises the measurement database through its import steps, its live ingest and its maintenance
 * calls, on a new SQLite file per test. An import opens a run, flushes rows into variants (one per
 * device, minute, temperature and humidity), refreshes the minutes this touched and closes the
 * run; live rows take the shorter way through `add_live_rows`. Both meet in the same variants,
 * where a bit mask records the sources, and the merged minutes and the per-source index are
 * derived from them. Several tests therefore compare derived tables with a full recount.
 */
#include "database/measurement_database.h"

#include "support/scoped_time_zone.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <random>

using namespace hygrowart;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* SENSOR = "A4:C1:38:12:34:AB";
// Minutes since the Unix epoch: times 60 this is 1,714,557,600 seconds, 40 minutes before the
// fixture's clock starts.
constexpr std::int64_t MINUTE = 28'575'960; // 2024-05-01T12:00+02:00

// Members are built in the order of their declaration and destroyed in reverse. The time zone and
// the folder must exist before the database is opened, and the database must be closed before the
// folder is deleted.
class ImportTest : public ::testing::Test {
protected:
    // The database gets a function instead of a fixed time, so a test that moves `_now` changes
    // the time of the next call.
    ImportTest() : _database(path(), [this] { return _now; }) { }

    std::filesystem::path path() const
    {
        return std::filesystem::path(_folder.path().toStdString()) / "govee-measurements.sqlite3";
    }

    // Reads through a connection of its own, which does not see another connection's open
    // transaction; call it after the commit. It returns the first column of the first row, which
    // suits COUNT and SUM.
    std::int64_t count(const std::string& sql) const
    {
        SqliteConnection connection = _database.connect(true);
        SqliteStatement statement = connection.prepare(sql);
        statement.step();
        return statement.column_int64(0);
    }

    std::string text(const std::string& sql) const { return _database.connect(true).query_text(sql); }

    static ImportBatchRow batch_row(std::string key, std::int64_t minute, std::int64_t temperature_milli,
        std::int64_t humidity_milli, int source_bit, std::optional<std::int64_t> run = std::nullopt)
    {
        // Values are integers in fixed units: 21000 is 21.0 °C, 900 is 90.0 % battery and -650 is
        // -65.0 dBm. The last field is the source reference, which a variant keeps from its first
        // delivery.
        return {std::move(key), minute, temperature_milli, humidity_milli, 900, -650, source_bit, run,
            "zeile-" + std::to_string(minute)};
    }

    // One import of `rows` the way the importers do it; returns (run id or absent, variants added).
    std::pair<std::optional<std::int64_t>, std::int64_t> import(const std::string& key,
        std::vector<ImportBatchRow> rows, int source_bit, bool interrupt_after_first_flush = false)
    {
        // Held until the function returns, so the run's two transactions are not separated by
        // another holder of the lock.
        const std::lock_guard lock(_database.lock());
        SqliteConnection connection = _database.connect();
        // Prepares this very connection for staging; the flushes below must use the same one.
        MeasurementDatabase::_prepare_import_batch(connection);
        std::optional<std::int64_t> run;
        {
            // The run is committed before any row is stored. An import that breaks off later thus
            // leaves a visible "running" entry that the next attempt can take up.
            SqliteTransaction start(connection);
            run = _database._begin_import(
                connection, "email", key, "/daten/export.csv", "", R"({"filenames": ["a.csv"]})");
            start.commit();
        }
        // No run id means that this content was already imported completely; nothing is staged or
        // written.
        if (!run) {
            return {std::nullopt, 0};
        }
        // Variants, refreshed minutes and the end of the run are committed together, so a run is
        // not marked complete without its rows.
        SqliteTransaction transaction(connection);
        // The run id is known only now, so each row is stamped here. The source bit is overwritten
        // too, which is why callers may pass 0 to `batch_row`.
        for (ImportBatchRow& row : rows) {
            row.first_import_id = *run;
            row.source_mask = source_bit;
        }
        // Devices are entered before their measurements. A key such as "NAME:keller" has no
        // address; cutting its five-character prefix gives the display name "keller".
        for (const ImportBatchRow& row : rows) {
            _database.upsert_device(connection,
                {.address = row.device_key.starts_with("NAME:") ? "" : row.device_key,
                    .display_name = row.device_key.starts_with("NAME:") ? std::string_view(row.device_key).substr(5)
                                                                        : std::string_view("Sensor")});
        }
        // Four rows give a first half of two; with an odd number the smaller part is flushed.
        const std::size_t half = interrupt_after_first_flush ? rows.size() / 2 : rows.size();
        std::int64_t added = _database._flush_import_batch(connection, std::span(rows).first(half));
        if (interrupt_after_first_flush) {
            // The half that is committed still gets its merged minutes, so the tables agree even
            // after the interruption.
            _database._refresh_touched_minutes(connection);
            transaction.commit();
            return {run, added}; // the run stays "running"
        }
        _database._refresh_touched_minutes(connection);
        // Must come after the flush, whose count of new variants it stores with the run.
        _database._finish_import(
            connection, *run, static_cast<std::int64_t>(rows.size()), static_cast<std::int64_t>(rows.size()), added);
        transaction.commit();
        return {run, added};
    }

    hygrowart::testing::ScopedTimeZone _zone {"Europe/Berlin"};
    QTemporaryDir _folder;
    Timestamp _now = Timestamp {std::chrono::seconds(1'714'560'000)}; // 2024-05-01T12:40:00+02:00
    MeasurementDatabase _database;
};

// Builds the row from JSON, as if read from the journal. An absent signal strength becomes an
// explicit null, not a missing field.
JournalRow live_row(const std::string& timestamp, double temperature, double humidity, const char* address = SENSOR,
    std::optional<int> rssi = -70)
{
    json object {{"timestamp", timestamp}, {"address", address}, {"name", "GVH5075_34AB"},
        {"temperature_c", temperature}, {"relative_humidity_percent", humidity}, {"battery_percent", 90},
        {"rssi_dbm", rssi ? json(*rssi) : json(nullptr)}, {"source", "advertisement"}};
    return JournalRow::from_json(object);
}

} // namespace

TEST_F(ImportTest, RunsAreSkippedWhenCompleteAndResumedWhenInterrupted)
{
    const std::vector<ImportBatchRow> rows = {batch_row(SENSOR, MINUTE, 21000, 40000, SOURCE_EMAIL),
        batch_row(SENSOR, MINUTE + 1, 21100, 40000, SOURCE_EMAIL),
        batch_row(SENSOR, MINUTE + 2, 21200, 40000, SOURCE_EMAIL),
        batch_row(SENSOR, MINUTE + 3, 21300, 40000, SOURCE_EMAIL)};

    // Stores minutes 0 and 1 only and leaves the run open.
    const auto [first_run, first_added] = import("inhalt-1", rows, SOURCE_EMAIL, true);
    ASSERT_TRUE(first_run);
    EXPECT_EQ(first_added, 2);
    EXPECT_EQ(text("SELECT status FROM import_runs"), "running");

    // Moving the clock makes the second attempt recognizable: the run's start changes from 12:40
    // to 12:45.
    _now += std::chrono::minutes(5);
    const auto [second_run, second_added] = import("inhalt-1", rows, SOURCE_EMAIL);
    EXPECT_EQ(second_run, first_run); // the same run id, taken up again
    EXPECT_EQ(second_added, 2); // only what the interrupted attempt had not stored
    // All four rows were read again, but `variants_added` holds only the 2 of this attempt, not
    // the total of 4. The details given at the start have been replaced by an empty object.
    EXPECT_EQ(text("SELECT status || '|' || started_at || '|' || completed_at || '|' || rows_read || '|' || "
                   "variants_added || '|' || detail_json FROM import_runs"),
        "complete|2024-05-01T12:45:00+02:00|2024-05-01T12:45:00+02:00|4|2|{}");
    EXPECT_EQ(count("SELECT COUNT(*) FROM measurement_variants"), 4);

    const auto [third_run, third_added] = import("inhalt-1", rows, SOURCE_EMAIL);
    // The complete run is recognized by its key, so no id is returned and no second entry appears.
    EXPECT_FALSE(third_run);
    EXPECT_EQ(third_added, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM import_runs"), 1);
}

TEST_F(ImportTest, FlushCountsNewPairsOnceAndTouchesOnlyMinutesThatChange)
{
    // A live variant in the first minute.
    _database.add_live_rows(std::vector<JournalRow> {live_row("2024-05-01T12:00:20+02:00", 21.0, 40.0)});

    // Drives the steps by hand in one open transaction, so each case builds on the rows left by
    // those before it.
    SqliteConnection connection = _database.connect();
    MeasurementDatabase::_prepare_import_batch(connection);
    SqliteTransaction transaction(connection);
    // An empty batch is allowed and adds nothing.
    EXPECT_EQ(_database._flush_import_batch(connection, {}), 0);

    // `added` counts new variants, `touched` the minutes recomputed afterwards. The two differ
    // when an existing variant only gains a source bit: the count stays 0, but the minute's mask
    // has to change.
    struct Case {
        const char* what;
        std::vector<ImportBatchRow> rows;
        std::int64_t added;
        std::int64_t touched;
    };
    const std::vector<Case> cases = {
        {"one pair three times",
            {batch_row(SENSOR, MINUTE + 1, 22000, 41000, SOURCE_EMAIL),
                batch_row(SENSOR, MINUTE + 1, 22000, 41000, SOURCE_EMAIL),
                batch_row(SENSOR, MINUTE + 1, 22000, 41000, SOURCE_EMAIL)},
            1, 1},
        {"the same pair in a later batch", {batch_row(SENSOR, MINUTE + 1, 22000, 41000, SOURCE_EMAIL)}, 0, 0},
        {"a live pair gains the import's bit", {batch_row(SENSOR, MINUTE, 21000, 40000, SOURCE_EMAIL)}, 0, 1},
        {"a pair that already has the bit", {batch_row(SENSOR, MINUTE, 21000, 40000, SOURCE_EMAIL)}, 0, 0},
        {"a pair that has the bit, with another signal strength",
            {{SENSOR, MINUTE, 21000, 40000, std::nullopt, -700, SOURCE_EMAIL, std::nullopt, "zeile-neu"}}, 0, 0},
        {"a second pair in a known minute", {batch_row(SENSOR, MINUTE, 23000, 42000, SOURCE_SMARTPHONE)}, 1, 1},
    };
    // Refreshing also clears the set of touched minutes; without it, a case would count the
    // minutes of the one before.
    for (const Case& c : cases) {
        EXPECT_EQ(_database._flush_import_batch(connection, c.rows), c.added) << c.what;
        EXPECT_EQ(_database._refresh_touched_minutes(connection), c.touched) << c.what;
    }
    // Needed before the checks below, which read through other connections.
    transaction.commit();

    EXPECT_EQ(count("SELECT source_mask FROM measurement_variants WHERE minute_epoch = " + std::to_string(MINUTE)
                  + " AND temperature_milli = 21000"),
        SOURCE_LIVE | SOURCE_EMAIL);
    // The mask 7 combines live 1, smartphone 2 and e-mail 4. The two variants of 21.0 and 23.0 °C
    // merge to 22.0.
    EXPECT_EQ(text("SELECT source_mask || '|' || variant_count || '|' || temperature_c FROM minute_measurements "
                   "WHERE minute_epoch = "
                  + std::to_string(MINUTE)),
        "7|2|22.0");
    // The first reference stays the live one; the live battery value stays, the last RSSI wins, also
    // from a row that changes nothing else.
    EXPECT_EQ(text("SELECT first_source_ref || '|' || battery_tenth || '|' || rssi_tenth FROM measurement_variants "
                   "WHERE temperature_milli = 21000"),
        "advertisement|900|-700");
}

TEST_F(ImportTest, SourceTotalsSpansRebuildsAndTheirProgress)
{
    import("inhalt-1",
        {batch_row(SENSOR, MINUTE, 21000, 40000, 0), batch_row(SENSOR, MINUTE + 9, 21000, 40000, 0),
            batch_row("NAME:keller", MINUTE + 3, 15000, 70000, 0)},
        SOURCE_EMAIL);
    std::vector<std::string> reports;
    // Returns the number of devices handled, not of minutes: three minutes belong to two devices.
    EXPECT_EQ(_database.refresh_source_stats(SOURCE_EMAIL, [&](const std::string& t) { reports.push_back(t); }), 2);
    EXPECT_EQ(
        reports, (std::vector<std::string> {"Quellenindex 1/2: A4:C1:38:12:34:AB", "Quellenindex 2/2: NAME:keller"}));
    {
        SqliteConnection connection = _database.connect();
        // Counts over all devices: two minutes of the sensor and one of the name-keyed device.
        EXPECT_EQ(MeasurementDatabase::_source_minute_count(connection, SOURCE_EMAIL), 3);
        EXPECT_EQ(MeasurementDatabase::_source_minute_count(connection, SOURCE_SMARTPHONE), 0);
        MeasurementDatabase::_recompute_device_span(connection, SENSOR);
    }
    EXPECT_EQ(text("SELECT first_minute || '-' || last_minute FROM devices WHERE device_key = 'A4:C1:38:12:34:AB'"),
        std::to_string(MINUTE) + "-" + std::to_string(MINUTE + 9));
    // 3 is live and smartphone together; the index is kept per single source, so a combined mask
    // is refused.
    EXPECT_THROW(_database.refresh_source_stats(3), std::exception);

    // A rebuild gives the same minute rows as the running refreshes.
    const std::string before = text("SELECT group_concat(device_key || minute_epoch || temperature_c || source_mask, "
                                    "';') FROM (SELECT * FROM minute_measurements ORDER BY 1, 2)");
    {
        SqliteConnection connection = _database.connect();
        // Spoils every merged temperature, so a rebuild that left rows alone would show up in the
        // comparison.
        connection.execute("UPDATE minute_measurements SET temperature_c = 99");
    }
    // The list still holds the two index messages from above.
    reports.clear();
    _database.rebuild_minutes([&](const std::string& t) { reports.push_back(t); });
    EXPECT_EQ(text("SELECT group_concat(device_key || minute_epoch || temperature_c || source_mask, ';') FROM "
                   "(SELECT * FROM minute_measurements ORDER BY 1, 2)"),
        before);
    ASSERT_EQ(reports.size(), 2U);
    EXPECT_EQ(reports[0], "Datenbank: gemergte Minuten werden neu berechnet …");
    // The duration differs from run to run, so only the text around it is compared.
    EXPECT_TRUE(reports[1].starts_with("Datenbank: gemergte Minuten fertig (")) << reports[1];
    EXPECT_TRUE(reports[1].ends_with(" s).")) << reports[1];
}

// The live ingest only adds to the live index instead of recounting a device's history; after
// any sequence of batches the index must equal a full recount, and the minute rows a rebuild.
TEST_F(ImportTest, LiveIndexAndMinutesMatchAFullRecountAfterRandomBatches)
{
    // A fixed seed makes a failure repeatable with the same standard library.
    std::mt19937 random(20241215);
    // The ranges are small on purpose: 41 minutes, 3 temperatures and 3 sensors allow at most 369
    // different pairs, so batches keep meeting variants that already exist.
    std::uniform_int_distribution<int> minute_offset(0, 40);
    std::uniform_int_distribution<int> value(0, 2);
    std::uniform_int_distribution<int> sensor(0, 2);
    std::uniform_int_distribution<int> batch_size(1, 30);
    // The empty address stands for a device known only by name; its rows carry "Flur" below.
    const char* sensors[] = {SENSOR, "A4:C1:38:00:00:02", ""};
    std::int64_t rows_stored = 0;
    for (int batch = 0; batch < 25; ++batch) {
        std::vector<LiveRow> rows;
        for (int index = batch_size(random); index > 0; --index) {
            const int offset = minute_offset(random);
            char timestamp[40];
            std::snprintf(timestamp, sizeof timestamp, "2024-05-01T%02d:%02d:10+02:00", 12 + offset / 60, offset % 60);
            const int which = sensor(random);
            // Roughly one row in three has no signal strength, the others -60 to -62 dBm, so
            // merging has to cope with gaps.
            rows.push_back({live_row(timestamp, 20.0 + value(random) * 0.1, 50.0, sensors[which],
                                value(random) == 0 ? std::nullopt : std::optional<int>(-60 - value(random))),
                which == 2 ? "Flur" : ""});
        }
        _database.add_live_rows(rows, batch % 2 ? "JSONL-Migration" : "");
        rows_stored += static_cast<std::int64_t>(rows.size());
        // Twelve more live batches follow, so the live index must also stay right on variants that
        // carry a second source.
        if (batch == 12) {
            // An import in between adds the e-mail bit to some of the live pairs.
            import("inhalt",
                {batch_row(SENSOR, MINUTE + 3, 20000, 50000, 0), batch_row(SENSOR, MINUTE + 5, 20100, 50000, 0)},
                SOURCE_EMAIL);
        }
    }
    // Joins a whole table into one string, so a single comparison covers every row and shows both
    // states on failure.
    const auto snapshot = [this](const std::string& table, const std::string& order) {
        return text("SELECT group_concat(r, ';') FROM (SELECT " + table + " AS r FROM " + order + ")");
    };
    const std::string stats_columns = "device_key || '|' || source_mask || '|' || minute_count || '|' || first_minute "
                                      "|| '|' || last_minute";
    // In SQL a null operand makes the whole concatenation null, and `group_concat` skips nulls.
    // Without COALESCE, minutes lacking a signal strength would drop out of the snapshot
    // unnoticed.
    const std::string minute_columns = "device_key || '|' || minute_epoch || '|' || temperature_c || '|' || "
                                       "COALESCE(rssi_dbm, 'x') || '|' || variant_count || '|' || source_mask";
    // Both snapshots must be taken before the recount and the rebuild, which overwrite the tables
    // under test.
    const std::string stats = snapshot(stats_columns, "device_source_stats WHERE source_mask = 1 ORDER BY 1");
    const std::string minutes = snapshot(minute_columns, "minute_measurements ORDER BY 1");
    _database.refresh_source_stats(SOURCE_LIVE);
    _database.rebuild_minutes();
    EXPECT_EQ(snapshot(stats_columns, "device_source_stats WHERE source_mask = 1 ORDER BY 1"), stats);
    EXPECT_EQ(snapshot(minute_columns, "minute_measurements ORDER BY 1"), minutes);
    // Repeated deliveries merge into one variant but each is still counted as a receipt. The
    // imported rows are not in this sum.
    EXPECT_EQ(count("SELECT SUM(receipt_count) FROM measurement_transport_sources"), rows_stored);
}

TEST_F(ImportTest, ABatchLargerThanOneStagedSetIsStoredLikeSmallOnes)
{
    // Rows on both sides of the 25,000-row boundary meet the same variant.
    std::vector<JournalRow> rows;
    // A pair of minute and temperature returns every 4200 rows. The row with index 25,000 falls in
    // minute 400 at 20.3 °C, like index 20,800, so the second staged set has to find variants
    // stored by the first.
    for (std::size_t index = 0; index < IMPORT_BATCH_ROWS + 10; ++index) {
        const int minute = static_cast<int>(index % 600);
        char timestamp[40];
        std::snprintf(timestamp, sizeof timestamp, "2024-05-%02dT%02d:%02d:00+02:00", 1 + minute / 1440,
            (minute / 60) % 24, minute % 60);
        rows.push_back(live_row(
            timestamp, 20.0 + static_cast<double>(index % 7) * 0.1, 50.0, SENSOR, -60 - static_cast<int>(index % 3)));
    }
    _database.add_live_rows(rows, "JSONL-Migration");
    // 25,010 rows collapse into 600 minutes, while the receipts further down keep the full number.
    EXPECT_EQ(count("SELECT COUNT(*) FROM minute_measurements"), 600);
    // One sensor and one source make a single index row, so no filter is needed.
    EXPECT_EQ(count("SELECT minute_count FROM device_source_stats"), 600);
    EXPECT_EQ(
        count("SELECT SUM(receipt_count) FROM measurement_transport_sources"), static_cast<std::int64_t>(rows.size()));
    // The last delivery of a pair sets its signal strength, as row by row.
    const std::int64_t last_index = static_cast<std::int64_t>(rows.size()) - 1;
    EXPECT_EQ(count("SELECT rssi_tenth FROM measurement_variants WHERE minute_epoch = "
                  + std::to_string(MINUTE - 600 + last_index % 600)
                  + " AND temperature_milli = " + std::to_string(20000 + (last_index % 7) * 100)),
        (-60 - last_index % 3) * 10);
}

TEST_F(ImportTest, NameKeyedDataMovesToTheSensorOfTheSameName)
{
    // E-mail data under the name, a live reading of the sensor, then the phone app names it.
    import("inhalt-1",
        {batch_row("NAME:wohnzimmer", MINUTE, 21000, 40000, 0),
            batch_row("NAME:wohnzimmer", MINUTE + 1, 21500, 41000, 0)},
        SOURCE_EMAIL);
    _database.add_live_rows(std::vector<JournalRow> {live_row("2024-05-01T12:00:30+02:00", 21.0, 40.0)});
    {
        // The sensor now carries the same name as the name-keyed device; this shared name is what
        // the later merge looks for.
        SqliteConnection connection = _database.connect();
        SqliteTransaction transaction(connection);
        _database.upsert_device(connection,
            {.address = SENSOR,
                .display_name = "Wohnzimmer",
                .ble_name = "GVH5075_34AB",
                .identity_source = "ios-backup"});
        const auto known = MeasurementDatabase::_known_name_map(connection);
        // The lookup ignores case and surrounding blanks. While two devices share a name, the one
        // stored first is returned, so new data would still go to the old key.
        EXPECT_EQ(known.at(normalize_name("wohnzimmer ")), "NAME:wohnzimmer"); // stored first
        transaction.commit();
    }
    std::vector<std::string> reports;
    // Moves the data from the name key to the address and returns each pair of old and new key, so
    // a caller can translate keys it still holds.
    const NameMergeResult merged
        = _database.reconcile_named_devices([&](const std::string& t) { reports.push_back(t); });
    EXPECT_EQ(merged.merged, 1);
    ASSERT_EQ(merged.aliases.size(), 1U);
    EXPECT_EQ(merged.aliases[0], (std::pair<std::string, std::string> {"NAME:wohnzimmer", SENSOR}));
    EXPECT_EQ(reports, std::vector<std::string> {"Identitäten verbinden: Wohnzimmer -> A4:C1:38:12:34:AB"});

    // Neither the device nor its index rows may remain under the old key, or its minutes would be
    // counted twice.
    EXPECT_EQ(count("SELECT COUNT(*) FROM devices WHERE device_key = 'NAME:wohnzimmer'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM device_source_stats WHERE device_key = 'NAME:wohnzimmer'"), 0);
    // Three variants became two, because the live reading and the first e-mail row have equal
    // minute and values.
    EXPECT_EQ(count("SELECT COUNT(*) FROM measurement_variants"), 2);
    // The equal live and e-mail pair became one variant with both bits; the span covers both minutes.
    EXPECT_EQ(count("SELECT source_mask FROM measurement_variants WHERE minute_epoch = " + std::to_string(MINUTE)),
        SOURCE_LIVE | SOURCE_EMAIL);
    EXPECT_EQ(text("SELECT group_concat(minute_epoch || ':' || source_mask, ',') FROM minute_measurements"),
        std::to_string(MINUTE) + ":5," + std::to_string(MINUTE + 1) + ":4");
    // Only one device is left, so the query needs no filter.
    EXPECT_EQ(text("SELECT first_minute || '-' || last_minute FROM devices"),
        std::to_string(MINUTE) + "-" + std::to_string(MINUTE + 1));
    // The e-mail index has moved along: both minutes now count for the sensor.
    EXPECT_EQ(count("SELECT minute_count FROM device_source_stats WHERE source_mask = 4"), 2);

    // A second pass finds nothing to merge, so repeating the call does no harm.
    EXPECT_EQ(_database.reconcile_named_devices().merged, 0);
    {
        SqliteConnection connection = _database.connect();
        // With the old device gone, the same name now leads to the address.
        EXPECT_EQ(MeasurementDatabase::_known_name_map(connection).at(normalize_name("wohnzimmer ")), SENSOR);
    }
}

TEST_F(ImportTest, NamePeriodsMeasuredAddressesAndSummary)
{
    // Even without measurements the file has a size, since opening the database already creates
    // its tables.
    const DatabaseSummary empty = _database.summary();
    EXPECT_EQ(empty.journal_mode, "delete");
    EXPECT_EQ(empty.devices, 0);
    EXPECT_GT(empty.bytes, 0);

    // The address is given in small letters and comes back in capitals below, so both spellings
    // mean one device.
    _database.add_live_rows(std::vector<JournalRow> {
        live_row("2024-05-01T12:00:30+02:00", 21.0, 40.0, "a4:c1:38:00:00:09"),
    });
    import("phone", {batch_row(SENSOR, MINUTE + 5, 21000, 40000, 0), batch_row(SENSOR, MINUTE + 8, 21000, 40000, 0)},
        SOURCE_SMARTPHONE);
    // The import helper does not make this call itself; the name periods and the smartphone total
    // are read after it.
    _database.refresh_source_stats(SOURCE_SMARTPHONE);

    const auto periods = _database.database_name_periods();
    ASSERT_EQ(periods.size(), 1U); // the live-only sensor has no smartphone period
    EXPECT_EQ(periods[0].address, SENSOR);
    // A period is the span from the first to the last minute; the two minutes without data in
    // between do not split it.
    EXPECT_EQ(periods[0].first_minute, MINUTE + 5);
    EXPECT_EQ(periods[0].last_minute, MINUTE + 8);
    EXPECT_EQ(_database.measured_addresses(), (std::vector<std::string> {"A4:C1:38:00:00:09", SENSOR}));

    const DatabaseSummary totals = _database.summary();
    EXPECT_EQ(totals.devices, 2);
    // Equal to the number of minutes because no minute here holds a second variant: one live and
    // two from the phone.
    EXPECT_EQ(totals.variants, 3);
    EXPECT_EQ(totals.minutes, 3);
    EXPECT_EQ(totals.live, 1);
    EXPECT_EQ(totals.smartphone, 2);
    EXPECT_EQ(totals.email, 0); // no index rows for e-mail: counted from the minutes
}
