// hygrowart-bench-database: the measurement database's hot paths against the bare sqlite3 shell.
//
//   hygrowart-bench-database migration [ROWS]     replay of ROWS journal rows into a store that holds them
//   hygrowart-bench-database live [MINUTES]       100-row live batches on a store of MINUTES minutes
//   hygrowart-bench-database import [VARIANTS]    a 25,000-row import flush on a store of VARIANTS variants
//
// Each figure is printed with its baseline from the same run and its goal, and each case checks that
// its work was done. The shell baseline runs the same set statements on the same rows from a CSV
// file, as a person scripting the store would; only its statements are on its clock (".timer"),
// not its process start, the CSV import or a roll-back.

#include "database/hour_rollups.h"
#include "database/measurement_database.h"
#include "identities/device_registry.h"
#include "shell/database_writes.h"
#include "shell_import_statements.h"
#include "sqlite_shell.h"

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace hygrowart;
using bench::SHELL_REFRESH_TOUCHED;
using bench::SHELL_STAGING;

namespace {

using Clock = std::chrono::steady_clock;

// Works on the steady clock, so a change of the system time during a run cannot distort a figure.
double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sizes given on the command line are totals over all sensors and are divided by this number:
// 5,000,000 minutes are 500,000 for each sensor.
constexpr int SENSORS = 10;
// 2025-01-01T00:00:00Z in minutes.
constexpr std::int64_t FIRST_MINUTE = 1'735'689'600 / 60;

// The last byte is the index plus one in hexadecimal, so sensor 9 ends in 0A. The stores, the
// generated readings and the staged rows all take their device key from here and have to agree on
// it.
std::string sensor_address(int sensor)
{
    char text[32];
    std::snprintf(text, sizeof text, "A4:C1:38:00:00:%02X", sensor + 1);
    return text;
}

// A sensor's values drift smoothly; every tenth minute repeats the previous pair, as real ones do.
H5075Reading generated_reading(int sensor, std::int64_t minute)
{
    H5075Reading reading;
    // The 17 seconds put the reading inside its minute rather than on the boundary; staged_row
    // cuts them off again.
    reading.timestamp = Timestamp {std::chrono::minutes(minute) + std::chrono::seconds(17)};
    reading.address = sensor_address(sensor);
    reading.name = "GVH5075_00" + sensor_address(sensor).substr(15);
    // Three successive minutes share one step and therefore one pair of values. The minutes
    // 28,928,160 to 28,928,162 all give step 9,642,720, and the temperature of sensor 0 changes
    // with the next minute.
    const std::int64_t step = minute / 3;
    // The remainder keeps the temperature between 18.0 and 23.9 degrees in tenths, and in the next
    // line the humidity between 40.0 and 59.9 percent. The term with the sensor index shifts the
    // sensors against each other.
    reading.temperature_c = 18.0 + static_cast<double>((step * 7 + sensor * 13) % 60) / 10.0;
    reading.relative_humidity_percent = 40.0 + static_cast<double>((step * 3 + sensor * 11) % 200) / 10.0;
    reading.battery_percent = 80;
    reading.rssi_dbm = -60 - static_cast<int>(minute % 5);
    reading.manufacturer_data_hex = "00 03 41 c5 64 00";
    return reading;
}

// These settings have to stand before BEGIN, because SQLite ignores a change of foreign_keys
// inside a transaction and cannot switch the journal mode there.
constexpr const char* SHELL_SETTINGS = "PRAGMA foreign_keys=ON;\nPRAGMA journal_mode=DELETE;\n"
                                       "PRAGMA synchronous=NORMAL;\nPRAGMA temp_store=MEMORY;\n";

// The first column of the first row of `sql`.
std::int64_t count_of(const std::filesystem::path& path, const std::string& sql)
{
    MeasurementDatabase database(path);
    SqliteConnection connection = database.connect(true);
    SqliteStatement statement = connection.prepare(sql);
    // One step is enough because the callers pass aggregates without GROUP BY, which yield exactly
    // one row.
    statement.step();
    return statement.column_int64(0);
}

// The CSV import reads empty fields as empty texts; the store wants NULL there.
constexpr const char* SHELL_NULLS = "UPDATE import_batch SET first_import_id = NULLIF(first_import_id, ''), "
                                    "battery_tenth = NULLIF(battery_tenth, ''), rssi_tenth = NULLIF(rssi_tenth, '');\n";

// "WHERE true" is needed: without it SQLite's parser would take the ON of the conflict clause for
// a join condition. On a conflict the source bits are combined, the stored battery value is kept
// if there is one, and the later signal strength wins unless it is NULL. The import and source
// reference of the stored row stay as they were.
constexpr const char* SHELL_MERGE = R"sql(
INSERT INTO measurement_variants (device_key, minute_epoch, temperature_milli, humidity_milli, battery_tenth,
    rssi_tenth, source_mask, first_import_id, first_source_ref)
SELECT device_key, minute_epoch, temperature_milli, humidity_milli, battery_tenth, rssi_tenth, source_mask,
    first_import_id, first_source_ref FROM import_batch WHERE true ORDER BY rowid
ON CONFLICT (device_key, minute_epoch, temperature_milli, humidity_milli) DO UPDATE SET
    source_mask = measurement_variants.source_mask | excluded.source_mask,
    battery_tenth = COALESCE(measurement_variants.battery_tenth, excluded.battery_tenth),
    rssi_tenth = COALESCE(excluded.rssi_tenth, measurement_variants.rssi_tenth);
)sql";

// The same replay as one set in the shell: devices, new-minute counts, touched minutes, merge,
// receipts, minute refresh and the live index.
constexpr const char* SHELL_MIGRATION = R"sql(
INSERT INTO devices (device_key, ble_address, ble_name, display_name, model, identity_source, first_minute, last_minute)
SELECT device_key, device_key, 'GVH5075', device_key, 'H5075', 'live', MIN(minute_epoch), MAX(minute_epoch)
FROM import_batch GROUP BY device_key
ON CONFLICT (device_key) DO UPDATE SET
    ble_name = CASE WHEN excluded.ble_name <> '' THEN excluded.ble_name ELSE devices.ble_name END,
    first_minute = MIN(devices.first_minute, excluded.first_minute),
    last_minute = MAX(devices.last_minute, excluded.last_minute);
CREATE TEMP TABLE new_minutes AS
SELECT b.device_key AS device_key, COUNT(*) AS n FROM (SELECT DISTINCT device_key, minute_epoch FROM import_batch) AS b
WHERE NOT EXISTS (SELECT 1 FROM measurement_variants AS v WHERE v.device_key = b.device_key
    AND v.minute_epoch = b.minute_epoch AND (v.source_mask & 1) <> 0)
GROUP BY b.device_key;
INSERT OR IGNORE INTO import_touched (device_key, minute_epoch)
SELECT DISTINCT b.device_key, b.minute_epoch FROM import_batch AS b
WHERE NOT EXISTS (SELECT 1 FROM measurement_variants AS v WHERE v.device_key = b.device_key
    AND v.minute_epoch = b.minute_epoch AND v.temperature_milli = b.temperature_milli
    AND v.humidity_milli = b.humidity_milli AND (v.source_mask & b.source_mask) = b.source_mask
    AND (b.rssi_tenth IS NULL OR v.rssi_tenth = b.rssi_tenth)
    AND (b.battery_tenth IS NULL OR v.battery_tenth IS NOT NULL));
)sql";

// Has to run after the merge, because the join looks up the ids of variants that the merge may
// just have inserted. It reads new_minutes, which SHELL_MIGRATION fills before the merge; counted
// later, the new minutes would already be present and add nothing. COALESCE adds 0 for a device
// without new minutes, where NULL would wipe out its count.
constexpr const char* SHELL_RECEIPTS_AND_INDEX = R"sql(
INSERT INTO measurement_transport_sources (variant_id, source_ref, first_received_at, last_received_at, receipt_count)
SELECT v.id, b.first_source_ref, '2025-06-01T12:00:00+02:00', '2025-06-01T12:00:00+02:00', COUNT(*)
FROM import_batch AS b CROSS JOIN measurement_variants AS v ON v.device_key = b.device_key
    AND v.minute_epoch = b.minute_epoch AND v.temperature_milli = b.temperature_milli
    AND v.humidity_milli = b.humidity_milli
GROUP BY v.id, b.first_source_ref
ON CONFLICT (variant_id, source_ref) DO UPDATE SET last_received_at = excluded.last_received_at,
    receipt_count = measurement_transport_sources.receipt_count + excluded.receipt_count;
UPDATE device_source_stats SET minute_count = minute_count + COALESCE((SELECT n FROM new_minutes AS m
    WHERE m.device_key = device_source_stats.device_key), 0), refreshed_at = '2025-06-01T12:00:00+02:00'
WHERE source_mask = 1 AND device_key IN (SELECT DISTINCT device_key FROM import_batch);
)sql";

// Fields are written without quoting, so keys and references must not contain commas, quotes or
// line breaks; the callers' values do not. The shell assigns the columns by position, so their
// order is part of the contract with the staging table. Missing values become empty fields, which
// SHELL_NULLS turns into NULL. The stream is closed on return, so the file is complete before the
// shell reads it.
void write_csv(const std::filesystem::path& path, const std::vector<ImportBatchRow>& rows)
{
    std::ofstream out(path);
    for (const ImportBatchRow& row : rows) {
        out << row.device_key << ',' << row.minute_epoch << ',' << row.temperature_milli << ',' << row.humidity_milli
            << ',' << (row.battery_tenth ? std::to_string(*row.battery_tenth) : std::string()) << ','
            << (row.rssi_tenth ? std::to_string(*row.rssi_tenth) : std::string()) << ',' << row.source_mask << ','
            << (row.first_import_id ? std::to_string(*row.first_import_id) : std::string()) << ','
            << row.first_source_ref << '\n';
    }
}

// Converts a reading to the integers of the store: 18.7 degrees become 18,700 thousandths, a
// battery of 80 becomes 800 tenths and -62 dBm becomes -620. Rounding matters because a product
// such as 18.7 * 1000 may land just below the whole number, which truncation would lower by one.
// The signal strength is read without a test, so the reading must have one.
ImportBatchRow staged_row(const H5075Reading& reading, int source_mask, std::string reference)
{
    return {reading.address,
        std::chrono::duration_cast<std::chrono::minutes>(reading.timestamp.time_since_epoch()).count(),
        std::llround(reading.temperature_c * 1000.0), std::llround(reading.relative_humidity_percent * 1000.0),
        reading.battery_percent * 10, *reading.rssi_dbm * 10, source_mask, std::nullopt, std::move(reference)};
}

// Builds the same readings twice, as journal rows for the database class and as staged rows for
// the shell. The rows are stored once, the file is copied, and then each side replays them into
// its own copy. The figures count only if both stores agree at the end.
int bench_migration(std::int64_t row_count, const std::filesystem::path& folder)
{
    std::cout << "Replay of " << row_count << " journal rows into a store that already holds them\n";
    std::vector<JournalRow> rows;
    std::vector<ImportBatchRow> staged;
    rows.reserve(static_cast<std::size_t>(row_count));
    for (std::int64_t index = 0; index < row_count; ++index) {
        // The rows run through the ten sensors minute by minute: index 25 is sensor 5 in the third
        // minute.
        const H5075Reading reading
            = generated_reading(static_cast<int>(index % SENSORS), FIRST_MINUTE + index / SENSORS);
        rows.push_back(JournalRow::from_reading(reading, "advertisement", "sitzung", {}));
        staged.push_back(staged_row(reading, 1, "JSONL-Migration"));
    }
    const auto ours_path = folder / "ours.sqlite3";
    const auto shell_path = folder / "shell.sqlite3";
    DeviceRegistry registry((folder / "devices.json").string());
    registry.seed(rows);
    {
        // The inner block closes this database object before its file is copied below.
        MeasurementDatabase database(ours_path);
        const auto started = Clock::now();
        database.add_live_rows(rows);
        std::cout << "  first storage of the rows (live ingest):   " << seconds_since(started) << " s\n";
    }
    // The copy is taken after the first storage and before the replay, so both sides start from
    // the same content.
    std::filesystem::copy_file(ours_path, shell_path);

    const auto csv = folder / "rows.csv";
    write_csv(csv, staged);
    std::ostringstream out;
    {
        // The CSV import and the conversion of empty fields stand before ".timer on" and are not
        // counted. The order after it matters: new and touched minutes are determined against the
        // old state, then the merge changes it, and the receipts and the refresh build on the
        // merged rows.
        out << SHELL_SETTINGS << SHELL_STAGING << ".mode csv\n.import '" << csv.string() << "' import_batch\n"
            << "BEGIN;\n"
            << SHELL_NULLS << ".timer on\n"
            << SHELL_MIGRATION << SHELL_MERGE << SHELL_RECEIPTS_AND_INDEX << SHELL_REFRESH_TOUCHED << "COMMIT;\n"
            << ".timer off\n";
    }
    // The file is warm in the page cache for both.
    double ours = 0.0;
    double shell = 0.0;
    {
        MeasurementDatabase database(ours_path);
        // The clock starts after the database has been opened, so the figure covers the replay
        // alone.
        const auto started = Clock::now();
        migrate_journal(database, rows, registry);
        ours = seconds_since(started);
    }
    const bench::ShellRun run = bench::run_sqlite_shell(shell_path, out.str());
    if (!run.succeeded) {
        std::cerr << "sqlite3 shell failed\n";
        return 1;
    }
    shell = run.timed_seconds;
    std::printf("  baseline: sqlite3 shell, same rows from CSV, set-based:  %.3f s\n", shell);
    std::printf(
        "  start-up replay (names from the registry, staged sets):   %.3f s  (%.2f x baseline)   goal: <= 2 x\n", ours,
        ours / shell);
    // Both stores took the same receipts and hold the same minutes.
    const std::string receipts = "SELECT SUM(receipt_count) FROM measurement_transport_sources";
    const std::string minutes = "SELECT COUNT(*) FROM minute_measurements";
    const std::int64_t ours_receipts = count_of(ours_path, receipts);
    const std::int64_t shell_receipts = count_of(shell_path, receipts);
    std::printf("  check: receipts %lld (shell %lld), minutes %lld (shell %lld)\n",
        static_cast<long long>(ours_receipts), static_cast<long long>(shell_receipts),
        static_cast<long long>(count_of(ours_path, minutes)), static_cast<long long>(count_of(shell_path, minutes)));
    // Agreement alone would also hold if both sides had dropped the replay. Each row must have
    // left two receipts, one from the first storage and one from the replay: 1,000,000 rows need
    // at least 2,000,000.
    if (ours_receipts != shell_receipts || ours_receipts < 2 * row_count
        || count_of(ours_path, minutes) != count_of(shell_path, minutes)) {
        std::cerr << "the replay did not store what the shell stored\n";
        return 1;
    }
    return 0;
}

// Fills a store with `minutes` minutes of SENSORS sensors straight in SQL.
void fill_store(MeasurementDatabase& database, std::int64_t minutes, int source_mask)
{
    // All rows go into one transaction, which spares a sync to disk per statement and leaves
    // nothing behind if a step throws.
    SqliteConnection connection = database.connect();
    SqliteTransaction transaction(connection);
    for (int sensor = 0; sensor < SENSORS; ++sensor) {
        database.upsert_device(connection,
            {.address = sensor_address(sensor), .display_name = "Raum", .model = "H5075", .identity_source = "live"});
    }
    const std::int64_t per_sensor = minutes / SENSORS;
    // The recursive part counts x from 0 to ?1 - 1, one variant per minute. For x = 1000 the pair
    // is 19,000 and 43,000. bench_import repeats these two formulas to hit stored pairs, so a
    // change here has to be made there as well.
    SqliteStatement fill = connection.prepare(
        "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x + 1 < ?1) "
        "INSERT INTO measurement_variants (device_key, minute_epoch, temperature_milli, humidity_milli, "
        "battery_tenth, rssi_tenth, source_mask, first_import_id, first_source_ref) "
        "SELECT ?2, ?3 + x, 18000 + (x * 7) % 6000, 40000 + (x * 3) % 20000, 800, -650, ?4, NULL, 'vorher' FROM n");
    for (int sensor = 0; sensor < SENSORS; ++sensor) {
        fill.bind(1, per_sensor).bind(2, sensor_address(sensor)).bind(3, FIRST_MINUTE).bind(4, source_mask);
        fill.run();
    }
    // Each minute has exactly one variant here, so the minute table can be derived by plain
    // conversion, without choosing between variants. The divisors are written as 1000.0 and 10.0
    // because SQLite would cut off the fraction when dividing integers.
    connection.execute("INSERT INTO minute_measurements SELECT device_key, minute_epoch, temperature_milli / 1000.0, "
                       "humidity_milli / 1000.0, battery_tenth / 10.0, rssi_tenth / 10.0, 1, source_mask "
                       "FROM measurement_variants");
    // Without the commit the transaction would be rolled back at the end of the function and the
    // store would stay empty.
    transaction.commit();
}

int bench_live(std::int64_t minutes, const std::filesystem::path& folder)
{
    std::cout << "Live batches of 100 rows on a store of " << minutes << " minutes\n";
    MeasurementDatabase database(folder / "live.sqlite3");
    const auto filling = Clock::now();
    fill_store(database, minutes, SOURCE_LIVE);
    // fill_store writes the tables directly, so the statistics are brought up to date before the
    // batches are measured.
    database.refresh_source_stats(SOURCE_LIVE);
    // Filled by SQL like a store from before the hourly summaries, which the batches keep up.
    {
        SqliteConnection connection = database.connect();
        rollups::mark_unbuilt(connection);
    }
    database.build_hour_rollups();
    std::cout << "  store filled in " << seconds_since(filling) << " s (hourly summaries included)\n";

    const std::string count_minutes = "SELECT COUNT(*) FROM minute_measurements";
    // Taken after the filling and before the first batch, so the difference at the end is the work
    // of the batches alone.
    const std::int64_t minutes_before = count_of(database.path(), count_minutes);
    std::vector<double> times;
    // The filling ends at FIRST_MINUTE + minutes / SENSORS - 1, so this is the first free minute
    // and the batches do not meet stored ones.
    const std::int64_t after = FIRST_MINUTE + minutes / SENSORS;
    for (int batch = 0; batch < 30; ++batch) {
        std::vector<JournalRow> rows;
        for (int index = 0; index < 100; ++index) {
            // Index 37 of batch 2 is sensor 7 in minute after + 20 + 3. The ten minutes of a batch
            // adjoin those of the next, so no minute occurs twice for a sensor.
            rows.push_back(JournalRow::from_reading(
                generated_reading(index % SENSORS, after + batch * 10 + index / SENSORS), "advertisement", "s", {}));
        }
        // The rows are built before the clock starts; only the storing is measured.
        const auto started = Clock::now();
        database.add_live_rows(rows, "advertisement");
        times.push_back(seconds_since(started) * 1000.0);
    }
    // Sorted so that the middle and the last element can be read off: of 30 times, index 15 is the
    // upper of the two middle ones.
    std::sort(times.begin(), times.end());
    std::printf("  per batch: median %.2f ms, slowest %.2f ms (30 batches)   goal: <= 10 ms\n", times[times.size() / 2],
        times.back());
    // 30 batches of ten new minutes of ten sensors.
    const std::int64_t added = count_of(database.path(), count_minutes) - minutes_before;
    std::printf("  check: %lld new minutes (expected 3000)\n", static_cast<long long>(added));
    if (added != 3000) {
        std::cerr << "the live batches did not store their minutes\n";
        return 1;
    }
    return 0;
}

int bench_import(std::int64_t variants, const std::filesystem::path& folder)
{
    std::cout << "A 25,000-row import flush on a store of " << variants << " variants\n";
    const auto path = folder / "import.sqlite3";
    MeasurementDatabase database(path);
    const auto filling = Clock::now();
    // The store is filled under another source than the one the flushed rows carry, so the merge
    // has source masks to combine even where the pair of values is already stored.
    fill_store(database, variants, SOURCE_SMARTPHONE);
    std::cout << "  store filled in " << seconds_since(filling) << " s\n";

    // Half the rows repeat stored pairs, half are new pairs in stored minutes, spread over the span.
    std::vector<ImportBatchRow> rows;
    // Used as a divisor below, so the store must have at least as many variants as there are
    // sensors.
    const std::int64_t per_sensor = variants / SENSORS;
    for (int index = 0; index < 25'000; ++index) {
        const int sensor = index % SENSORS;
        // The stride scatters the rows over the whole span. With 20,000,000 variants per_sensor is
        // 2,000,000, and index 300 lands on 2,375,700 - 2,000,000 = 375,700. As 7919 shares no
        // factor with that size, the 25,000 positions are all different, and the 12,500 odd rows
        // are that many new variants.
        const std::int64_t x = (static_cast<std::int64_t>(index) * 7919) % per_sensor;
        // Even rows repeat a stored pair. As the number of sensors is even too, the sensors with
        // an even index get the repeats and the others the new pairs.
        const bool repeat = index % 2 == 0;
        // Temperature and humidity follow the formulas in fill_store. The extra 100 thousandths
        // turn a stored 19,000 into 19,100, which is a second variant in the same minute.
        rows.push_back({sensor_address(sensor), FIRST_MINUTE + x, 18000 + (x * 7) % 6000 + (repeat ? 0 : 100),
            40000 + (x * 3) % 20000, 800, std::nullopt, SOURCE_EMAIL, std::nullopt, "zeile"});
    }
    const auto csv = folder / "import.csv";
    write_csv(csv, rows);
    std::ostringstream script;
    {
        std::ostringstream& out = script;
        // Both the count of new variants and the list of touched minutes have to be taken before
        // the merge, after which the pairs would already exist. The timer is switched off before
        // the rollback, so undoing the work is not counted.
        out << SHELL_SETTINGS << SHELL_STAGING << "BEGIN;\n.mode csv\n.import '" << csv.string() << "' import_batch\n"
            << SHELL_NULLS << ".timer on\n"
            << "SELECT COUNT(*) FROM (SELECT DISTINCT device_key, minute_epoch, temperature_milli, humidity_milli "
               "FROM import_batch) AS b WHERE NOT EXISTS (SELECT 1 FROM measurement_variants AS v WHERE "
               "v.device_key = b.device_key AND v.minute_epoch = b.minute_epoch AND v.temperature_milli = "
               "b.temperature_milli AND v.humidity_milli = b.humidity_milli);\n"
            << "INSERT OR IGNORE INTO import_touched (device_key, minute_epoch) SELECT DISTINCT b.device_key, "
               "b.minute_epoch FROM import_batch AS b WHERE NOT EXISTS (SELECT 1 FROM measurement_variants AS v "
               "WHERE v.device_key = b.device_key AND v.minute_epoch = b.minute_epoch AND v.temperature_milli = "
               "b.temperature_milli AND v.humidity_milli = b.humidity_milli AND (v.source_mask & b.source_mask) = "
               "b.source_mask);\n"
            << SHELL_MERGE << "SELECT COUNT(*) FROM import_touched;\n"
            << SHELL_REFRESH_TOUCHED << ".timer off\nROLLBACK;\n";
    }
    // Both roll back, so each round starts from the same store; the second round is reported.
    double ours = 0.0;
    double shell = 0.0;
    std::int64_t added = 0;
    std::int64_t touched = 0;
    // Declared outside the loop because the output of the last round is compared after it.
    bench::ShellRun run;
    for (int round = 0; round < 2; ++round) {
        {
            const auto started = Clock::now();
            SqliteConnection connection = database.connect();
            MeasurementDatabase::_prepare_import_batch(connection);
            // Declared after the connection, so it is destroyed first and rolls back while the
            // connection is still open. The block has to end before the shell starts, because an
            // open write transaction would lock the shell out of the same file.
            SqliteTransaction transaction(connection);
            added = database._flush_import_batch(connection, rows);
            // Runs after the flush and in the same transaction, since it works on the minutes that
            // the flush has marked as touched.
            touched = MeasurementDatabase::_refresh_touched_minutes(connection);
            ours = seconds_since(started);
        } // rolled back, off the clock
        run = bench::run_sqlite_shell(path, script.str());
        if (!run.succeeded) {
            std::cerr << "sqlite3 shell failed\n";
            return 1;
        }
        shell = run.timed_seconds;
    }
    std::printf("  baseline: sqlite3 shell, same statements from CSV:  %.3f s\n", shell);
    std::printf("  import flush and minute refresh:                     %.3f s  (%.2f x baseline)   goal: <= 2 x\n",
        ours, ours / shell);
    // The shell's last two lines are its count of new variants and of touched minutes.
    const std::size_t lines = run.output.size();
    // With fewer than two lines of output the text becomes "?", which cannot equal two numbers, so
    // the comparison below fails instead of reading past the start of the list.
    const std::string shell_counts = lines >= 2 ? run.output[lines - 2] + " / " + run.output[lines - 1] : "?";
    std::printf("  check: new variants / minutes refreshed %lld / %lld (shell %s)\n", static_cast<long long>(added),
        static_cast<long long>(touched), shell_counts.c_str());
    // The test for a positive count catches the case in which both sides agree on having added
    // nothing. The text on the right is put together in the same form as shell_counts.
    if (added <= 0 || shell_counts != std::to_string(added) + " / " + std::to_string(touched)) {
        std::cerr << "the flush did not do the shell's work\n";
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string what = argc > 1 ? argv[1] : "all";
    // The second argument replaces the default of whichever case runs; with "all" the same number
    // applies to all three.
    const auto size = [&](std::int64_t fallback) { return argc > 2 ? std::atoll(argv[2]) : fallback; };
    QTemporaryDir folder;
    // The folder with the stores and CSV files is removed at the end unless HYGROWART_BENCH_KEEP
    // is set; its value does not matter.
    folder.setAutoRemove(std::getenv("HYGROWART_BENCH_KEEP") == nullptr);
    const std::filesystem::path path = folder.path().toStdString();
    std::cout << "working folder: " << path.string() << '\n';
    // The cases return 0 or 1, and combining them keeps a failure while the later cases still run.
    // They can share one folder because their files have different names.
    int status = 0;
    if (what == "migration" || what == "all") {
        status |= bench_migration(size(1'000'000), path);
    }
    if (what == "live" || what == "all") {
        status |= bench_live(size(5'000'000), path);
    }
    if (what == "import" || what == "all") {
        status |= bench_import(size(20'000'000), path);
    }
    return status;
}
