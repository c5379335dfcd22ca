// The measurement database's import runs, staged batches and maintenance over the whole store.

#include "database/measurement_database.h"

#include "common/worker_thread.h"
#include "database/hour_rollups.h"
#include "database/measurement_database_staging.h"

#include "common/number_text.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

namespace hygrowart {

namespace staging {

namespace {

constexpr std::string_view CREATE_STAGING_SQL = R"sql(
CREATE TEMP TABLE IF NOT EXISTS import_batch (
    device_key TEXT NOT NULL,
    minute_epoch INTEGER NOT NULL,
    temperature_milli INTEGER NOT NULL,
    humidity_milli INTEGER NOT NULL,
    battery_tenth INTEGER,
    rssi_tenth INTEGER,
    source_mask INTEGER NOT NULL,
    first_import_id INTEGER,
    first_source_ref TEXT NOT NULL
);
CREATE TEMP TABLE IF NOT EXISTS import_touched (
    device_key TEXT NOT NULL,
    minute_epoch INTEGER NOT NULL,
    PRIMARY KEY (device_key, minute_epoch)
) WITHOUT ROWID;
)sql";

// The WHERE clause (never empty) keeps SQLite from reading ON CONFLICT as a join constraint;
// ORDER BY rowid merges in batch order, so within a batch the later signal strength wins as it
// would row by row.
constexpr std::string_view MERGE_BATCH_HEAD = R"sql(
INSERT INTO measurement_variants (device_key, minute_epoch, temperature_milli, humidity_milli, battery_tenth,
    rssi_tenth, source_mask, first_import_id, first_source_ref)
SELECT b.device_key, b.minute_epoch, b.temperature_milli, b.humidity_milli, b.battery_tenth, b.rssi_tenth,
    b.source_mask, b.first_import_id, b.first_source_ref
FROM import_batch AS b WHERE )sql";

constexpr std::string_view MERGE_BATCH_TAIL = R"sql(
ORDER BY b.rowid
ON CONFLICT (device_key, minute_epoch, temperature_milli, humidity_milli) DO UPDATE SET
    source_mask = measurement_variants.source_mask | excluded.source_mask,
    battery_tenth = COALESCE(measurement_variants.battery_tenth, excluded.battery_tenth),
    rssi_tenth = COALESCE(excluded.rssi_tenth, measurement_variants.rssi_tenth)
)sql";

// CROSS JOIN keeps the touched minutes outside: left to itself the planner walks the whole
// variant index in group order instead.
constexpr std::string_view REFRESH_TOUCHED_SQL = R"sql(
INSERT OR REPLACE INTO minute_measurements (device_key, minute_epoch, temperature_c, humidity_percent,
    battery_percent, rssi_dbm, variant_count, source_mask)
SELECT v.device_key, v.minute_epoch, AVG(v.temperature_milli) / 1000.0, AVG(v.humidity_milli) / 1000.0,
    AVG(v.battery_tenth) / 10.0, AVG(v.rssi_tenth) / 10.0, COUNT(*),
    MAX(v.source_mask & 1) | MAX(v.source_mask & 2) | MAX(v.source_mask & 4)
FROM import_touched AS t
CROSS JOIN measurement_variants AS v ON v.device_key = t.device_key AND v.minute_epoch = t.minute_epoch
GROUP BY v.device_key, v.minute_epoch
)sql";

} // namespace

void create_tables(SqliteConnection& connection)
{
    connection.execute(CREATE_STAGING_SQL);
}

void merge_batch(SqliteConnection& connection, MergedRows rows)
{
    constexpr std::string_view IN_TOUCHED_MINUTE = "EXISTS (SELECT 1 FROM import_touched AS t "
                                                   "WHERE t.device_key = b.device_key "
                                                   "AND t.minute_epoch = b.minute_epoch)";
    std::string filter;
    switch (rows) {
    case MergedRows::all:
        filter = "true";
        break;
    case MergedRows::of_touched_minutes:
        filter = IN_TOUCHED_MINUTE;
        break;
    case MergedRows::of_touched_minutes_or_with_extras:
        filter = "b.battery_tenth IS NOT NULL OR b.rssi_tenth IS NOT NULL OR " + std::string(IN_TOUCHED_MINUTE);
        break;
    }
    connection.execute(std::string(MERGE_BATCH_HEAD) + filter + std::string(MERGE_BATCH_TAIL));
}

std::int64_t refresh_touched_minutes(SqliteConnection& connection)
{
    SqliteStatement count = connection.prepare("SELECT COUNT(*) FROM import_touched");
    count.step();
    const std::int64_t touched = count.column_int64(0);
    count.reset();
    if (touched == 0) {
        return 0;
    }
    connection.execute(REFRESH_TOUCHED_SQL);
    rollups::refresh_touched_hours(connection);
    connection.execute("DELETE FROM import_touched");
    return touched;
}

} // namespace staging

namespace {

// Distinct value pairs of the batch that have no variant yet: counted before the merge, so a
// pair repeated within the batch or met again later counts once.
constexpr std::string_view COUNT_NEW_VARIANTS_SQL = R"sql(
SELECT COUNT(*) FROM (
    SELECT DISTINCT device_key, minute_epoch, temperature_milli, humidity_milli FROM import_batch
) AS b
WHERE NOT EXISTS (
    SELECT 1 FROM measurement_variants AS v
    WHERE v.device_key = b.device_key AND v.minute_epoch = b.minute_epoch
        AND v.temperature_milli = b.temperature_milli AND v.humidity_milli = b.humidity_milli)
)sql";

// Minutes whose mean or mask can change: a new value pair, or a known one without this source.
constexpr std::string_view TOUCH_IMPORTED_MINUTES_SQL = R"sql(
INSERT OR IGNORE INTO import_touched (device_key, minute_epoch)
SELECT DISTINCT b.device_key, b.minute_epoch FROM import_batch AS b
WHERE NOT EXISTS (
    SELECT 1 FROM measurement_variants AS v
    WHERE v.device_key = b.device_key AND v.minute_epoch = b.minute_epoch
        AND v.temperature_milli = b.temperature_milli AND v.humidity_milli = b.humidity_milli
        AND (v.source_mask & b.source_mask) = b.source_mask)
)sql";

// Touched minutes whose minute row (as of the last refresh) has no variant of the source, per
// device: each gains its first one with the refresh, which is what the per-source index grows by.
constexpr std::string_view COUNT_GAINING_MINUTES_SQL = R"sql(
SELECT t.device_key, COUNT(*) FROM import_touched AS t
LEFT JOIN minute_measurements AS m ON m.device_key = t.device_key AND m.minute_epoch = t.minute_epoch
WHERE m.source_mask IS NULL OR (m.source_mask & ?1) = 0
GROUP BY t.device_key
)sql";

constexpr std::string_view MINUTE_AGGREGATE_SELECT = R"sql(
SELECT device_key, minute_epoch, AVG(temperature_milli) / 1000.0, AVG(humidity_milli) / 1000.0,
    AVG(battery_tenth) / 10.0, AVG(rssi_tenth) / 10.0, COUNT(*),
    MAX(source_mask & 1) | MAX(source_mask & 2) | MAX(source_mask & 4)
FROM measurement_variants
)sql";

// The page cache of an import's staging tables: a staged set of 25,000 rows fits several times.
constexpr std::int64_t IMPORT_TEMP_CACHE_KIB = std::int64_t {32} * 1024;

std::string seconds_text(std::chrono::steady_clock::duration elapsed)
{
    return fixed_decimals(std::chrono::duration<double>(elapsed).count(), 1);
}

} // namespace

std::optional<std::int64_t> MeasurementDatabase::_begin_import(SqliteConnection& connection,
    std::string_view source_kind, std::string_view source_key, std::string_view source_path,
    std::string_view assumptions, std::string_view detail) const
{
    const std::string_view detail_json = detail.empty() ? std::string_view("{}") : detail;
    SqliteStatement find = connection.prepare("SELECT id, status FROM import_runs WHERE source_key = ?1");
    find.bind(1, source_key);
    std::optional<std::int64_t> existing;
    if (find.step()) {
        existing = find.column_int64(0);
        if (find.column_text(1) == "complete") {
            return std::nullopt;
        }
    }
    find.reset();
    const std::string now = _now_text();
    if (existing) {
        // An earlier attempt that did not complete starts over under the same id.
        SqliteStatement restart = connection.prepare(
            "UPDATE import_runs SET started_at = ?2, completed_at = NULL, status = 'running', assumptions = ?3, "
            "detail_json = ?4 WHERE id = ?1");
        restart.bind(1, *existing).bind(2, now).bind(3, assumptions).bind(4, detail_json);
        restart.run();
        return existing;
    }
    SqliteStatement insert = connection.prepare(
        "INSERT INTO import_runs (source_kind, source_key, source_path, started_at, status, assumptions, detail_json) "
        "VALUES (?1, ?2, ?3, ?4, 'running', ?5, ?6) RETURNING id");
    insert.bind(1, source_kind)
        .bind(2, source_key)
        .bind(3, source_path)
        .bind(4, now)
        .bind(5, assumptions)
        .bind(6, detail_json);
    insert.step();
    const std::int64_t id = insert.column_int64(0);
    insert.run();
    return id;
}

void MeasurementDatabase::_finish_import(SqliteConnection& connection, std::int64_t run_id, std::int64_t rows_read,
    std::int64_t rows_valid, std::int64_t variants_added, std::string_view detail) const
{
    SqliteStatement finish = connection.prepare(
        "UPDATE import_runs SET completed_at = ?2, rows_read = ?3, rows_valid = ?4, variants_added = ?5, "
        "status = 'complete', detail_json = ?6 WHERE id = ?1");
    finish.bind(1, run_id)
        .bind(2, _now_text())
        .bind(3, rows_read)
        .bind(4, rows_valid)
        .bind(5, variants_added)
        .bind(6, detail.empty() ? std::string_view("{}") : detail);
    finish.run();
}

void MeasurementDatabase::_prepare_import_batch(SqliteConnection& connection)
{
    // The touched set of an import grows with the longest table or file it reads (years of one
    // sensor are millions of minutes); kept in memory, as the store's connections keep their
    // temporary tables, it would make the import's memory grow with the backup. An import's
    // staging tables live in a temporary file behind a page cache of their own instead. Changing
    // the setting drops the connection's temporary tables, so it is only done while there are none
    // of ours yet, and never inside a transaction.
    if (!connection.in_transaction() && connection.query_text("PRAGMA temp_store") != "1"
        && connection.query_text("SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'import_batch'") == "0") {
        connection.execute("PRAGMA temp_store=FILE");
        connection.execute(std::string("PRAGMA temp.cache_size=") + std::to_string(-IMPORT_TEMP_CACHE_KIB));
    }
    staging::create_tables(connection);
}

std::int64_t MeasurementDatabase::_flush_import_batch(
    SqliteConnection& connection, std::span<const ImportBatchRow> rows, SourceGrowthByDevice* growth) const
{
    if (rows.empty()) {
        return 0;
    }
    staging::create_tables(connection);
    staging::fill_batch(connection, rows.size(), [rows](std::size_t index) {
        const ImportBatchRow& row = rows[index];
        return staging::StagedRow {row.device_key, row.minute_epoch, row.temperature_milli, row.humidity_milli,
            row.battery_tenth, row.rssi_tenth, row.source_mask, row.first_import_id, row.first_source_ref};
    });
    SqliteStatement count = connection.prepare(COUNT_NEW_VARIANTS_SQL);
    count.step();
    const std::int64_t added = count.column_int64(0);
    count.reset();
    connection.execute(TOUCH_IMPORTED_MINUTES_SQL);
    if (growth != nullptr) {
        for (const ImportBatchRow& row : rows) {
            auto [entry, first_seen] = growth->try_emplace(row.device_key);
            SourceGrowth& device = entry->second;
            if (first_seen) {
                // A device new to the source is counted from its rows alone.
                const std::array<int, 4> masks = _source_mask_values(row.source_mask);
                SqliteStatement had = connection.prepare(
                    "SELECT EXISTS (SELECT 1 FROM measurement_variants WHERE source_mask IN (?2, ?3, ?4, ?5) "
                    "AND device_key = ?1)");
                had.bind(1, row.device_key).bind(2, masks[0]).bind(3, masks[1]).bind(4, masks[2]).bind(5, masks[3]);
                had.step();
                device.had_source = had.column_int64(0) != 0;
            }
            device.first_minute = std::min(device.first_minute, row.minute_epoch);
            device.last_minute = std::max(device.last_minute, row.minute_epoch);
        }
    }
    // A newer backup repeats every row of the one before; rewriting those variants unchanged
    // would cost as much as storing them the first time.
    staging::merge_batch(connection, staging::MergedRows::of_touched_minutes_or_with_extras);
    return added;
}

std::int64_t MeasurementDatabase::_refresh_touched_minutes(SqliteConnection& connection)
{
    return staging::refresh_touched_minutes(connection);
}

std::int64_t MeasurementDatabase::_refresh_touched_minutes(
    SqliteConnection& connection, int source_bit, SourceGrowthByDevice& growth)
{
    SqliteStatement gaining = connection.prepare(COUNT_GAINING_MINUTES_SQL);
    gaining.bind(1, source_bit);
    while (gaining.step()) {
        growth[gaining.column_text(0)].new_minutes += gaining.column_int64(1);
    }
    gaining.reset();
    return staging::refresh_touched_minutes(connection);
}

void MeasurementDatabase::_recompute_device_span(SqliteConnection& connection, std::string_view device_key)
{
    SqliteStatement update = connection.prepare(
        "UPDATE devices SET first_minute = (SELECT MIN(minute_epoch) FROM measurement_variants WHERE device_key = ?1), "
        "last_minute = (SELECT MAX(minute_epoch) FROM measurement_variants WHERE device_key = ?1) "
        "WHERE device_key = ?1");
    update.bind(1, device_key);
    update.run();
}

std::int64_t MeasurementDatabase::_source_minute_count(SqliteConnection& connection, int source_bit)
{
    SqliteStatement sum
        = connection.prepare("SELECT COALESCE(SUM(minute_count), 0) FROM device_source_stats WHERE source_mask = ?1");
    sum.bind(1, source_bit);
    sum.step();
    const std::int64_t total = sum.column_int64(0);
    sum.reset();
    return total;
}

void MeasurementDatabase::rebuild_minutes(const ProgressCallback& progress)
{
    const auto started = std::chrono::steady_clock::now();
    if (progress) {
        progress("Datenbank: gemergte Minuten werden neu berechnet …");
    }
    {
        const std::lock_guard lock(_lock);
        SqliteConnection connection = connect();
        SqliteTransaction transaction(connection);
        connection.execute("DELETE FROM minute_measurements");
        connection.execute("INSERT INTO minute_measurements (device_key, minute_epoch, temperature_c, "
                           "humidity_percent, battery_percent, rssi_dbm, variant_count, source_mask) "
            + std::string(MINUTE_AGGREGATE_SELECT) + " GROUP BY device_key, minute_epoch");
        connection.execute("DELETE FROM hour_rollups");
        std::vector<std::string> keys;
        SqliteStatement list = connection.prepare("SELECT device_key FROM devices ORDER BY device_key");
        while (list.step()) {
            keys.push_back(list.column_text(0));
        }
        list.reset();
        for (const std::string& key : keys) {
            rollups::refresh_device(connection, key);
        }
        rollups::mark_built(connection);
        transaction.commit();
    }
    if (progress) {
        progress(
            "Datenbank: gemergte Minuten fertig (" + seconds_text(std::chrono::steady_clock::now() - started) + " s).");
    }
}

std::int64_t MeasurementDatabase::refresh_source_stats(int source_bit, const ProgressCallback& progress)
{
    const std::lock_guard lock(_lock);
    SqliteConnection connection = connect();
    SqliteTransaction transaction(connection);
    std::vector<std::string> keys;
    SqliteStatement list = connection.prepare("SELECT device_key FROM devices");
    while (list.step()) {
        keys.push_back(list.column_text(0));
    }
    const std::int64_t processed = _refresh_device_source_stats(connection, source_bit, keys, progress);
    transaction.commit();
    return processed;
}

bool MeasurementDatabase::build_hour_rollups(const KeepGoing& keep_going, const ProgressCallback& progress)
{
    // About 83 days of one device: a fraction of a second per step on a large store.
    constexpr std::int64_t HOURS_PER_STEP = 2000;
    std::string device_reported;
    while (true) {
        if (keep_going && !keep_going()) {
            return false;
        }
        // The lock is waited for in slices, so a stop is seen while an import holds it.
        std::unique_lock lock(_lock, std::try_to_lock);
        if (!lock.owns_lock()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        SqliteConnection connection = connect();
        // A stop of the worker cuts a step short; the step is rolled back and done again next time.
        connection.give_up_on(current_worker_stop_token(), 60'000);
        rollups::BuildStep step;
        try {
            step = rollups::build_step(connection, HOURS_PER_STEP);
        } catch (const DatabaseError&) {
            if (current_worker_stop_token().stop_requested()) {
                return false;
            }
            throw;
        }
        lock.unlock();
        if (progress && !step.finished && step.device_key != device_reported) {
            device_reported = step.device_key;
            progress("Stundenwerte der Grafiken werden berechnet: Gerät " + std::to_string(step.devices_done + 1) + "/"
                + std::to_string(std::max(step.devices, step.devices_done + 1)) + " (" + step.device_key + ") …");
        }
        if (step.finished) {
            if (progress && !device_reported.empty()) {
                progress("Stundenwerte der Grafiken sind vollständig.");
            }
            return true;
        }
    }
}

bool MeasurementDatabase::hour_rollups_built() const
{
    SqliteConnection connection = connect(true);
    return rollups::complete(connection);
}

} // namespace hygrowart
