#pragma once

// The canonical store of every temperature and humidity value, whatever road it came by: one
// SQLite file in rollback-journal mode with distinct value pairs per device and minute
// ("variants"), their delivery paths, the materialised minute means and a per-device, per-source
// index. This header owns the file, its schema and the live ingest; imports and queries build on
// the same class.

#include "database/database_normalization.h"
#include "database/sqlite_connection.h"
#include "database/view_queries.h"
#include "identities/journal_row.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hygrowart {

struct EmailFileProfile;
class ImportWork;

// A live row with the identity's name valid at its moment, which only the start-up migration
// knows; an empty name means the row's own name is used.
struct LiveRow {
    JournalRow row;
    std::string logical_name;
};

// One delivery path of the variants of a device minute.
struct TransportSource {
    std::string source_ref;
    std::int64_t receipt_count = 0;
    std::string first_received_at;
    std::string last_received_at;
};

// The values of a device upsert; `display_name` is required, the rest may stay empty or absent.
struct DeviceUpsert {
    std::string_view address = {};
    std::string_view display_name = {};
    std::string_view ble_name = {};
    std::string_view model = {};
    std::string_view identity_source = {};
    std::optional<std::int64_t> minute_epoch = {};
};

// How far the store has taken in a reading journal: every line before `offset` has been handed
// to it, and the line that ends there has the digest `last_line_sha256` (empty at offset 0).
struct JournalPosition {
    std::string journal; // the journal's path, as text
    std::uint64_t offset = 0;
    std::string last_line_sha256;

    bool operator==(const JournalPosition&) const = default;
};

// A move of the remembered position, made in the same transaction as the rows it covers, so the
// store never counts a line as taken in that it does not hold. With `after`, only when the store
// is at exactly that offset of the same journal (the batches one run appends follow each other);
// without, always (a replay that read the journal up to `to`).
struct JournalAdvance {
    std::optional<std::uint64_t> after;
    JournalPosition to;
};

// The position a store keeps in its table "metadata" (key, value); nothing when it keeps none or
// an unreadable one. The measurement database and the journal's index keep theirs alike.
std::optional<JournalPosition> read_journal_position(SqliteConnection& connection);
void write_journal_position(SqliteConnection& connection, const JournalPosition& position);
// Whether the lines `advance` covers follow `current` without a gap (always without `after`).
bool advance_follows(const std::optional<JournalPosition>& current, const JournalAdvance& advance);

// Fills the vector with the next rows and says whether there were any.
using LiveRowPieces = std::function<bool(std::vector<JournalRow>& piece)>;

// Takes one German progress text.
using ProgressCallback = std::function<void(const std::string&)>;

// Takes how much of an import's work is done, from 0 to 1: the bytes hashed and the rows merged
// against all the import knows it has to go through. Called on the import's thread.
using WorkShareCallback = std::function<void(double share)>;

// Decides per journal row whether it is stored and under which name: absent skips the row, an
// empty name keeps the row's own. The text must outlive the call (interned names do).
using LiveRowNamer = std::function<std::optional<std::string_view>(const JournalRow&)>;

// Asked between staged sets; false gives the call up, which leaves the store as it was.
using KeepGoing = std::function<bool()>;

// A long write given up on request; nothing of it was stored.
class OperationCancelled : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One staged import row: the values of a variant with the importer's source bit, run and row
// reference.
struct ImportBatchRow {
    std::string device_key;
    std::int64_t minute_epoch = 0;
    std::int64_t temperature_milli = 0;
    std::int64_t humidity_milli = 0;
    std::optional<std::int64_t> battery_tenth;
    std::optional<std::int64_t> rssi_tenth;
    int source_mask = 0;
    std::optional<std::int64_t> first_import_id;
    std::string first_source_ref;
};

// What an import's rows add to the per-source index of one device: the minutes that gained their
// first variant of the import's source, and the earliest and latest minute of its rows.
struct SourceGrowth {
    std::int64_t new_minutes = 0;
    // Whether the device had a variant of the source before the import's first rows of it.
    bool had_source = true;
    std::int64_t first_minute = std::numeric_limits<std::int64_t>::max();
    std::int64_t last_minute = std::numeric_limits<std::int64_t>::min();
};
using SourceGrowthByDevice = std::map<std::string, SourceGrowth, std::less<>>;

// A backup an import passed over: its folder's name and why it could not be read.
struct SkippedSource {
    std::string name;
    std::string reason;
};

// What every import reports back.
struct ImportResult {
    std::string source; // "Smartphone" or "E-Mail"
    std::int64_t files = 0;
    std::int64_t files_skipped = 0;
    std::int64_t rows_read = 0;
    std::int64_t rows_valid = 0;
    std::int64_t variants_added = 0;
    std::int64_t devices = 0;
    double elapsed_seconds = 0.0;
    std::string assumptions;
    std::int64_t source_minutes_before = 0;
    std::int64_t source_minutes_after = 0;
    // Backups that could not be read; the others were imported.
    std::vector<SkippedSource> skipped_sources;
};

// The name-keyed devices a merge folded into address-keyed ones.
struct NameMergeResult {
    std::int64_t merged = 0;
    std::vector<std::pair<std::string, std::string>> aliases; // (name key, device key)
};

// A device the phone app knew under a name during a span of minutes.
struct DatabaseNamePeriodRecord {
    std::string address;
    std::optional<std::string> ble_name;
    std::string name;
    std::int64_t first_minute = 0;
    std::int64_t last_minute = 0;
};

// The store's totals.
struct DatabaseSummary {
    std::string path;
    std::string journal_mode;
    std::int64_t devices = 0;
    std::int64_t variants = 0;
    std::int64_t minutes = 0;
    std::int64_t events = 0;
    std::int64_t bytes = 0;
    std::int64_t live = 0;
    std::int64_t smartphone = 0;
    std::int64_t email = 0;
};

// Rows per staged batch of imports and of the set-based live ingest.
inline constexpr std::size_t IMPORT_BATCH_ROWS = 25'000;

class MeasurementDatabase {
public:
    // "Now" for the receipt and refresh times; tests pass a fixed clock.
    using Clock = std::function<Timestamp()>;

    static constexpr std::string_view SCHEMA_VERSION = "4";
    static constexpr std::string_view WAL_REFUSED = "SQLite-WAL ist für Hygrowart ausdrücklich deaktiviert.";

    // Creates the folder and the schema when missing and stamps the schema version.
    explicit MeasurementDatabase(std::filesystem::path path, Clock clock = {});
    MeasurementDatabase(const MeasurementDatabase&) = delete;
    MeasurementDatabase& operator=(const MeasurementDatabase&) = delete;

    const std::filesystem::path& path() const { return _path; }

    // A new connection with the store's settings; each operation opens its own and closes it.
    SqliteConnection connect(bool read_only = false) const;

    // Inside the caller's transaction; returns the device key.
    std::string upsert_device(SqliteConnection& connection, const DeviceUpsert& device) const;

    // Stores a batch of live rows in one transaction; rows without a readable time stamp,
    // temperature or humidity are skipped. Returns the number of database changes (informational).
    // `source_ref` names the delivery path of the whole batch; empty means each row's source.
    std::int64_t add_live_rows(std::span<const JournalRow> rows, std::string_view source_ref = {});
    // The same, and the journal position moves past the lines these rows were appended as.
    std::int64_t add_live_rows(
        std::span<const JournalRow> rows, std::string_view source_ref, const JournalAdvance& advance);
    std::int64_t add_live_rows(std::span<const LiveRow> rows, std::string_view source_ref = {});
    // The same for rows that stay where they are: `namer` picks the rows and their names.
    std::int64_t add_live_rows(
        std::span<const JournalRow> rows, const LiveRowNamer& namer, std::string_view source_ref = {});
    // The replay of a journal read piece by piece: all pieces in one transaction, with the journal
    // position `advance` gives once the last piece is read; throws OperationCancelled when
    // `keep_going` says no (the store stays as it was).
    std::int64_t add_journal_pieces(const LiveRowPieces& next_piece, const LiveRowNamer& namer,
        std::string_view source_ref, const KeepGoing& keep_going, const std::function<JournalAdvance()>& advance);
    // Where the store stands in the journal; absent before it took in any (a store made before it
    // kept this, or a new one).
    std::optional<JournalPosition> journal_position() const;

    // The delivery paths of the variants of one device minute, ordered by reference. Read-only.
    std::vector<TransportSource> transport_sources(std::string_view device_key, std::int64_t minute_epoch) const;

    // The variant upsert; imports merge with the same conflict rules.
    static std::string_view _insert_sql();

    // Recomputes one minute row from its variants, inside the caller's transaction.
    void _refresh_minute(SqliteConnection& connection, std::string_view device_key, std::int64_t minute_epoch) const;

    // Recomputes the per-source index rows of these devices for one source bit, inside the
    // caller's transaction; returns the number of devices processed.
    std::int64_t _refresh_device_source_stats(SqliteConnection& connection, int source_bit,
        std::span<const std::string> device_keys, const ProgressCallback& progress = {}) const;

    // The current local time with offset, to the second, as the store writes it.
    std::string _now_text() const;

    // --- Import runs and batches; each inside the caller's transaction and connection. ---

    // The run id, or absent when the key's run is complete. `detail` is a JSON object text.
    std::optional<std::int64_t> _begin_import(SqliteConnection& connection, std::string_view source_kind,
        std::string_view source_key, std::string_view source_path, std::string_view assumptions,
        std::string_view detail = {}) const;
    void _finish_import(SqliteConnection& connection, std::int64_t run_id, std::int64_t rows_read,
        std::int64_t rows_valid, std::int64_t variants_added, std::string_view detail = {}) const;
    // Creates the connection's private staging tables when missing.
    static void _prepare_import_batch(SqliteConnection& connection);
    // Merges the rows in one set and returns the number of variants that did not exist before;
    // `growth` learns what the rows add to the per-source index of their source bit.
    std::int64_t _flush_import_batch(SqliteConnection& connection, std::span<const ImportBatchRow> rows,
        SourceGrowthByDevice* growth = nullptr) const;
    // Adds what imports grew to the per-source index of one bit, inside the caller's transaction;
    // a device without an index row for the bit is counted in full. Empties `growth`.
    void _advance_device_source_stats(SqliteConnection& connection, int source_bit, SourceGrowthByDevice& growth) const;
    // Recomputes the minute rows the flushes since the last call can have changed.
    static std::int64_t _refresh_touched_minutes(SqliteConnection& connection);
    // The same; `growth` learns per device how many of those minutes gained their first variant of
    // `source_bit` (the source of the flushed rows).
    static std::int64_t _refresh_touched_minutes(
        SqliteConnection& connection, int source_bit, SourceGrowthByDevice& growth);
    // Sets the device's first and last minute from all its variants.
    static void _recompute_device_span(SqliteConnection& connection, std::string_view device_key);
    static std::int64_t _source_minute_count(SqliteConnection& connection, int source_bit);

    // Recomputes every minute row from the variants.
    void rebuild_minutes(const ProgressCallback& progress = {});
    // Recomputes the per-source index of every device for one source bit.
    std::int64_t refresh_source_stats(int source_bit, const ProgressCallback& progress = {});

    // Builds the hourly summaries a store from before them lacks, a few weeks of one device per
    // transaction, so live rows and imports wait at most one step for the lock. Returns true once
    // all are built, false when `keep_going` said no first; the next call goes on from there.
    bool build_hour_rollups(const KeepGoing& keep_going = {}, const ProgressCallback& progress = {});
    // Whether every hourly summary is built; until then the views read the minutes of the hours
    // not built yet.
    bool hour_rollups_built() const;

    // --- E-mail CSV exports ---

    // The import dialog's entry point: a file ending in ".json" (any letter case) is an analysis
    // JSON, any other file one CSV file, a folder is searched for CSV files; a folder or file import
    // writes the import index beside the store first. One run per distinct content, each committed
    // with its file's rows.
    ImportResult import_email_folder(const std::filesystem::path& selected, const ProgressCallback& progress = {},
        const WorkShareCallback& share = {});
    ImportResult import_email_analysis(const std::filesystem::path& analysis_path,
        const ProgressCallback& progress = {}, const WorkShareCallback& share = {});
    // SHA-256 of a file's contents in lower-case hexadecimal, read in blocks of 1 MiB.
    static std::string _sha256(const std::filesystem::path& path);

    // --- Smartphone backups (ios_backup.h finds their files) ---

    // The import dialog's entry point: every backup found for the selection, one after the other,
    // each its own run. A backup that cannot be read is passed over and named in
    // `skipped_sources`; fails with a German text when none holds the phone app's database, and
    // with the backup's own failure when it is the only one or none could be read.
    ImportResult import_ios_backup(const std::filesystem::path& selected, const ProgressCallback& progress = {},
        const WorkShareCallback& share = {});
    // One backup: its device list written, name-keyed devices merged, then its run, committed as
    // running before any row and once per device table, so an interrupted import resumes.
    ImportResult _import_ios_backup_source(
        const std::filesystem::path& candidate, const ProgressCallback& progress = {});
    // Writes the backup's device list into the devices the store already has; returns the number
    // of entries written. A device is only made by the rows of its table.
    std::int64_t sync_ios_device_metadata(const std::filesystem::path& selected);

    // --- Names ---

    // Folds name-keyed devices into the address-keyed device of the same name.
    NameMergeResult reconcile_named_devices(const ProgressCallback& progress = {});
    // Normalised name -> device key, the first stored device winning.
    static std::map<std::string, std::string> _known_name_map(SqliteConnection& connection);
    std::vector<DatabaseNamePeriodRecord> database_name_periods() const;
    std::vector<std::string> measured_addresses() const;

    DatabaseSummary summary() const;

    // --- Queries of the views (view_queries.h). Read-only connections without the lock, but the
    // catalogue of one source, which builds that source's index once after a completed import.

    // Ordered by display name without regard to ASCII case; one source lists only devices with
    // data from it.
    std::vector<DeviceRecord> devices(SourceFilter source = {}) const;
    // Newest first, at most `limit` (1–5000) minutes below `before_minute`; the next page starts
    // below the smallest minute of this one.
    std::vector<TableRow> table_rows(std::string_view device_key, SourceFilter source = {},
        int limit = DEFAULT_PAGE_ROWS, std::optional<std::int64_t> before_minute = {}) const;
    // Buckets in time order over the device's data; `range_minutes` counts back from its last
    // data. Every minute of the range lies in exactly one bucket.
    std::vector<ChartRow> chart_rows(std::string_view device_key, SourceFilter source = {},
        int max_points = DEFAULT_CHART_POINTS, std::optional<std::int64_t> range_minutes = {},
        std::optional<std::int64_t> bucket_minutes = {}) const;
    // One row per hour with data, in time order.
    std::vector<CalendarRow> calendar_hour_rows(std::string_view device_key, SourceFilter source = {}) const;

    // The lock every writer holds; importers take it for their whole run.
    std::recursive_mutex& lock() const { return _lock; }

private:
    void _create_schema();

    // The import of profiles whose files are looked for beside `analysis_path`; their bytes are
    // the work ahead in `work`, in place of the `expected_already` units an estimate put there.
    ImportResult _import_email_profiles(std::span<const EmailFileProfile> profiles,
        const std::filesystem::path& analysis_path, const ProgressCallback& progress,
        std::chrono::steady_clock::time_point started, ImportWork& work, double expected_already);
    // One backup, its rows counted into `work` with `weight` units for the whole backup.
    ImportResult _import_ios_backup_source(
        const std::filesystem::path& candidate, const ProgressCallback& progress, ImportWork* work, double weight);

    // `before_commit` runs inside the transaction, after the rows.
    template <typename RowAt>
    std::int64_t _add_live_rows(std::size_t count, const RowAt& row_at, std::string_view source_ref,
        const std::function<void(SqliteConnection&)>& before_commit = {});
    // Stores in one transaction what `feed` hands over; feed(take) calls take(row, logical_name)
    // for each row.
    template <typename Feed>
    std::int64_t _store_live_rows(const Feed& feed, std::string_view source_ref, const KeepGoing& keep_going,
        const std::function<void(SqliteConnection&)>& before_commit);
    void _advance_journal_position(SqliteConnection& connection, const JournalAdvance& advance) const;

    std::filesystem::path _path;
    Clock _clock;
    mutable std::recursive_mutex _lock;
};

} // namespace hygrowart
