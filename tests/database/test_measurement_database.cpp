/*
 * Exercises the SQLite measurement store against real files in a temporary folder, from the schema
 * up to live ingest. The fixture tests share one store, a fixed clock and the Berlin time zone;
 * they write through batches of journal rows or through a connection of their own, then read the
 * tables back with separate SQL. A reading passes from a JSON object to a journal row, then to a
 * variant, a receipt, an averaged minute and a source index entry, and the tests check these
 * stages against one another. The tests outside the fixture cover opening foreign files and the
 * functions that normalise keys, numbers, times and paths. Helpers that open their own connection
 * see committed data alone, so a test has to commit before it counts.
 */
#include "database/measurement_database.h"

#include "common/sha256.h"
#include "common/worker_thread.h"
#include "support/scoped_time_zone.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>

using namespace hygrowart;
using json = nlohmann::ordered_json;

namespace {

// Both devices are told apart by address alone, as the readings share one Bluetooth name. In text
// order the second address comes before the first, which decides the sequence wherever a query
// sorts by device key.
constexpr const char* ADDRESS = "A4:C1:38:12:34:AB";
constexpr const char* OTHER_ADDRESS = "A4:C1:38:00:00:01";

// 2024-05-01T12:00:00+02:00
constexpr std::int64_t MINUTE = 1'714'557'600 / 60;

// Builds one journal object with battery 87 % and signal -71 dBm fixed. A test that needs another
// value, a null or an absent field changes the returned object by key before adding it.
json reading(const char* timestamp, double temperature, double humidity, const char* address = ADDRESS)
{
    return json {{"timestamp", timestamp}, {"address", address}, {"name", "GVH5075_34AB"},
        {"temperature_c", temperature}, {"relative_humidity_percent", humidity}, {"battery_percent", 87},
        {"rssi_dbm", -71}, {"manufacturer_data_hex", "88EC00030D7A5700"}, {"source", "advertisement"}};
}

JournalRow row_of(const json& object)
{
    return JournalRow::from_json(object);
}

// The base for tests that need an open store. The members depend on one another in declaration
// order: the path needs the folder, and the clock handed to the store reads the fixture's time, so
// the store is declared last and destroyed first.
class DatabaseTest : public ::testing::Test {
protected:
    // The clock captures the fixture and reads its time at the moment of the call, so a test that
    // advances the time moves the receipt stamps of later batches without building a new store.
    DatabaseTest() : _database(db_path(), [this] { return _now; }) { }

    // The folder "nested" does not exist beforehand, so constructing the store also has to create
    // the parent directory of its file.
    std::filesystem::path db_path() const
    {
        return std::filesystem::path(_folder.path().toStdString()) / "nested" / "govee-measurements.sqlite3";
    }

    // Runs a query whose first row holds one number and returns it. The connection is new and
    // read-only, so uncommitted changes of another connection do not show. The query must yield a
    // row, as COUNT and MIN do even over an empty table.
    std::int64_t count(const std::string& sql)
    {
        SqliteConnection connection = _database.connect(true);
        SqliteStatement statement = connection.prepare(sql);
        statement.step();
        return statement.column_int64(0);
    }

    // Sends the objects as one batch and hands back the store's return value. With the source
    // reference left empty, the receipt is filed under the row's own "source" field, here
    // "advertisement".
    std::int64_t add(std::initializer_list<json> objects, std::string_view source_ref = {})
    {
        std::vector<JournalRow> rows;
        for (const json& object : objects) {
            rows.push_back(row_of(object));
        }
        return _database.add_live_rows(rows, source_ref);
    }

    // Battery and signal are optional because their columns may be NULL: a minute can have a
    // temperature and humidity while no variant in it knows the other two.
    struct MinuteRow {
        double temperature_c;
        double humidity_percent;
        std::optional<double> battery_percent;
        std::optional<double> rssi_dbm;
        std::int64_t variant_count;
        std::int64_t source_mask;
    };

    // Reads the averaged row of one device and minute. The key has to be in its stored form, for
    // example the address in capitals with colons, since it is compared as it stands.
    std::optional<MinuteRow> minute_row(const std::string& key, std::int64_t minute)
    {
        SqliteConnection connection = _database.connect(true);
        SqliteStatement statement = connection.prepare("SELECT temperature_c, humidity_percent, battery_percent, "
                                                       "rssi_dbm, variant_count, source_mask FROM minute_measurements "
                                                       "WHERE device_key = ?1 AND minute_epoch = ?2");
        statement.bind(1, key).bind(2, minute);
        // No row is an answer here and not an error, so callers get an empty optional. Tests that
        // go straight to a field take the row's presence for granted.
        if (!statement.step()) {
            return std::nullopt;
        }
        return MinuteRow {statement.column_double(0), statement.column_double(1), statement.column_optional_double(2),
            statement.column_optional_double(3), statement.column_int64(4), statement.column_int64(5)};
    }

    // Receipt times are written in local time.
    hygrowart::testing::ScopedTimeZone _zone {"Europe/Berlin"};
    // The directory goes away with the fixture, so each test starts from a new database file.
    QTemporaryDir _folder;
    // Forty minutes after the base minute of the readings, so a stored receipt time cannot be
    // mistaken for the measuring time.
    Timestamp _now = Timestamp {std::chrono::seconds(1'714'560'000)}; // 2024-05-01T12:40:00+02:00
    // Must stay below the folder, the time and the zone: its constructor already uses the path and
    // may ask the clock.
    MeasurementDatabase _database;
};

// --- Schema ---

struct ExpectedColumn {
    const char* name;
    const char* type;
    // Compared with what SQLite reports as declared. In an ordinary table a primary key does not
    // by itself count as NOT NULL, which is why "device_key" of the devices table stands with
    // false.
    bool not_null;
    const char* default_value; // as SQLite reports it; nullptr for none
    // Zero for a column outside the primary key, otherwise its place in it counted from one. A key
    // of two columns therefore shows 1 and 2.
    int primary_key_position;
};

// clang-format off
const std::map<std::string, std::vector<ExpectedColumn>> EXPECTED_TABLES = {
    {"metadata", {
        {"key", "TEXT", false, nullptr, 1},
        {"value", "TEXT", true, nullptr, 0}}},
    {"devices", {
        {"device_key", "TEXT", false, nullptr, 1},
        {"ble_address", "TEXT", false, nullptr, 0},
        {"ble_name", "TEXT", false, nullptr, 0},
        {"display_name", "TEXT", true, nullptr, 0},
        {"model", "TEXT", false, nullptr, 0},
        {"identity_source", "TEXT", true, "''", 0},
        {"first_minute", "INTEGER", false, nullptr, 0},
        {"last_minute", "INTEGER", false, nullptr, 0}}},
    {"import_runs", {
        {"id", "INTEGER", false, nullptr, 1},
        {"source_kind", "TEXT", true, nullptr, 0},
        {"source_key", "TEXT", true, nullptr, 0},
        {"source_path", "TEXT", true, nullptr, 0},
        {"started_at", "TEXT", true, nullptr, 0},
        {"completed_at", "TEXT", false, nullptr, 0},
        {"rows_read", "INTEGER", true, "0", 0},
        {"rows_valid", "INTEGER", true, "0", 0},
        {"variants_added", "INTEGER", true, "0", 0},
        {"status", "TEXT", true, nullptr, 0},
        {"assumptions", "TEXT", true, "''", 0},
        {"detail_json", "TEXT", true, "'{}'", 0}}},
    {"measurement_variants", {
        {"id", "INTEGER", false, nullptr, 1},
        {"device_key", "TEXT", true, nullptr, 0},
        {"minute_epoch", "INTEGER", true, nullptr, 0},
        {"temperature_milli", "INTEGER", true, nullptr, 0},
        {"humidity_milli", "INTEGER", true, nullptr, 0},
        {"battery_tenth", "INTEGER", false, nullptr, 0},
        {"rssi_tenth", "INTEGER", false, nullptr, 0},
        {"source_mask", "INTEGER", true, nullptr, 0},
        {"first_import_id", "INTEGER", false, nullptr, 0},
        {"first_source_ref", "TEXT", true, "''", 0}}},
    {"measurement_transport_sources", {
        {"variant_id", "INTEGER", true, nullptr, 1},
        {"source_ref", "TEXT", true, nullptr, 2},
        {"first_received_at", "TEXT", true, nullptr, 0},
        {"last_received_at", "TEXT", true, nullptr, 0},
        {"receipt_count", "INTEGER", true, "1", 0}}},
    {"minute_measurements", {
        {"device_key", "TEXT", true, nullptr, 1},
        {"minute_epoch", "INTEGER", true, nullptr, 2},
        {"temperature_c", "REAL", true, nullptr, 0},
        {"humidity_percent", "REAL", true, nullptr, 0},
        {"battery_percent", "REAL", false, nullptr, 0},
        {"rssi_dbm", "REAL", false, nullptr, 0},
        {"variant_count", "INTEGER", true, nullptr, 0},
        {"source_mask", "INTEGER", true, nullptr, 0}}},
    {"device_source_stats", {
        {"device_key", "TEXT", true, nullptr, 1},
        {"source_mask", "INTEGER", true, nullptr, 2},
        {"minute_count", "INTEGER", true, nullptr, 0},
        {"first_minute", "INTEGER", false, nullptr, 0},
        {"last_minute", "INTEGER", false, nullptr, 0},
        {"refreshed_at", "TEXT", true, nullptr, 0}}},
    {"hour_rollups", {
        {"device_key", "TEXT", true, nullptr, 1},
        {"source", "INTEGER", true, nullptr, 2},
        {"hour_epoch", "INTEGER", true, nullptr, 3},
        {"first_minute", "INTEGER", true, nullptr, 0},
        {"minute_count", "INTEGER", true, nullptr, 0},
        {"variant_count", "INTEGER", true, nullptr, 0},
        {"temperature_sum", "REAL", true, nullptr, 0},
        {"temperature_min", "REAL", true, nullptr, 0},
        {"temperature_max", "REAL", true, nullptr, 0},
        {"humidity_sum", "REAL", true, nullptr, 0},
        {"humidity_min", "REAL", true, nullptr, 0},
        {"humidity_max", "REAL", true, nullptr, 0},
        {"battery_count", "INTEGER", true, nullptr, 0},
        {"battery_sum", "REAL", false, nullptr, 0},
        {"battery_min", "REAL", false, nullptr, 0},
        {"battery_max", "REAL", false, nullptr, 0},
        {"rssi_count", "INTEGER", true, nullptr, 0},
        {"rssi_sum", "REAL", false, nullptr, 0},
        {"rssi_min", "REAL", false, nullptr, 0},
        {"rssi_max", "REAL", false, nullptr, 0}}},
    {"phone_table_marks", {
        {"backup_key", "TEXT", true, nullptr, 1},
        {"table_name", "TEXT", true, nullptr, 2},
        {"device_key", "TEXT", true, nullptr, 0},
        {"last_rowid", "INTEGER", true, nullptr, 0},
        {"row_count", "INTEGER", true, nullptr, 0},
        {"tail_sha256", "TEXT", true, nullptr, 0}}},
    {"ventilation_events", {
        {"id", "INTEGER", false, nullptr, 1},
        {"detector_version", "TEXT", true, nullptr, 0},
        {"device_key", "TEXT", true, nullptr, 0},
        {"start_minute", "INTEGER", true, nullptr, 0},
        {"end_minute", "INTEGER", true, nullptr, 0},
        {"direction", "TEXT", true, nullptr, 0},
        {"confidence", "TEXT", true, nullptr, 0},
        {"score", "REAL", true, nullptr, 0},
        {"delta_temperature_c", "REAL", false, nullptr, 0},
        {"delta_humidity_percent", "REAL", false, nullptr, 0},
        {"delta_absolute_humidity_g_m3", "REAL", false, nullptr, 0},
        {"outdoor_support", "INTEGER", true, "0", 0},
        {"simultaneous_devices", "INTEGER", true, "1", 0},
        {"explanation", "TEXT", true, nullptr, 0}}},
};

struct ExpectedIndex {
    const char* table;
    const char* name;
    bool unique;
    // True for an index with a WHERE clause, which covers just the rows that meet it.
    bool partial;
    std::vector<std::string> columns;
    // The collation of the leading column. NOCASE makes the index on display names ignore the case
    // of ASCII letters, BINARY compares bytes.
    const char* first_collation;
};

// The entries are looked up by name, so their order is free, but their number is compared with the
// database. A new named index in the schema needs an entry here.
const std::vector<ExpectedIndex> EXPECTED_INDEXES = {
    {"devices", "idx_devices_address", true, true, {"ble_address"}, "BINARY"},
    {"devices", "idx_devices_display_name", false, false, {"display_name"}, "NOCASE"},
    {"measurement_variants", "idx_variants_device_minute", false, false, {"device_key", "minute_epoch"}, "BINARY"},
    {"measurement_variants", "idx_variants_source_device_minute", false, false,
        {"source_mask", "device_key", "minute_epoch"}, "BINARY"},
    {"measurement_transport_sources", "idx_transport_sources_ref", false, false, {"source_ref", "variant_id"}, "BINARY"},
    {"minute_measurements", "idx_minutes_time", false, false, {"minute_epoch"}, "BINARY"},
    {"device_source_stats", "idx_device_source_stats_source", false, false, {"source_mask", "device_key"}, "BINARY"},
    {"ventilation_events", "idx_ventilation_events_time", false, false, {"start_minute"}, "BINARY"},
};
// clang-format on

TEST_F(DatabaseTest, CreatesEveryTableColumnByColumn)
{
    // A fatal check, because the read-only connections below need the file that the fixture's
    // constructor is to create.
    ASSERT_TRUE(std::filesystem::exists(db_path()));
    SqliteConnection connection = _database.connect(true);
    // Sorting by name gives the same order as the keys of the expected map, so the two lists can
    // be compared directly. SQLite's own tables would appear here too: declaring an id with
    // AUTOINCREMENT would add sqlite_sequence and fail the comparison.
    SqliteStatement tables = connection.prepare("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name");
    std::vector<std::string> names;
    while (tables.step()) {
        names.push_back(tables.column_text(0));
    }
    std::vector<std::string> expected_names;
    for (const auto& [name, columns] : EXPECTED_TABLES) {
        expected_names.push_back(name);
    }
    EXPECT_EQ(names, expected_names);

    for (const auto& [table, columns] : EXPECTED_TABLES) {
        SCOPED_TRACE(table);
        // Ordering by cid walks the columns as declared, so a column that has moved fails as well
        // as one that has changed. The name notnull is quoted because it is an SQL keyword.
        SqliteStatement info = connection.prepare(
            "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid");
        info.bind(1, table);
        std::size_t index = 0;
        while (info.step()) {
            // Stops before the access below would run past the expected columns when the table has
            // more of them. Too few columns show up after the loop, where the count is compared.
            ASSERT_LT(index, columns.size());
            const ExpectedColumn& column = columns[index++];
            SCOPED_TRACE(column.name);
            EXPECT_EQ(info.column_text(0), column.name);
            EXPECT_EQ(info.column_text(1), column.type);
            EXPECT_EQ(info.column_int64(2) != 0, column.not_null);
            // No default is reported as SQL NULL, while a default of empty text is reported as the
            // SQL literal with its two quotes. The two cases must not be merged, as they mean
            // different things for an insert that omits the column.
            if (column.default_value == nullptr) {
                EXPECT_TRUE(info.is_null(3));
            } else {
                EXPECT_EQ(info.column_text(3), column.default_value);
            }
            EXPECT_EQ(info.column_int64(4), column.primary_key_position);
        }
        EXPECT_EQ(index, columns.size());
    }
}

TEST_F(DatabaseTest, KeysWithoutRowIdsAndUniqueConstraints)
{
    SqliteConnection connection = _database.connect(true);
    // The column wr is 1 for tables declared WITHOUT ROWID. Limiting the query to the schema
    // "main" leaves out temporary tables.
    SqliteStatement without_rowid
        = connection.prepare("SELECT name FROM pragma_table_list WHERE wr = 1 AND schema = 'main' ORDER BY name");
    std::vector<std::string> names;
    while (without_rowid.step()) {
        names.push_back(without_rowid.column_text(0));
    }
    EXPECT_EQ(names,
        (std::vector<std::string> {
            "device_source_stats", "hour_rollups", "measurement_transport_sources", "phone_table_marks"}));

    // Unique constraints show as automatic indexes: table → their column lists.
    const std::map<std::string, std::vector<std::vector<std::string>>> expected_unique = {
        {"import_runs", {{"source_key"}}},
        {"measurement_variants", {{"device_key", "minute_epoch", "temperature_milli", "humidity_milli"}}},
        {"ventilation_events", {{"detector_version", "device_key", "start_minute"}}},
    };
    for (const auto& [table, expected] : expected_unique) {
        SCOPED_TRACE(table);
        // Origin "u" marks indexes that come from a UNIQUE constraint; those from CREATE INDEX
        // carry "c" and those from a primary key "pk". The variants' constraint is what later
        // makes a repeated temperature and humidity pair in one minute hit the existing row.
        SqliteStatement list
            = connection.prepare("SELECT name FROM pragma_index_list(?1) WHERE origin = 'u' ORDER BY name");
        list.bind(1, table);
        std::vector<std::vector<std::string>> found;
        while (list.step()) {
            // Ordered by position in the index, because the sequence of columns decides which
            // lookups the index can serve.
            SqliteStatement info = connection.prepare("SELECT name FROM pragma_index_info(?1) ORDER BY seqno");
            info.bind(1, list.column_text(0));
            std::vector<std::string> columns;
            while (info.step()) {
                columns.push_back(info.column_text(0));
            }
            found.push_back(columns);
        }
        EXPECT_EQ(found, expected);
    }
}

TEST_F(DatabaseTest, CreatesNamedIndexesAsDefined)
{
    SqliteConnection connection = _database.connect(true);
    // Automatic indexes have no SQL text of their own, so the condition counts the ones made by
    // CREATE INDEX. Together with the lookup by name below, this notices both a missing and an
    // extra index.
    EXPECT_EQ(connection.query_text("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL"),
        std::to_string(EXPECTED_INDEXES.size()));
    for (const ExpectedIndex& index : EXPECTED_INDEXES) {
        SCOPED_TRACE(index.name);
        SqliteStatement list
            = connection.prepare("SELECT \"unique\", partial FROM pragma_index_list(?1) WHERE name = ?2");
        list.bind(1, index.table).bind(2, index.name);
        // Fatal for this test, since the two column reads that follow need a current row.
        ASSERT_TRUE(list.step());
        EXPECT_EQ(list.column_int64(0) != 0, index.unique);
        EXPECT_EQ(list.column_int64(1) != 0, index.partial);
        SqliteStatement info
            = connection.prepare("SELECT name, coll FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno");
        info.bind(1, index.name);
        std::vector<std::string> columns;
        std::string first_collation;
        while (info.step()) {
            if (columns.empty()) {
                first_collation = info.column_text(1);
            }
            columns.push_back(info.column_text(0));
        }
        EXPECT_EQ(columns, index.columns);
        EXPECT_EQ(first_collation, index.first_collation);
    }
}

TEST_F(DatabaseTest, ForeignKeysAndCascade)
{
    SqliteConnection connection = _database.connect(true);
    // The defaulted comparison lets the whole list be checked at once, including how many
    // references there are.
    struct ForeignKey {
        std::string table, from, to_table, to_column, on_delete;
        bool operator==(const ForeignKey&) const = default;
    };
    std::vector<ForeignKey> found;
    // The found entries keep the order of this list and, within a table, that of the referencing
    // column. The expected list has to follow the same order, so first_import_id comes after
    // device_key.
    for (const char* table : {"measurement_variants", "measurement_transport_sources", "minute_measurements",
             "device_source_stats", "ventilation_events"}) {
        SqliteStatement list = connection.prepare(
            "SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list(?1) ORDER BY \"from\"");
        list.bind(1, table);
        while (list.step()) {
            // A reference to the primary key without a named column reports no target column.
            found.push_back(
                {table, list.column_text(1), list.column_text(0), list.column_text(2), list.column_text(3)});
        }
    }
    const std::vector<ForeignKey> expected = {
        {"measurement_variants", "device_key", "devices", "device_key", "NO ACTION"},
        {"measurement_variants", "first_import_id", "import_runs", "id", "NO ACTION"},
        {"measurement_transport_sources", "variant_id", "measurement_variants", "id", "CASCADE"},
        {"minute_measurements", "device_key", "devices", "device_key", "NO ACTION"},
        {"device_source_stats", "device_key", "devices", "device_key", "NO ACTION"},
        {"ventilation_events", "device_key", "devices", "device_key", "NO ACTION"},
    };
    // CASCADE stands on the receipts alone: deleting a variant takes its receipts along, whereas a
    // device with variants or minutes cannot be deleted before them. This holds on connections
    // that have foreign keys switched on, which is a setting per connection in SQLite.
    EXPECT_EQ(found, expected);
}

TEST_F(DatabaseTest, ConnectionSettingsAndSchemaVersion)
{
    // Foreign keys, the time-out and the journal mode must hold for both kinds of connection. The
    // two settings that matter for writing are looked at on the writable one.
    for (const bool read_only : {false, true}) {
        SCOPED_TRACE(read_only);
        SqliteConnection connection = _database.connect(read_only);
        EXPECT_EQ(connection.query_text("PRAGMA foreign_keys"), "1");
        EXPECT_EQ(connection.query_text("PRAGMA busy_timeout"), "60000");
        EXPECT_EQ(connection.query_text("PRAGMA journal_mode"), "delete");
        if (!read_only) {
            EXPECT_EQ(connection.query_text("PRAGMA synchronous"), "1"); // NORMAL
            EXPECT_EQ(connection.query_text("PRAGMA temp_store"), "2"); // MEMORY
        }
    }
    {
        SqliteConnection connection = _database.connect();
        EXPECT_EQ(connection.query_text("SELECT value FROM metadata WHERE key = 'schema_version'"), "4");
        // A new store has nothing to summarise yet.
        EXPECT_EQ(connection.query_text("SELECT value FROM metadata WHERE key = 'hour_rollups'"), "built");
        // The update has no condition, so it overwrites the state of the hourly summaries along
        // with the version. The additional table serves as a mark that shows whether the file was
        // kept or built anew.
        connection.execute("UPDATE metadata SET value = '2'; CREATE TABLE extra (x)");
    }
    // A new store on an existing file stamps the version again and keeps what is there.
    const MeasurementDatabase again(db_path());
    // The value is text and is converted to a number on reading, so "4" compares equal to 4.
    // Seeing 4 where 2 was written shows that opening the file stamped it.
    EXPECT_EQ(count("SELECT value FROM metadata WHERE key = 'schema_version'"), 4);
    // Besides the version only the state of the hourly summaries.
    EXPECT_EQ(count("SELECT COUNT(*) FROM metadata WHERE key <> 'hour_rollups'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'extra'"), 1);
}

// A view's read on a worker waits for a writer as long as the busy time-out allows, but no longer
// than its worker lives: quitting must not wait a minute for another process's import.
TEST_F(DatabaseTest, AReadOnAWorkerGivesUpItsWaitForAWriterWhenTheWorkerStops)
{
    // In rollback-journal mode an exclusive transaction shuts out readers too, so the summary
    // below cannot begin. Under WAL readers would pass, and the test would have nothing to wait
    // for.
    SqliteConnection writer = _database.connect();
    writer.execute("BEGIN EXCLUSIVE");
    // The mutex and the text are declared before the worker because its function refers to them;
    // they must outlive it even when a fatal check leaves the test early.
    std::mutex mutex;
    std::string error;
    WorkerThread worker;
    // The stop token is not handed on, so the database call has to learn by itself that the worker
    // it runs on is to stop. The exception is caught inside the worker and its text kept for the
    // check at the end.
    worker.start("Lesen", [&](std::stop_token) {
        try {
            _database.summary();
        } catch (const std::exception& failure) {
            const std::lock_guard lock(mutex);
            error = failure.what();
        }
    });
    // Still waiting for the writer after a while; then the program ends.
    EXPECT_FALSE(worker.wait_finished(std::chrono::milliseconds(300)));
    // From here the writer still holds its lock. The read can therefore end in no other way than
    // by giving up, well before the 60 s have passed if the next check is to succeed.
    worker.request_stop();
    ASSERT_TRUE(worker.wait_finished(std::chrono::seconds(20))); // the busy time-out is 60 s
    worker.stop();
    // Read without the mutex, which is possible because the worker has finished and been stopped.
    // An empty text would mean that the read had succeeded despite the lock.
    EXPECT_NE(error.find("ist durch einen anderen Zugriff gesperrt"), std::string::npos) << error;

    // A worker that goes on waits until the writer is done, and then reads.
    std::optional<DatabaseSummary> summary;
    WorkerThread patient;
    // The result is assigned in the worker and read after it has stopped; the variable stands
    // before the worker so that it outlives the function that writes to it.
    patient.start("Lesen", [&](std::stop_token) { summary = _database.summary(); });
    EXPECT_FALSE(patient.wait_finished(std::chrono::milliseconds(300)));
    // Nothing was changed in the transaction, so the commit merely releases the lock. The waiting
    // read then goes through without being asked again.
    writer.execute("COMMIT");
    ASSERT_TRUE(patient.wait_finished(std::chrono::seconds(20)));
    patient.stop();
    EXPECT_TRUE(summary.has_value());
}

// The read-only setting must hold in SQLite itself and not by convention, and the failure has to
// arrive as the store's exception with its German text.
TEST_F(DatabaseTest, ReadOnlyConnectionRefusesWritesInGerman)
{
    SqliteConnection connection = _database.connect(true);
    try {
        connection.execute("INSERT INTO metadata (key, value) VALUES ('a', 'b')");
        FAIL() << "write accepted";
    } catch (const DatabaseError& error) {
        EXPECT_NE(std::string(error.what()).find("schreibgeschützt"), std::string::npos) << error.what();
    }
}

// --- Files that are not for this store ---

TEST(MeasurementDatabaseFile, RefusesAFileThatIsNotSQLite)
{
    QTemporaryDir folder;
    const std::filesystem::path path = std::filesystem::path(folder.path().toStdString()) / "not.sqlite3";
    {
        // The inner block closes the stream, so all bytes are on disk before the store looks at
        // the file. The content matters: SQLite takes a file of zero bytes for an empty database
        // and would open it.
        std::ofstream file(path, std::ios::binary);
        file << std::string(4096, 'x');
    }
    try {
        MeasurementDatabase database(path);
        FAIL() << "opened";
    } catch (const DatabaseError& error) {
        EXPECT_NE(std::string(error.what()).find("ist keine SQLite-Datenbank"), std::string::npos) << error.what();
    }
    // Refusing is not enough: the file belongs to something else, so its 4096 bytes must be the
    // same as before, without a header or schema written over them.
    std::ifstream file(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, std::string(4096, 'x'));
}

TEST(MeasurementDatabaseFile, LeavesWalWhenItCanAndRefusesItWhenItCannot)
{
    QTemporaryDir folder;
    const std::filesystem::path path = std::filesystem::path(folder.path().toStdString()) / "wal.sqlite3";
    // Leaves a database behind whose header says WAL, a mode that lasts beyond the connection that
    // set it. The connection ends with the function, so nobody holds the file when the store opens
    // it.
    const auto make_wal = [&path] {
        SqliteConnection raw(path.string(), {.create = true});
        EXPECT_EQ(raw.query_text("PRAGMA journal_mode=WAL"), "wal");
        raw.execute("CREATE TABLE IF NOT EXISTS foreign_table (x)");
    };
    make_wal();
    // Alone with the file, the store switches it back to the rollback journal.
    {
        // Leaving WAL needs exclusive access to the file, which is available here because no other
        // connection is open.
        const MeasurementDatabase database(path);
        EXPECT_EQ(database.connect().query_text("PRAGMA journal_mode"), "delete");
    }

    // A second connection that stays open to the end of the test. As long as it does, the store
    // cannot get the exclusive access it needs to change the mode.
    SqliteConnection raw(path.string(), {});
    EXPECT_EQ(raw.query_text("PRAGMA journal_mode=WAL"), "wal");
    raw.query_text("SELECT COUNT(*) FROM foreign_table"); // keeps the file open in WAL mode
    const auto started = std::chrono::steady_clock::now();
    try {
        MeasurementDatabase database(path);
        FAIL() << "opened in WAL mode";
    } catch (const DatabaseError& error) {
        EXPECT_STREQ(error.what(), "SQLite-WAL ist für Hygrowart ausdrücklich deaktiviert.");
    }
    // Ten seconds is well below the busy time-out of 60 s, so the refusal may not come from
    // sitting out that time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The failed opening must leave the other user's mode as it was.
    EXPECT_EQ(raw.query_text("PRAGMA journal_mode"), "wal");
}

// --- Keys and readers ---

TEST(DatabaseNormalization, Addresses)
{
    // One rule yields all the results: collect the hexadecimal digits, require at least twelve,
    // keep the last twelve and write them as pairs in capitals. "GVH5075_1234" has eight such
    // digits, 5075 and 1234, and so gives no address.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a4c1381234ab", "A4:C1:38:12:34:AB"},
        {"A4-C1-38-12-34-AB", "A4:C1:38:12:34:AB"},
        {"A4:C1:38:12:34:AB", "A4:C1:38:12:34:AB"},
        {"Bad A4:C1:38:12:34:AB", "A4:C1:38:12:34:AB"}, // B, a and d count, but only the last twelve survive
        {"A4:C1:38:12:34:AB Bad", "13:81:23:4A:BB:AD"}, // hexadecimal letters behind the address shift it
        {"GVH5075_1234", ""},
        {"", ""},
        {"A4:C1:38:12:34:A", ""}, // eleven digits
        {"xx:A4:C1:38:12:34:AB:ü", "A4:C1:38:12:34:AB"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(normalize_address(input), expected) << input;
    }
}

TEST(DatabaseNormalization, NamesWithFullCaseFolding)
{
    // Outer white space goes, inner runs become one space, and full case folding may lengthen the
    // text, as when ß becomes ss. Umlauts and accents stay. Since names serve as device keys, a
    // change to this rule would split stored devices from their later readings.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" Außen  Nord ", "aussen nord"},
        {"STRASSE", "strasse"},
        {"Straße", "strasse"},
        {"GROẞ", "gross"}, // capital sharp s
        {"ﬁlter", "filter"}, // ligature
        {"Wohnzimmer\t\n Süd", "wohnzimmer süd"},
        {"ΣΊΣΥΦΟΣ", "σίσυφοσ"}, // final sigma folds like any sigma
        {"", ""},
        {"   ", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(normalize_name(input), expected) << input;
    }
}

TEST(DatabaseNormalization, DeviceKeys)
{
    // A usable address wins and the name is ignored. Otherwise the key is the normalised name
    // behind a prefix, which keeps it apart from address keys; an address text with too few digits
    // counts as none.
    EXPECT_EQ(_device_key("a4c1381234ab", "Außen"), "A4:C1:38:12:34:AB");
    EXPECT_EQ(_device_key("", " Außen  Nord "), "NAME:aussen nord");
    EXPECT_EQ(_device_key("GVH5075_1234", "Keller"), "NAME:keller");
}

TEST(DatabaseNormalization, SourceMaskValuesAndLabels)
{
    // The sources are the bits 1, 2 and 4, and a stored mask combines them from 1 to 7. The
    // function lists the masks that contain the given bit: for 2 these are 2, 3, 6 and 7.
    EXPECT_EQ(_source_mask_values(SOURCE_LIVE), (std::array<int, 4> {1, 3, 5, 7}));
    EXPECT_EQ(_source_mask_values(SOURCE_SMARTPHONE), (std::array<int, 4> {2, 3, 6, 7}));
    EXPECT_EQ(_source_mask_values(SOURCE_EMAIL), (std::array<int, 4> {4, 5, 6, 7}));
    // The argument must be exactly one known source. Zero names none, 3 is a combination of two,
    // and 8 and -1 lie outside the three bits.
    for (const int wrong : {0, 3, 8, -1}) {
        try {
            _source_mask_values(wrong);
            FAIL() << wrong;
        } catch (const DatabaseError& error) {
            EXPECT_EQ(std::string(error.what()), "Unbekannte Datenquelle: " + std::to_string(wrong));
        }
    }
    EXPECT_EQ(source_label(SOURCE_EMAIL), "E-Mail");
}

TEST(DatabaseNormalization, SafeFloat)
{
    // A comma counts as the decimal point, spaces around the number are dropped, and the rest must
    // be a number from its first to its last character. Words for infinity and NaN are refused,
    // and so is 1e999, which exceeds the range of a double. A refusal gives an empty optional,
    // never zero, which would pass for a real measurement.
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"21,5", 21.5},
        {" -3.25 ", -3.25},
        {"+1e2", 100.0},
        {"1,5E-1", 0.15},
        {".5", 0.5},
        {"7", 7.0},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1,2,3", std::nullopt},
        {"12 %", std::nullopt},
        {"nan", std::nullopt},
        {"-inf", std::nullopt},
        {"Infinity", std::nullopt},
        {"1e999", std::nullopt},
        {"+-1", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(_safe_float(input), expected) << input;
    }
}

TEST(DatabaseNormalization, LocalTimeStampsAsMinutesWithDaylightSaving)
{
    // These tests run without the fixture, so the zone has to be set here; otherwise the results
    // would follow the computer's own setting.
    const hygrowart::testing::ScopedTimeZone zone("Europe/Berlin");
    // Plain division cuts towards zero, which is right for the positive times in the table. The
    // case before 1970 has its result written out: 30 s before the epoch belongs to minute -1,
    // while cutting would give 0.
    const auto minute_of_utc = [](std::int64_t seconds) { return seconds / 60; };
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"2024-05-01T12:00:59", minute_of_utc(1'714'557'600)}, // summer time, seconds dropped
        {" 2024-05-01 12:00 ", minute_of_utc(1'714'557'600)},
        {"2024-05-01", minute_of_utc(1'714'514'400)}, // midnight local
        {"2024-01-15T08:30:00", minute_of_utc(1'705'303'800)}, // winter time
        {"2024-05-01T12:00:00Z", minute_of_utc(1'714'564'800)},
        {"2024-05-01T12:00:00+05:00", minute_of_utc(1'714'546'800)},
        // Autumn: 02:30 occurs twice; the first (summer time, 00:30 UTC) counts.
        {"2024-10-27T02:30:00", minute_of_utc(1'729'989'000)},
        // Spring: 02:30 does not exist; read with the winter offset in force before (01:30 UTC).
        {"2024-03-31T02:30:00", minute_of_utc(1'711'848'600)},
        {"1969-12-31T23:59:30Z", -1},
        {"01.05.2024 12:00", std::nullopt},
        {"2024-02-30", std::nullopt},
        {"", std::nullopt},
    };
    // A text with its own offset ignores the local zone, one without takes it. A date that does
    // not exist, such as 30 February, is refused and not moved on to March.
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(_local_naive_to_epoch_minute(input), expected) << input;
    }
}

// Every minute of the two nights in which the clock changes, in order as the rows of an export
// come, and then the same clock reading under other zones: each reading takes the offset the rule
// gives it, the hour that is skipped and the one that repeats included.
TEST(DatabaseNormalization, EveryMinuteOfTheChangeNightsAndAChangedZone)
{
    const hygrowart::testing::ScopedTimeZone zone("Europe/Berlin");
    // One entry per change night, with the offsets to UTC in seconds on either side of the change.
    const struct {
        const char* date;
        std::int64_t midnight_as_utc; // the clock reading 00:00 taken as UTC, in seconds
        std::int64_t offset_before;
        std::int64_t offset_after; // from 03:00 on; 02:xx takes the offset before
    } nights[] = {
        {"2024-03-31", 1'711'843'200, 3600, 7200},
        {"2024-10-27", 1'729'987'200, 7200, 3600},
    };
    // Walks 00:00 to 04:59 on both nights, which makes 600 readings in rising order and leads
    // across the change each time.
    for (const auto& night : nights) {
        for (int hour = 0; hour < 5; ++hour) {
            for (int minute = 0; minute < 60; ++minute) {
                char text[32];
                // The 30 seconds must not affect the result. The text takes 19 characters and its
                // end mark, so it fits the buffer.
                std::snprintf(text, sizeof text, "%sT%02d:%02d:30", night.date, hour, minute);
                const std::int64_t reading = night.midnight_as_utc + hour * 3600 + minute * 60 + 30;
                // On both nights 02:xx takes the offset from before the change. In autumn 02:30:30
                // taken as UTC is 1,729,996,230; less 7200 that is 1,729,989,030, or minute
                // 28,833,150, the first of the two passes through that hour.
                const std::int64_t offset = hour < 3 ? night.offset_before : night.offset_after;
                // Ends the test at the first wrong minute and names its text, instead of reporting
                // a whole shifted hour line by line.
                ASSERT_EQ(_local_naive_to_epoch_minute(text), (reading - offset) / 60) << text;
            }
        }
    }
    const std::int64_t noon_as_utc = 1'714'564'800; // 2024-05-01 12:00
    EXPECT_EQ(_local_naive_to_epoch_minute("2024-05-01T12:00:00"), (noon_as_utc - 7200) / 60);
    // May end the test at this point, so the checks that need nothing but the Berlin zone stand
    // before it.
    HYGROWART_SKIP_UNLESS_TIME_ZONE_SETTABLE();
    {
        // The zones are nested and undone in reverse order at the end of the block. The same clock
        // reading must give another minute as soon as the zone changes, so an offset remembered
        // for that day may not outlive the zone it was found under.
        const hygrowart::testing::ScopedTimeZone utc("UTC");
        EXPECT_EQ(_local_naive_to_epoch_minute("2024-05-01T12:00:00"), noon_as_utc / 60);
        const hygrowart::testing::ScopedTimeZone new_york("America/New_York");
        // New York is four hours behind UTC in May, so 12:30 there is 16:30 UTC: noon plus 1800 s
        // plus 14,400 s.
        EXPECT_EQ(_local_naive_to_epoch_minute("2024-05-01T12:30:00"), (noon_as_utc + 1800 + 4 * 3600) / 60);
    }
    // Berlin is in force again after the block, and 12:59 must come out as 10:59 UTC and not with
    // an offset left over from New York.
    EXPECT_EQ(_local_naive_to_epoch_minute("2024-05-01T12:59:00"), (noon_as_utc + 59 * 60 - 7200) / 60);
}

// Paths as the store and its files record them: UTF-8. A Windows name is UTF-16 and may hold an
// unpaired surrogate (NTFS allows it); that one keeps its three-byte form instead of failing.
TEST(DatabaseNormalization, PathTextIsUtf8AndKeepsAnUnpairedSurrogate)
{
#ifdef _WIN32
    // The literals are split before "b" because b is a hexadecimal digit and would otherwise be
    // read as part of the escape. The lone surrogate D800 becomes the three bytes ED A0 80.
    EXPECT_EQ(utf8_path_text(std::filesystem::path(L"M\u00e4rz\\a\xD800"
                                                   L"b.csv")),
        "M\xC3\xA4rz\\a\xED\xA0\x80"
        "b.csv");
    // The first two units form a valid pair and become one character of four bytes. The third has
    // no partner and is encoded by itself, so pairing has to be tried before the single form is
    // used.
    EXPECT_EQ(utf8_path_text(std::filesystem::path(L"\xD83D\xDE00\xDC00")), "\xF0\x9F\x98\x80\xED\xB0\x80");
#else
    // Elsewhere a path is a string of bytes already and passes unchanged, even with a byte such as
    // FF that is not valid UTF-8.
    EXPECT_EQ(utf8_path_text(std::filesystem::path("M\xC3\xA4rz/\xFF.csv")), "M\xC3\xA4rz/\xFF.csv");
#endif
}

TEST(DatabaseNormalization, ScalingRoundsHalvesToEven)
{
    // The inputs are exact in binary, so the products are true ties: 122.5 goes to the even 122
    // and 127.5 to the even 128. Rounding halves up would give 123 for the first and so another
    // stored value.
    EXPECT_EQ(scaled_integer(12.25, 10.0), 122);
    EXPECT_EQ(scaled_integer(12.75, 10.0), 128);
    EXPECT_EQ(scaled_integer(21.4375, 1000.0), 21438); // 21437.5 → even
    EXPECT_EQ(scaled_integer(-3.05, 1000.0), -3050);
    // Values that are not finite or do not fit the integer give no result. The ingest relies on
    // this to skip such rows, since converting them directly would be undefined in C++.
    EXPECT_EQ(scaled_integer(std::numeric_limits<double>::quiet_NaN(), 1000.0), std::nullopt);
    EXPECT_EQ(scaled_integer(std::numeric_limits<double>::infinity(), 1000.0), std::nullopt);
    EXPECT_EQ(scaled_integer(1e300, 1000.0), std::nullopt);
}

TEST(DatabaseNormalization, SourceKeyFollowsPathSizeAndModificationTime)
{
    QTemporaryDir folder;
    const std::filesystem::path base(folder.path().toStdString());
    const std::filesystem::path file = base / "Manifest.db";
    {
        // The block closes the file, so its size and modification time are settled before they are
        // read below.
        std::ofstream out(file, std::ios::binary);
        out << "eins";
    }
#ifdef _WIN32
    // MinGW's C++ library reads modification times through _wstat64, in whole seconds.
    struct _stat64 status { };
    ASSERT_EQ(::_wstat64(file.c_str(), &status), 0);
    const std::int64_t nanoseconds = static_cast<std::int64_t>(status.st_mtime) * 1'000'000'000;
#else
    struct stat status { };
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    const std::int64_t nanoseconds
        = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
#endif
    // The key is built on the path with links resolved, so the expectation has to be as well; the
    // temporary folder may itself be reached through a link.
    const std::string canonical = std::filesystem::canonical(file).string();
    // The key is the SHA-256 of path, size, time and suffix joined by bars. The size is 4 for the
    // text "eins". Changing any part or the separator would make files that were already imported
    // look new.
    EXPECT_EQ(_source_key(file, "ios-history-v1"),
        hex_text(sha256(canonical + "|4|" + std::to_string(nanoseconds) + "|ios-history-v1")));

    // A link to the same file resolves to the same key; a suffix, a copy or a rewrite change it.
#ifdef _WIN32
    GTEST_SKIP() << "Windows: die C++-Bibliothek von MinGW legt keine symbolischen Verknüpfungen an";
#endif
    std::filesystem::create_symlink(file, base / "link.db");
    EXPECT_EQ(_source_key(base / "link.db"), _source_key(file));
    EXPECT_NE(_source_key(file, "a"), _source_key(file, "b"));
    // The copy has the same content but another path, so content alone does not decide the key.
    std::filesystem::copy_file(file, base / "copy.db");
    EXPECT_NE(_source_key(base / "copy.db"), _source_key(file));
    const std::string before = _source_key(file);
    {
        // Appending a byte raises the size from 4 to 5, so the key changes even if the file
        // system's clock has not moved on since the first write.
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out << "!";
    }
    EXPECT_NE(_source_key(file), before);

    // A missing file has no size or time to build a key from; the failure must arrive as the
    // store's own exception type.
    EXPECT_THROW(_source_key(base / "missing.db"), DatabaseError);
}

// --- Device upsert ---

TEST_F(DatabaseTest, DeviceUpsertFollowsTheColumnRules)
{
    SqliteConnection connection = _database.connect();
    // Stays open for the whole test and is not committed. The upserts and the reads below share
    // this connection, so they see each other's changes.
    SqliteTransaction transaction(connection);
    // Returns the stored row as a tuple, so that every step below compares all columns and also
    // notices one that should have stayed unchanged.
    const auto device = [&connection](const std::string& key) {
        SqliteStatement statement = connection.prepare("SELECT ble_address, ble_name, display_name, model, "
                                                       "identity_source, first_minute, last_minute FROM devices "
                                                       "WHERE device_key = ?1");
        statement.bind(1, key);
        EXPECT_TRUE(statement.step());
        return std::tuple(statement.column_text(0), statement.column_text(1), statement.column_text(2),
            statement.column_text(3), statement.column_text(4), statement.column_optional_int64(5),
            statement.column_optional_int64(6));
    };
    using Row = std::tuple<std::string, std::string, std::string, std::string, std::string, std::optional<std::int64_t>,
        std::optional<std::int64_t>>;

    // A CSV label first, then a live name replaces it, then a backup name wins.
    const std::string key = _database.upsert_device(connection,
        {.address = "a4c1381234ab", .display_name = "Küche", .identity_source = "email-label", .minute_epoch = 100});
    // The returned key is the normalised address, not the text passed in. Callers need this form
    // to file measurements under the device.
    EXPECT_EQ(key, ADDRESS);
    EXPECT_EQ(device(key), (Row {ADDRESS, "", "Küche", "", "email-label", 100, 100}));
    // The minute 50 lies before the known 100, so the first minute moves back while the last one
    // stays. The range can grow at either end but does not shrink.
    _database.upsert_device(connection,
        {.address = ADDRESS,
            .display_name = "GVH5075_34AB",
            .ble_name = "GVH5075_34AB",
            .model = "H5075",
            .identity_source = "live",
            .minute_epoch = 50});
    EXPECT_EQ(device(key), (Row {ADDRESS, "GVH5075_34AB", "GVH5075_34AB", "H5075", "live", 50, 100}));
    // A later live name and a CSV label leave a live name alone; empty values keep the stored ones.
    _database.upsert_device(connection, {.address = ADDRESS, .display_name = "Anders", .identity_source = "live"});
    _database.upsert_device(connection,
        {.address = ADDRESS, .display_name = "Etikett", .identity_source = "email-label", .minute_epoch = 200});
    // The identity source names the latest delivery and not the origin of the display name: here
    // it says "email-label" beside a name that came from a live row. The minute 200 still extends
    // the range although the label itself is not used.
    EXPECT_EQ(device(key), (Row {ADDRESS, "GVH5075_34AB", "GVH5075_34AB", "H5075", "email-label", 50, 200}));
    // No minute is given, so the range stays at 50 to 200. The model is replaced because a new one
    // is given, and the Bluetooth name is kept because none is.
    _database.upsert_device(connection,
        {.address = ADDRESS, .display_name = "Wohnzimmer", .model = "H5075B", .identity_source = "ios-backup"});
    EXPECT_EQ(device(key), (Row {ADDRESS, "GVH5075_34AB", "Wohnzimmer", "H5075B", "ios-backup", 50, 200}));
    // A live row keeps the backup's name but takes over the identity source.
    _database.upsert_device(
        connection, {.address = ADDRESS, .display_name = "GVH5075_34AB", .identity_source = "live"});
    EXPECT_EQ(device(key), (Row {ADDRESS, "GVH5075_34AB", "Wohnzimmer", "H5075B", "live", 50, 200}));

    // Without an address the name is the key; an empty name falls back to the key itself.
    EXPECT_EQ(_database.upsert_device(connection, {.display_name = " Außen  Nord "}), "NAME:aussen nord");
    // The normalised form is used for the key alone; the display name keeps its capitals and
    // spaces as delivered. Without a minute both ends of the range stay empty.
    EXPECT_EQ(device("NAME:aussen nord"), (Row {"", "", " Außen  Nord ", "", "", std::nullopt, std::nullopt}));
    EXPECT_EQ(_database.upsert_device(connection, {.address = OTHER_ADDRESS, .display_name = ""}), OTHER_ADDRESS);
    EXPECT_EQ(std::get<2>(device(OTHER_ADDRESS)), OTHER_ADDRESS);
}

// --- Live ingest ---

TEST_F(DatabaseTest, EmptyBatchDoesNotOpenTheFile)
{
    // Removes the file that the fixture's store made, so that its return would show that a
    // connection had been opened to create it.
    std::filesystem::remove(db_path());
    // The span types are written out because an empty pair of braces would not tell the two
    // overloads apart.
    EXPECT_EQ(_database.add_live_rows(std::span<const JournalRow> {}), 0);
    EXPECT_EQ(_database.add_live_rows(std::span<const LiveRow> {}), 0);
    EXPECT_FALSE(std::filesystem::exists(db_path()));
}

TEST_F(DatabaseTest, StoresARowWithItsDeviceVariantReceiptMinuteAndSourceIndex)
{
    EXPECT_GT(add({reading("2024-05-01T12:00:10+02:00", 21.4375, 48.25)}), 0);

    SqliteConnection connection = _database.connect(true);
    SqliteStatement variant = connection.prepare(
        "SELECT device_key, minute_epoch, temperature_milli, humidity_milli, battery_tenth, rssi_tenth, source_mask, "
        "first_import_id, first_source_ref FROM measurement_variants");
    ASSERT_TRUE(variant.step());
    EXPECT_EQ(variant.column_text(0), ADDRESS);
    EXPECT_EQ(variant.column_int64(1), MINUTE);
    // 21.4375 times 1000 is the tie 21437.5, which goes to the even 21438. Battery and signal are
    // stored in tenths, so 87 becomes 870 and -71 becomes -710.
    EXPECT_EQ(variant.column_int64(2), 21438);
    EXPECT_EQ(variant.column_int64(3), 48250);
    EXPECT_EQ(variant.column_int64(4), 870);
    EXPECT_EQ(variant.column_int64(5), -710);
    EXPECT_EQ(variant.column_int64(6), SOURCE_LIVE);
    // A live row belongs to no import run, so the reference stays NULL.
    EXPECT_TRUE(variant.is_null(7));
    EXPECT_EQ(variant.column_text(8), "advertisement");
    EXPECT_FALSE(variant.step());

    // Joining with NULL gives NULL in SQL, so this comparison also shows that none of the six
    // columns is missing. The journal object has no model field, so "H5075" has to be derived
    // during ingest.
    EXPECT_EQ(connection.query_text("SELECT display_name || '|' || ble_name || '|' || model || '|' || identity_source "
                                    "|| '|' || first_minute || '|' || last_minute FROM devices"),
        "GVH5075_34AB|GVH5075_34AB|H5075|live|" + std::to_string(MINUTE) + "|" + std::to_string(MINUTE));

    const auto minute = minute_row(ADDRESS, MINUTE);
    ASSERT_TRUE(minute);
    // The minute is computed from the stored integers and not from the incoming value, hence
    // 21.438 where 21.4375 was delivered.
    EXPECT_DOUBLE_EQ(minute->temperature_c, 21.438);
    EXPECT_DOUBLE_EQ(minute->humidity_percent, 48.25);
    EXPECT_EQ(minute->battery_percent, 87.0);
    EXPECT_EQ(minute->rssi_dbm, -71.0);
    EXPECT_EQ(minute->variant_count, 1);
    EXPECT_EQ(minute->source_mask, 1);

    const auto sources = _database.transport_sources(ADDRESS, MINUTE);
    ASSERT_EQ(sources.size(), 1U);
    EXPECT_EQ(sources[0].source_ref, "advertisement");
    EXPECT_EQ(sources[0].receipt_count, 1);
    // The stamp comes from the store's clock with the Berlin offset, while the reading itself was
    // taken at 12:00:10.
    EXPECT_EQ(sources[0].first_received_at, "2024-05-01T12:40:00+02:00");
    EXPECT_EQ(sources[0].last_received_at, "2024-05-01T12:40:00+02:00");

    EXPECT_EQ(
        connection.query_text("SELECT device_key || '|' || source_mask || '|' || minute_count || '|' || "
                              "first_minute || '|' || last_minute || '|' || refreshed_at FROM device_source_stats"),
        std::string(ADDRESS) + "|1|1|" + std::to_string(MINUTE) + "|" + std::to_string(MINUTE)
            + "|2024-05-01T12:40:00+02:00");
}

TEST_F(DatabaseTest, RepeatsAddReceiptsNotVariants)
{
    const json row = reading("2024-05-01T12:00:10+02:00", 21.5, 48.0);
    add({row});
    // Moves the clock to 12:41:30, so the first and last receipt of the repeated path can be told
    // apart.
    _now += std::chrono::seconds(90);
    add({row}); // the same path again
    add({row}, "peer_pc:Buero-PC"); // and once from another installation
    EXPECT_EQ(count("SELECT COUNT(*) FROM measurement_variants"), 1);

    const auto sources = _database.transport_sources(ADDRESS, MINUTE);
    ASSERT_EQ(sources.size(), 2U);
    EXPECT_EQ(sources[0].source_ref, "advertisement");
    EXPECT_EQ(sources[0].receipt_count, 2);
    EXPECT_EQ(sources[0].first_received_at, "2024-05-01T12:40:00+02:00");
    EXPECT_EQ(sources[0].last_received_at, "2024-05-01T12:41:30+02:00");
    EXPECT_EQ(sources[1].source_ref, "peer_pc:Buero-PC");
    EXPECT_EQ(sources[1].receipt_count, 1);
    // The reference stored with the variant stays that of the first delivery. The comparison
    // yields 1 in SQL when it is true, which lets the counting helper check a text.
    EXPECT_EQ(count("SELECT first_source_ref = 'advertisement' FROM measurement_variants"), 1);
    EXPECT_EQ(minute_row(ADDRESS, MINUTE)->variant_count, 1);
}

TEST_F(DatabaseTest, ReplayingTheJournalOnlyCountsMigrationReceipts)
{
    // Three variants: two minutes of one device and one of another. A journal entry carries a
    // display name beside the row, and the last one leaves it empty to reach the fallback.
    const std::vector<LiveRow> journal = {
        {row_of(reading("2024-05-01T12:00:10+02:00", 21.5, 48.0)), "Wohnzimmer"},
        {row_of(reading("2024-05-01T12:01:10+02:00", 21.6, 48.0)), "Wohnzimmer"},
        {row_of(reading("2024-05-01T12:01:10+02:00", 19.0, 55.0, OTHER_ADDRESS)), ""},
    };
    _database.add_live_rows(journal, "JSONL-Migration");
    _database.add_live_rows(journal, "JSONL-Migration");
    EXPECT_EQ(count("SELECT COUNT(*) FROM measurement_variants"), 3);
    // The reference passed with the batch takes the place of the rows' own source. With both
    // recorded there would be six receipts.
    EXPECT_EQ(count("SELECT COUNT(*) FROM measurement_transport_sources"), 3);
    // The smallest count being 2 shows that the second pass reached all the migration receipts and
    // not just some of them.
    EXPECT_EQ(count("SELECT MIN(receipt_count) FROM measurement_transport_sources WHERE source_ref = "
                    "'JSONL-Migration'"),
        2);
    // The identity's name names a new device; a row without one takes its Bluetooth name.
    SqliteConnection connection = _database.connect(true);
    EXPECT_EQ(connection.query_text("SELECT group_concat(display_name, ',') FROM (SELECT display_name FROM devices "
                                    "ORDER BY device_key)"),
        "GVH5075_34AB,Wohnzimmer");
    // The index counts minutes, here 12:00 and 12:01. Replaying the journal must not raise it to
    // 4.
    EXPECT_EQ(count("SELECT minute_count FROM device_source_stats WHERE device_key = 'A4:C1:38:12:34:AB'"), 2);
}

TEST_F(DatabaseTest, TwoValuesInOneMinuteAreAveraged)
{
    json first = reading("2024-05-01T12:00:05+02:00", 21.0, 40.0);
    json second = reading("2024-05-01T12:00:50+02:00", 22.0, 41.0);
    second["battery_percent"] = nullptr;
    second["rssi_dbm"] = -80;
    // The first reading is given twice in one batch and must weigh as one variant. The mean is (21
    // + 22) / 2 = 21.5; counted twice it would pull the mean to about 21.33.
    add({first, second, first});
    EXPECT_EQ(count("SELECT COUNT(*) FROM measurement_variants"), 2);
    const auto minute = minute_row(ADDRESS, MINUTE);
    ASSERT_TRUE(minute);
    EXPECT_DOUBLE_EQ(minute->temperature_c, 21.5);
    EXPECT_DOUBLE_EQ(minute->humidity_percent, 40.5);
    EXPECT_EQ(minute->battery_percent, 87.0); // only the known value counts
    // Both variants know the signal, so it is (-71 - 80) / 2. A missing value is left out of the
    // mean and does not count as zero.
    EXPECT_EQ(minute->rssi_dbm, -75.5);
    EXPECT_EQ(minute->variant_count, 2);
    // One minute in the source index, however many variants it has.
    EXPECT_EQ(count("SELECT minute_count FROM device_source_stats"), 1);
}

TEST_F(DatabaseTest, VariantConflictsKeepBatteryTakeNewSignalAndOrMasks)
{
    json row = reading("2024-05-01T12:00:05+02:00", 21.0, 40.0);
    row["battery_percent"] = nullptr;
    row["rssi_dbm"] = nullptr;
    // The three deliveries share device, minute, temperature and humidity, so they meet in one
    // variant row. Only the battery and signal differ, which shows how a conflict treats each
    // column.
    add({row});
    EXPECT_EQ(count("SELECT battery_tenth IS NULL AND rssi_tenth IS NULL FROM measurement_variants"), 1);
    row["battery_percent"] = 80;
    row["rssi_dbm"] = -60;
    add({row});
    row["battery_percent"] = 70;
    row["rssi_dbm"] = nullptr;
    add({row});
    // The first known battery value stays: 80 fills the NULL, and the later 70 is ignored. For the
    // signal the missing third value must not erase the -60 that came before.
    EXPECT_EQ(count("SELECT battery_tenth FROM measurement_variants"), 800);
    EXPECT_EQ(count("SELECT rssi_tenth FROM measurement_variants"), -600);

    // An imported variant with bits 2 and 4 in the same minute: the minute carries all three bits.
    {
        SqliteConnection connection = _database.connect();
        SqliteTransaction transaction(connection);
        // Uses the store's own insert with nine parameters in fixed order: device, minute, the two
        // scaled values, battery, signal, mask, import run and reference. The device has to exist
        // already because of the foreign key; the deliveries above created it.
        SqliteStatement insert = connection.prepare(MeasurementDatabase::_insert_sql());
        insert.bind(1, ADDRESS).bind(2, MINUTE).bind(3, 22000).bind(4, 41000).bind_null(5).bind_null(6);
        insert.bind(7, SOURCE_SMARTPHONE | SOURCE_EMAIL).bind_null(8).bind(9, "test");
        insert.run();
        // The insert touches the variant table alone. Without this call the averaged row would
        // keep one variant and mask 1; doing it before the commit keeps both tables in step for
        // readers.
        _database._refresh_minute(connection, ADDRESS, MINUTE);
        transaction.commit();
    }
    // The live variant has mask 1 and the imported one 2 + 4 = 6; joined bit by bit they give 7.
    EXPECT_EQ(minute_row(ADDRESS, MINUTE)->source_mask, 7);
    EXPECT_EQ(minute_row(ADDRESS, MINUTE)->variant_count, 2);
    EXPECT_EQ(minute_row(ADDRESS, MINUTE)->battery_percent, 80.0);
    // A live delivery of the imported pair adds bit 1 to it and keeps its first reference.
    add({reading("2024-05-01T12:00:40+02:00", 22.0, 41.0)});
    // The variant itself goes from 6 to 7, as the masks are joined on conflict and not replaced.
    EXPECT_EQ(count("SELECT source_mask FROM measurement_variants WHERE temperature_milli = 22000"), 7);
    EXPECT_EQ(count("SELECT first_source_ref = 'test' FROM measurement_variants WHERE temperature_milli = 22000"), 1);
}

TEST_F(DatabaseTest, UnusableRowsAreSkippedAndTheRestIsStored)
{
    // The rows are built from objects in memory, so NaN and infinity reach the store as numbers.
    // Written out as JSON text, the library would have turned them into null, which is the other
    // case below.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    json no_timestamp = reading("2024-05-01T12:00:05+02:00", 21.0, 40.0);
    no_timestamp.erase("timestamp");
    json no_humidity = reading("2024-05-01T12:00:05+02:00", 21.0, 40.0);
    no_humidity["relative_humidity_percent"] = nullptr;
    json text_temperature = reading("2024-05-01T12:00:05+02:00", 21.0, 40.0);
    text_temperature["temperature_c"] = "warm";
    add({reading("gestern", 21.0, 40.0), no_timestamp, no_humidity, text_temperature,
        reading("2024-05-01T12:00:05+02:00", nan, 40.0), reading("2024-05-01T12:00:05+02:00", 21.0, inf),
        reading("2024-05-01T12:00:05+02:00", 1e300, 40.0), reading("2024-05-01T12:03:05+02:00", 23.0, 44.0)});
    // Seven of the eight rows fail, each for one reason: time, humidity, type, a value that is not
    // finite, or one too large to scale. The valid row stands last, so a bad row must not end the
    // batch.
    EXPECT_EQ(count("SELECT COUNT(*) FROM measurement_variants"), 1);
    EXPECT_EQ(count("SELECT minute_epoch FROM measurement_variants"), MINUTE + 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM devices"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM minute_measurements"), 1);

    // A batch of nothing but unusable rows changes nothing.
    EXPECT_EQ(add({reading("", 21.0, 40.0)}), 0);
}

TEST_F(DatabaseTest, AFailingBatchLeavesNothingBehind)
{
    add({reading("2024-05-01T12:00:05+02:00", 21.0, 40.0)});
    {
        SqliteConnection connection = _database.connect();
        // Makes the database itself refuse a temperature of 99.0 °C, stored as 99000, so the error
        // arises in the middle of writing and not while the rows are being checked.
        connection.execute("CREATE TRIGGER refuse BEFORE INSERT ON measurement_variants WHEN NEW.temperature_milli = "
                           "99000 BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    // The refused row stands last. Before it in the batch come a device not yet known and a repeat
    // of the stored reading, whose effects have to be undone together.
    EXPECT_THROW(
        add({reading("2024-05-01T12:05:05+02:00", 20.0, 40.0, OTHER_ADDRESS),
            reading("2024-05-01T12:00:05+02:00", 21.0, 40.0), reading("2024-05-01T12:06:05+02:00", 99.0, 40.0)}),
        DatabaseError);
    EXPECT_EQ(count("SELECT COUNT(*) FROM devices"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM measurement_variants"), 1);
    // A count of 2 would mean that the repeat had been kept although its batch failed. A caller
    // may therefore send a failed batch again without counting receipts twice.
    EXPECT_EQ(count("SELECT receipt_count FROM measurement_transport_sources"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM minute_measurements"), 1);
}

TEST_F(DatabaseTest, RowsWithoutAddressAreKeyedByName)
{
    json row = reading("2024-05-01T12:00:05+02:00", 21.0, 40.0, "");
    row["name"] = "Außen";
    // With neither address nor name the ingest falls back to "Govee", so readings of all such
    // devices gather under one key.
    json unnamed = reading("2024-05-01T12:00:05+02:00", 21.0, 40.0, "");
    unnamed.erase("name");
    add({row, unnamed});
    SqliteConnection connection = _database.connect(true);
    // The folding shows in the key alone, where ß has become ss; the display name keeps its
    // spelling.
    EXPECT_EQ(connection.query_text("SELECT group_concat(device_key || '=' || display_name, ',') FROM (SELECT * FROM "
                                    "devices ORDER BY device_key)"),
        "NAME:aussen=Außen,NAME:govee=Govee");
}

TEST_F(DatabaseTest, SourceStatisticsReportProgressAndDropDevicesWithoutTheSource)
{
    std::vector<std::string> keys;
    {
        // The block commits and closes this connection before the reading is added below. The
        // store writes through a connection of its own and would otherwise wait for this one's
        // lock.
        SqliteConnection connection = _database.connect();
        SqliteTransaction transaction(connection);
        for (int index = 0; index < 6; ++index) {
            keys.push_back(_database.upsert_device(connection, {.display_name = "Gerät " + std::to_string(index)}));
        }
        // An index entry for smartphone data, mask 2, of a device that has no such measurements.
        // Refreshing has to delete it, because just writing new figures would leave it standing.
        connection.execute("INSERT INTO device_source_stats VALUES ('NAME:gerät 0', 2, 9, 1, 2, 'alt')");
        transaction.commit();
    }
    add({reading("2024-05-01T12:00:05+02:00", 21.0, 40.0)});
    keys.push_back(ADDRESS);
    // An empty key and a repeated one must both be ignored: six names and one address leave seven
    // keys to refresh.
    keys.push_back("");
    keys.push_back(ADDRESS);

    std::vector<std::string> reports;
    SqliteConnection connection = _database.connect();
    SqliteTransaction transaction(connection);
    // The return value is the number of distinct keys handled, whether or not the device has data
    // from this source.
    EXPECT_EQ(_database._refresh_device_source_stats(connection, SOURCE_SMARTPHONE, keys,
                  [&reports](const std::string& text) { reports.push_back(text); }),
        7);
    // The keys are handled in sorted order, so the address comes first and the fifth key is device
    // 3. Of the seven steps the first, the fifth and the last are reported.
    EXPECT_EQ(reports,
        (std::vector<std::string> {"Quellenindex 1/7: A4:C1:38:12:34:AB", "Quellenindex 5/7: NAME:gerät 3",
            "Quellenindex 7/7: NAME:gerät 5"}));
    // The counts below open connections of their own and would not see the deletion before this
    // commit.
    transaction.commit();
    EXPECT_EQ(count("SELECT COUNT(*) FROM device_source_stats WHERE source_mask = 2"), 0);
    // Refreshing one source leaves the entries of the others alone, so the live entry written with
    // the reading is still there.
    EXPECT_EQ(count("SELECT COUNT(*) FROM device_source_stats WHERE source_mask = 1"), 1);
    // The mask has to name a single source. A combination such as 3 is refused, as in the lookup
    // of mask values.
    EXPECT_THROW(_database._refresh_device_source_stats(connection, 3, keys), DatabaseError);
}

} // namespace
