// The measurement database's file, connection settings and schema.

#include "database/measurement_database.h"

#include "database/hour_rollups.h"

#include "common/worker_thread.h"
#include "identities/timestamp_text.h"
#include "platform/local_time.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <system_error>

namespace hygrowart {

namespace {

// Every table and index; each is created only when missing, so an existing file keeps its tables.
constexpr std::string_view SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS metadata (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS devices (
    device_key TEXT PRIMARY KEY,
    ble_address TEXT,
    ble_name TEXT,
    display_name TEXT NOT NULL,
    model TEXT,
    identity_source TEXT NOT NULL DEFAULT '',
    first_minute INTEGER,
    last_minute INTEGER
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_devices_address ON devices (ble_address)
    WHERE ble_address IS NOT NULL AND ble_address <> '';
CREATE INDEX IF NOT EXISTS idx_devices_display_name ON devices (display_name COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS import_runs (
    id INTEGER PRIMARY KEY,
    source_kind TEXT NOT NULL,
    source_key TEXT NOT NULL UNIQUE,
    source_path TEXT NOT NULL,
    started_at TEXT NOT NULL,
    completed_at TEXT,
    rows_read INTEGER NOT NULL DEFAULT 0,
    rows_valid INTEGER NOT NULL DEFAULT 0,
    variants_added INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL,
    assumptions TEXT NOT NULL DEFAULT '',
    detail_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS measurement_variants (
    id INTEGER PRIMARY KEY,
    device_key TEXT NOT NULL REFERENCES devices (device_key),
    minute_epoch INTEGER NOT NULL,
    temperature_milli INTEGER NOT NULL,
    humidity_milli INTEGER NOT NULL,
    battery_tenth INTEGER,
    rssi_tenth INTEGER,
    source_mask INTEGER NOT NULL,
    first_import_id INTEGER REFERENCES import_runs (id),
    first_source_ref TEXT NOT NULL DEFAULT '',
    UNIQUE (device_key, minute_epoch, temperature_milli, humidity_milli)
);
CREATE INDEX IF NOT EXISTS idx_variants_device_minute ON measurement_variants (device_key, minute_epoch);
CREATE INDEX IF NOT EXISTS idx_variants_source_device_minute
    ON measurement_variants (source_mask, device_key, minute_epoch);
CREATE TABLE IF NOT EXISTS measurement_transport_sources (
    variant_id INTEGER NOT NULL REFERENCES measurement_variants (id) ON DELETE CASCADE,
    source_ref TEXT NOT NULL,
    first_received_at TEXT NOT NULL,
    last_received_at TEXT NOT NULL,
    receipt_count INTEGER NOT NULL DEFAULT 1,
    PRIMARY KEY (variant_id, source_ref)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_transport_sources_ref ON measurement_transport_sources (source_ref, variant_id);
CREATE TABLE IF NOT EXISTS minute_measurements (
    device_key TEXT NOT NULL REFERENCES devices (device_key),
    minute_epoch INTEGER NOT NULL,
    temperature_c REAL NOT NULL,
    humidity_percent REAL NOT NULL,
    battery_percent REAL,
    rssi_dbm REAL,
    variant_count INTEGER NOT NULL,
    source_mask INTEGER NOT NULL,
    PRIMARY KEY (device_key, minute_epoch)
);
CREATE INDEX IF NOT EXISTS idx_minutes_time ON minute_measurements (minute_epoch);
CREATE TABLE IF NOT EXISTS device_source_stats (
    device_key TEXT NOT NULL REFERENCES devices (device_key),
    source_mask INTEGER NOT NULL,
    minute_count INTEGER NOT NULL,
    first_minute INTEGER,
    last_minute INTEGER,
    refreshed_at TEXT NOT NULL,
    PRIMARY KEY (device_key, source_mask)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_device_source_stats_source ON device_source_stats (source_mask, device_key);
CREATE TABLE IF NOT EXISTS ventilation_events (
    id INTEGER PRIMARY KEY,
    detector_version TEXT NOT NULL,
    device_key TEXT NOT NULL REFERENCES devices (device_key),
    start_minute INTEGER NOT NULL,
    end_minute INTEGER NOT NULL,
    direction TEXT NOT NULL,
    confidence TEXT NOT NULL,
    score REAL NOT NULL,
    delta_temperature_c REAL,
    delta_humidity_percent REAL,
    delta_absolute_humidity_g_m3 REAL,
    outdoor_support INTEGER NOT NULL DEFAULT 0,
    simultaneous_devices INTEGER NOT NULL DEFAULT 1,
    explanation TEXT NOT NULL,
    UNIQUE (detector_version, device_key, start_minute)
);
CREATE INDEX IF NOT EXISTS idx_ventilation_events_time ON ventilation_events (start_minute);
CREATE TABLE IF NOT EXISTS hour_rollups (
    device_key TEXT NOT NULL,
    source INTEGER NOT NULL,
    hour_epoch INTEGER NOT NULL,
    first_minute INTEGER NOT NULL,
    minute_count INTEGER NOT NULL,
    variant_count INTEGER NOT NULL,
    temperature_sum REAL NOT NULL,
    temperature_min REAL NOT NULL,
    temperature_max REAL NOT NULL,
    humidity_sum REAL NOT NULL,
    humidity_min REAL NOT NULL,
    humidity_max REAL NOT NULL,
    battery_count INTEGER NOT NULL,
    battery_sum REAL,
    battery_min REAL,
    battery_max REAL,
    rssi_count INTEGER NOT NULL,
    rssi_sum REAL,
    rssi_min REAL,
    rssi_max REAL,
    PRIMARY KEY (device_key, source, hour_epoch)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS phone_table_marks (
    backup_key TEXT NOT NULL,
    table_name TEXT NOT NULL,
    device_key TEXT NOT NULL,
    last_rowid INTEGER NOT NULL,
    row_count INTEGER NOT NULL,
    tail_sha256 TEXT NOT NULL,
    PRIMARY KEY (backup_key, table_name)
) WITHOUT ROWID;
)sql";

} // namespace

// An empty clock falls back to the system clock, so _now_text can call _clock without a check, and
// a caller may pass its own clock to set the time. The folder has to exist before _create_schema
// connects, because SQLite creates a missing database file but no missing folder. Throws when the
// folder, the file or the schema cannot be made, so a finished object has its tables.
MeasurementDatabase::MeasurementDatabase(std::filesystem::path path, Clock clock)
    : _path(std::move(path)), _clock(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); }))
{
    // A bare file name such as "data.db" has an empty parent path, for which there is no folder to
    // make; the file then lands in the working directory.
    if (_path.has_parent_path()) {
        std::error_code error;
        // Reports no error when the folder is already there, although it returns false then, so
        // the error code is tested and not the return value.
        std::filesystem::create_directories(_path.parent_path(), error);
        if (error) {
            throw DatabaseError(
                "Der Ordner der Messdatenbank „" + sqlite_path(_path.parent_path()) + "“ kann nicht angelegt werden.");
        }
    }
    _create_schema();
}

SqliteConnection MeasurementDatabase::connect(bool read_only) const
{
    // A read-only connection opens with SQLite's read-only flag, which does what a "mode=ro" URI
    // does without having to escape "?", "#" or "%" in the path.
    SqliteConnection connection(sqlite_path(_path),
        SqliteConnection::Options {
            .read_only = read_only, .create = !read_only, .busy_timeout_ms = read_only ? 30'000 : 60'000});
    // SQLite sets this per connection and normally leaves it off. Without it the REFERENCES
    // clauses go unchecked, and deleting a variant leaves its measurement_transport_sources rows
    // behind, as ON DELETE CASCADE does not run.
    connection.execute("PRAGMA foreign_keys=ON");
    connection.execute("PRAGMA busy_timeout=60000");
    if (read_only) {
        // A read on a worker (a view's query, an export) gives up when the program ends.
        connection.give_up_on(current_worker_stop_token(), 60'000);
        // Readers leave here because moving a file out of write-ahead logging writes to it, which
        // a read-only connection cannot do.
        return connection;
    }
    // Throws when the file stays in write-ahead logging, so no writer gets a connection in that
    // mode.
    use_rollback_journal(connection, WAL_REFUSED);
    connection.execute("PRAGMA synchronous=NORMAL");
    // Changing temp_store drops the temporary tables a connection already has, so it is set here,
    // before the caller can create any.
    connection.execute("PRAGMA temp_store=MEMORY");
    return connection;
}

// Brings a new or an existing file to the full set of tables in one transaction. Its BEGIN
// IMMEDIATE makes a second process that starts at the same moment wait and then see the finished
// tables. If anything throws before the commit, the transaction's destructor rolls all of it back.
void MeasurementDatabase::_create_schema()
{
    SqliteConnection connection = connect();
    SqliteTransaction transaction(connection);
    const auto has_table = [&connection](std::string_view name) {
        return connection.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1")
            .bind(1, name)
            .step();
    };
    // Both questions are asked before SCHEMA_SQL runs, because afterwards both tables exist. The
    // && keeps the second query away from a missing table, where it would fail, and EXISTS stops
    // at the first row, however large the table is.
    const bool had_minutes = has_table("minute_measurements")
        && connection.query_text("SELECT EXISTS (SELECT 1 FROM minute_measurements)") == "1";
    const bool had_rollups = has_table("hour_rollups");
    connection.execute(SCHEMA_SQL);
    // A store from before the hourly summaries gets them built in the background; until then its
    // views read the minutes.
    if (!had_rollups) {
        // A new file has neither table and is marked built, as it holds no minutes to sum up; a
        // file with minutes but no hour_rollups is marked unbuilt; one that already has
        // hour_rollups never gets here. The mark has to commit together with the new table: if the
        // program stopped between the two, the next start would find hour_rollups and set no mark.
        if (had_minutes) {
            rollups::mark_unbuilt(connection);
        } else {
            rollups::mark_built(connection);
        }
    }
    // Needs the metadata table that SCHEMA_SQL has just ensured. The row is written at every
    // start, which works because write_metadata replaces an existing key.
    write_metadata(connection, "schema_version", SCHEMA_VERSION);
    transaction.commit();
}

std::string MeasurementDatabase::_now_text() const
{
    const Timestamp now = _clock();
    // Rounds down, also before 1970: 1.9 s becomes 1 and -0.5 s becomes -1, where a plain cast
    // would give 0. The offset is then looked up for this same instant and not for a second
    // reading of the clock, so text and offset agree around a daylight-saving change.
    const std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    return timestamp_text_with_offset(now, local_time_fields(seconds).utc_offset_seconds);
}

} // namespace hygrowart
