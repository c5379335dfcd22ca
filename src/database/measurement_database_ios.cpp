// The measurement database's import of the vendor phone app's histories from iPhone and iPad
// backups: one run per backup database, committed as running before the first row and once per
// device table, so an interrupted import keeps the tables it finished and resumes under the same
// run; the import stops between tables and batches when its worker is asked to. The backup's
// files are opened read-only as immutable and never written. Each backup of a selection is its
// own run: one that cannot be read is passed over and named in the result.

#include "common/sha256.h"
#include "database/import_texts.h"
#include "database/import_work.h"
#include "database/ios_backup.h"
#include "database/measurement_database.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace hygrowart {

namespace fs = std::filesystem;

namespace {

// Stored with each run as its stated assumptions. The promise about `DATA_TYPE=2` is kept by the
// `IS NOT 2` conditions in `first_device` and `import_device_table`, so text and queries must
// change together.
constexpr std::string_view IOS_ASSUMPTIONS
    = "Unix-Zeit aus Govee iOS; DATA_TYPE=2 sind Null-Platzhalter und werden ausgelassen.";
constexpr std::string_view IOS_SOURCE_SUFFIX = "ios-history-v1";
constexpr std::string_view IOS_IDENTITY_SOURCE = "ios-backup";

// Times the program can show and compute with: from 1970 to the end of the year 9999. The phone
// app writes the time of each measurement; anything outside is no measurement time.
constexpr std::int64_t LAST_PLAUSIBLE_SECOND = 253'402'300'799;

constexpr std::int64_t LOWEST_TEMPERATURE_MILLI = -60'000;
constexpr std::int64_t HIGHEST_TEMPERATURE_MILLI = 100'000;
constexpr std::int64_t HIGHEST_HUMIDITY_MILLI = 100'000;

// Tally of one table. `read` counts the rows that are no placeholders, `valid` those that also
// pass the value checks, `added` sums what the batch flushes report, and `minutes` is the result
// of the final minute refresh.
struct TableCounts {
    std::int64_t read = 0;
    std::int64_t valid = 0;
    std::int64_t added = 0;
    std::int64_t minutes = 0;
};

// The steady clock keeps the duration right even if the system time is changed during a long
// import.
double seconds_since(std::chrono::steady_clock::time_point started)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Without a device list the field is still written, holding the JSON text of an empty string.
std::string metadata_detail(const std::optional<fs::path>& device_list)
{
    return R"({"metadata": )" + json_text(device_list ? utf8_path_text(*device_list) : std::string()) + "}";
}

std::string devices_detail(std::size_t devices)
{
    return R"({"devices": )" + std::to_string(devices) + "}";
}

std::string last_component(const fs::path& path)
{
    // A path ending in a separator has no file name of its own, so its parent supplies it: `/a/b/`
    // and `/a/b` both give `b`.
    return utf8_path_text(path.has_filename() ? path.filename() : path.parent_path().filename());
}

// Every table of one device's history, by name, with its number of rows (placeholders included).
// A name that SQL text cannot carry is passed over; a table whose rows would be computed while
// they are read is refused.
std::vector<std::pair<std::string, std::int64_t>> device_tables(SqliteConnection& phone)
{
    SqliteStatement list
        = phone.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'Govee_%' ORDER BY name");
    std::vector<std::pair<std::string, std::int64_t>> tables;
    while (list.step()) {
        std::string name = list.column_text(0);
        if (name.find('\0') == std::string::npos) {
            tables.emplace_back(std::move(name), 0);
        }
    }
    for (auto& [name, rows] : tables) {
        require_stored_table(phone, name);
        try {
            SqliteStatement count = phone.prepare("SELECT COUNT(*) FROM " + quoted_identifier(name));
            count.step();
            rows = count.column_int64(0);
        } catch (const DatabaseError&) {
            // A damaged table fails when its turn comes, after the tables before it are stored.
            stop_import_if_asked();
        }
    }
    return tables;
}

// `DEVICE` of the table's first row that is no placeholder; absent when every row is one.
std::optional<std::string> first_device(SqliteConnection& phone, const std::string& table)
{
    // `IS NOT` also keeps rows whose `DATA_TYPE` is NULL; with `<>` the comparison would yield
    // NULL and drop them. The row filter of `import_device_table` uses the same condition, so a
    // table that yields a device here also has rows to read there.
    SqliteStatement first
        = phone.prepare("SELECT \"DEVICE\" FROM " + quoted_identifier(table) + " WHERE \"DATA_TYPE\" IS NOT 2 LIMIT 1");
    if (!first.step()) {
        return std::nullopt;
    }
    return first.column_text(0);
}

// The minute of a Unix time in seconds; absent for text, blobs and times outside the plausible span.
std::optional<std::int64_t> minute_of(const SqliteStatement& rows, int column)
{
    switch (rows.column_type(column)) {
    case ValueType::integer: {
        const std::int64_t seconds = rows.column_int64(column);
        // The range is checked before dividing, because integer division truncates toward zero and
        // would put -30 into minute 0. As an example, 1700000030 gives minute 28333333.
        return seconds >= 0 && seconds <= LAST_PLAUSIBLE_SECOND ? std::optional(seconds / 60) : std::nullopt;
    }
    case ValueType::real: {
        const double seconds = rows.column_double(column);
        // Written as a negated range so that a value that compares false with everything is
        // refused as well. Infinite or huge values stop here too, before the cast below, which is
        // undefined for numbers that do not fit the integer type.
        if (!(seconds >= 0.0 && seconds <= static_cast<double>(LAST_PLAUSIBLE_SECOND))) {
            return std::nullopt;
        }
        // Fractions of a second are cut before the division: 119.9 becomes 119 and so minute 1.
        return static_cast<std::int64_t>(std::floor(seconds)) / 60;
    }
    default:
        return std::nullopt;
    }
}

// Hundredths as thousandths (× 10, halves to even); absent for anything but a number.
std::optional<std::int64_t> thousandths_of(const SqliteStatement& rows, int column)
{
    // The stored type decides, not the content: 2345 gives 23450 and 2345.6 gives 23456, while the
    // text "2345" counts as no number and makes the caller drop the row.
    switch (rows.column_type(column)) {
    case ValueType::integer:
        return scaled_integer(static_cast<double>(rows.column_int64(column)), 10.0);
    case ValueType::real:
        return scaled_integer(rows.column_double(column), 10.0);
    default:
        return std::nullopt;
    }
}

// How far the store has read a device table of a backup: every row up to `last_rowid`, which
// were `row_count` rows, the last of them with the digest `tail_sha256`. A newer backup of the
// same phone holds the same rows with more behind them, so only those behind are read.
struct TableMark {
    std::int64_t last_rowid = 0;
    std::int64_t row_count = 0;
    std::string tail_sha256;
};

// Rows at the end of what was read whose values must be unchanged for the mark to hold.
constexpr int MARK_TAIL_ROWS = 64;

// The digest of the last rows up to `last_rowid`, in storage order, with every value as stored.
std::string tail_digest(SqliteConnection& phone, const std::string& table, std::int64_t last_rowid)
{
    SqliteStatement tail = phone.prepare(
        R"(SELECT rowid, quote("DEVICE"), quote("TIME"), quote("TEMPERARURE"), quote("HUMIDITY"), quote("DATA_TYPE") FROM )"
        + quoted_identifier(table) + " WHERE rowid <= ?1 ORDER BY rowid DESC LIMIT " + std::to_string(MARK_TAIL_ROWS));
    tail.bind(1, last_rowid);
    Sha256Hasher hasher;
    while (tail.step()) {
        for (int column = 0; column < 6; ++column) {
            hasher.add(tail.column_text(column));
            hasher.add("\x1f");
        }
        hasher.add("\n");
    }
    return hex_text(hasher.finish());
}

// The mark of a table as it is now; absent for a table without row numbers of its own.
std::optional<TableMark> mark_of(SqliteConnection& phone, const std::string& table, std::int64_t row_count)
{
    try {
        SqliteStatement last = phone.prepare("SELECT MAX(rowid) FROM " + quoted_identifier(table));
        last.step();
        const std::optional<std::int64_t> rowid = last.column_optional_int64(0);
        last.reset();
        if (!rowid) {
            return std::nullopt;
        }
        return TableMark {*rowid, row_count, tail_digest(phone, table, *rowid)};
    } catch (const DatabaseError&) {
        stop_import_if_asked();
        return std::nullopt;
    }
}

// The row number after which a table is still to be read: the mark of an earlier import whose
// rows are all still there unchanged, else 0 (the whole table). A table shortened, rewritten or
// changed at its end is read whole.
std::int64_t unread_after(SqliteConnection& store, SqliteConnection& phone, const std::string& table,
    const std::string& device_key, std::int64_t row_count)
{
    SqliteStatement marks = store.prepare("SELECT last_rowid, row_count, tail_sha256 FROM phone_table_marks "
                                          "WHERE table_name = ?1 AND device_key = ?2 ORDER BY last_rowid DESC");
    marks.bind(1, table).bind(2, device_key);
    std::vector<TableMark> known;
    while (marks.step()) {
        known.push_back({marks.column_int64(0), marks.column_int64(1), marks.column_text(2)});
    }
    marks.reset();
    for (const TableMark& mark : known) {
        try {
            SqliteStatement behind
                = phone.prepare("SELECT COUNT(*) FROM " + quoted_identifier(table) + " WHERE rowid > ?1");
            behind.bind(1, mark.last_rowid);
            behind.step();
            const std::int64_t rows_behind = behind.column_int64(0);
            behind.reset();
            if (row_count - rows_behind == mark.row_count
                && tail_digest(phone, table, mark.last_rowid) == mark.tail_sha256) {
                return mark.last_rowid;
            }
        } catch (const DatabaseError&) {
            stop_import_if_asked();
            return 0;
        }
    }
    return 0;
}

void remember_mark(SqliteConnection& store, std::string_view backup_key, const std::string& table,
    const std::string& device_key, const TableMark& mark)
{
    store
        .prepare("INSERT OR REPLACE INTO phone_table_marks (backup_key, table_name, device_key, last_rowid, row_count, "
                 "tail_sha256) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        .bind(1, backup_key)
        .bind(2, table)
        .bind(3, device_key)
        .bind(4, mark.last_rowid)
        .bind(5, mark.row_count)
        .bind(6, mark.tail_sha256)
        .run();
}

// Streams one device table in time order into the store, inside the caller's transaction.
// `make_device` runs before the first row is merged, so a table without a valid row makes no
// device; `rows_read` learns after each batch how many more rows were read.
TableCounts import_device_table(const MeasurementDatabase& database, SqliteConnection& store, SqliteConnection& phone,
    const std::string& table, const std::string& device_key, std::int64_t run_id,
    const std::function<void()>& make_device, const std::function<void(std::int64_t)>& rows_read,
    SourceGrowthByDevice& growth, std::int64_t after_rowid)
{
    SqliteStatement rows = phone.prepare(R"(SELECT "TIME", "TEMPERARURE", "HUMIDITY", "DATA_TYPE" FROM )"
        + quoted_identifier(table) + R"( WHERE "DATA_TYPE" IS NOT 2 AND rowid > ?1 ORDER BY "TIME")");
    rows.bind(1, after_rowid);
    TableCounts counts;
    std::vector<ImportBatchRow> batch;
    batch.reserve(IMPORT_BATCH_ROWS);
    std::int64_t reported = 0;
    const auto flush = [&] {
        stop_import_if_asked();
        if (!batch.empty() && counts.valid == static_cast<std::int64_t>(batch.size())) {
            make_device();
        }
        counts.added += database._flush_import_batch(store, batch, &growth);
        batch.clear();
        rows_read(counts.read - reported);
        reported = counts.read;
    };
    while (rows.step()) {
        ++counts.read;
        // Read as numbers before the reference asks for text, which converts the stored values.
        const std::optional<std::int64_t> minute = minute_of(rows, 0);
        const std::optional<std::int64_t> temperature = thousandths_of(rows, 1);
        const std::optional<std::int64_t> humidity = thousandths_of(rows, 2);
        if (!minute || !temperature || !humidity || *temperature < LOWEST_TEMPERATURE_MILLI
            || *temperature > HIGHEST_TEMPERATURE_MILLI || *humidity < 0 || *humidity > HIGHEST_HUMIDITY_MILLI) {
            continue;
        }
        ++counts.valid;
        batch.push_back({device_key, *minute, *temperature, *humidity, std::nullopt, std::nullopt, SOURCE_SMARTPHONE,
            run_id, table + ":" + rows.column_text(0) + ":" + rows.column_text(3)});
        if (batch.size() >= IMPORT_BATCH_ROWS) {
            flush();
        }
    }
    flush();
    counts.minutes = MeasurementDatabase::_refresh_touched_minutes(store, SOURCE_SMARTPHONE, growth);
    return counts;
}

} // namespace

std::int64_t MeasurementDatabase::sync_ios_device_metadata(const fs::path& selected)
{
    const IosSources sources = locate_ios_sources(selected);
    if (!sources.device_list) {
        return 0;
    }
    const std::map<std::string, IosDeviceRecord> records = _device_metadata_from_json(*sources.device_list);
    if (records.empty()) {
        return 0;
    }
    const std::lock_guard lock(_lock);
    SqliteConnection connection = connect();
    stop_import_statements(connection);
    SqliteTransaction transaction(connection);
    SqliteStatement known = connection.prepare("SELECT 1 FROM devices WHERE device_key = ?1");
    std::int64_t written = 0;
    for (const auto& [address, record] : records) {
        // An entry names a device; only rows make one (the import of its table does).
        known.bind(1, address);
        const bool stored = known.step();
        known.reset();
        if (!stored) {
            continue;
        }
        upsert_device(connection,
            {.address = address,
                .display_name = record.display_name,
                .ble_name = record.ble_name,
                .model = record.model,
                .identity_source = IOS_IDENTITY_SOURCE});
        ++written;
    }
    transaction.commit();
    return written;
}

ImportResult MeasurementDatabase::_import_ios_backup_source(const fs::path& candidate, const ProgressCallback& progress)
{
    return stoppable_import([&] { return _import_ios_backup_source(candidate, progress, nullptr, 0.0); });
}

ImportResult MeasurementDatabase::_import_ios_backup_source(
    const fs::path& candidate, const ProgressCallback& progress, ImportWork* work, double weight)
{
    const auto started = std::chrono::steady_clock::now();
    const IosSources sources = locate_ios_sources(candidate);
    const std::string source_key = _source_key(sources.database, IOS_SOURCE_SUFFIX);
    const std::string backup_key = utf8_path_text(sources.database);
    const std::map<std::string, IosDeviceRecord> metadata = sources.device_list
        ? _device_metadata_from_json(*sources.device_list)
        : std::map<std::string, IosDeviceRecord>();
    stop_import_if_asked();
    sync_ios_device_metadata(candidate);
    stop_import_if_asked();
    reconcile_named_devices(progress);
    stop_import_if_asked();

    ImportResult result;
    result.source = std::string(source_label(SOURCE_SMARTPHONE));
    result.files = 1;

    const std::lock_guard lock(_lock);
    SqliteConnection connection = connect();
    stop_import_statements(connection);
    result.source_minutes_before = _source_minute_count(connection, SOURCE_SMARTPHONE);
    _prepare_import_batch(connection);
    std::optional<std::int64_t> run;
    {
        SqliteTransaction transaction(connection);
        run = _begin_import(connection, "smartphone", source_key, utf8_path_text(sources.database), IOS_ASSUMPTIONS,
            metadata_detail(sources.device_list));
        if (!run) {
            result.files_skipped = 1;
            result.source_minutes_after = result.source_minutes_before;
            result.elapsed_seconds = seconds_since(started);
            return result;
        }
        transaction.commit();
    }

    SqliteConnection phone(utf8_path_text(sources.database), {.outside_file = true});
    stop_import_statements(phone);
    const std::vector<std::pair<std::string, std::int64_t>> tables = device_tables(phone);
    std::int64_t all_rows = 0;
    for (const auto& table : tables) {
        all_rows += table.second;
    }
    // The backup's share of the work, spread over its rows.
    const double units_per_row = all_rows > 0 ? weight / static_cast<double>(all_rows) : 0.0;
    const auto rows_done = [work, units_per_row](std::int64_t rows) {
        if (work != nullptr) {
            work->did(static_cast<double>(rows) * units_per_row);
        }
    };
    std::vector<std::string> devices_seen;
    std::set<std::string, std::less<>> devices_seen_set;
    bool made_devices = false;
    SqliteStatement known = connection.prepare("SELECT 1 FROM devices WHERE device_key = ?1");
    const std::string count_text = std::to_string(tables.size());
    for (std::size_t index = 1; index <= tables.size(); ++index) {
        stop_import_if_asked();
        const auto& [table, table_rows] = tables[index - 1];
        const std::optional<std::string> device = first_device(phone, table);
        if (!device) {
            rows_done(table_rows);
            continue;
        }
        const std::string address = normalize_address(*device);
        const auto record = address.empty() ? metadata.end() : metadata.find(address);
        const bool listed = record != metadata.end();
        const std::string display_name = listed ? record->second.display_name : !address.empty() ? address : table;
        const std::string device_key = _device_key(address, display_name);

        SqliteTransaction transaction(connection);
        known.bind(1, device_key);
        const bool stored = known.step();
        known.reset();
        const auto make_device = [&] {
            upsert_device(connection,
                {.address = address,
                    .display_name = display_name,
                    .ble_name = listed ? std::string_view(record->second.ble_name) : std::string_view(),
                    .model = listed ? std::string_view(record->second.model) : std::string_view(),
                    .identity_source = IOS_IDENTITY_SOURCE});
        };
        const std::string position = "Smartphone " + std::to_string(index) + "/" + count_text + ": " + display_name;
        if (progress) {
            progress(position + " …");
        }
        // What an earlier backup of this phone already brought is not read again.
        const std::int64_t after_rowid
            = stored ? unread_after(connection, phone, table, device_key, table_rows) : std::int64_t {0};
        SourceGrowthByDevice growth;
        const TableCounts counts = import_device_table(
            *this, connection, phone, table, device_key, *run, make_device, rows_done, growth, after_rowid);
        result.rows_read += counts.read;
        result.rows_valid += counts.valid;
        result.variants_added += counts.added;
        if (progress) {
            progress(position + ", " + count_with_commas(counts.minutes) + " geänderte Minuten");
        }
        if (counts.valid > 0) {
            if (devices_seen_set.insert(device_key).second) {
                devices_seen.push_back(device_key);
            }
            made_devices = made_devices || !stored;
            _recompute_device_span(connection, device_key);
            // The index grows with the table's new minutes in the same transaction, so it is exact
            // after every table, also when the import stops after it.
            _advance_device_source_stats(connection, SOURCE_SMARTPHONE, growth);
        }
        if (counts.valid > 0 || after_rowid > 0) {
            if (const std::optional<TableMark> mark = mark_of(phone, table, table_rows)) {
                remember_mark(connection, backup_key, table, device_key, *mark);
            }
        }
        transaction.commit();
        // The placeholders, which were not read, are gone through as well.
        rows_done(table_rows - counts.read);
    }

    stop_import_if_asked();
    {
        SqliteTransaction transaction(connection);
        _finish_import(connection, *run, result.rows_read, result.rows_valid, result.variants_added,
            devices_detail(devices_seen.size()));
        if (progress) {
            progress("Smartphone-Quellenindex wird aktualisiert …");
        }
        transaction.commit();
    }
    // Devices this backup made can have name-keyed twins from the e-mail import, which the merge
    // before the rows could not see yet.
    if (made_devices) {
        reconcile_named_devices(progress);
    }
    result.source_minutes_after = _source_minute_count(connection, SOURCE_SMARTPHONE);
    result.devices = static_cast<std::int64_t>(devices_seen.size());
    result.elapsed_seconds = seconds_since(started);
    return result;
}

ImportResult MeasurementDatabase::import_ios_backup(
    const fs::path& selected, const ProgressCallback& progress, const WorkShareCallback& share)
{
    return stoppable_import([&] {
        const auto started = std::chrono::steady_clock::now();
        ImportWork work(share);
        work.report();

        struct Backup {
            fs::path path;
            double weight = 1.0; // the size of its database: how much reading it takes
            std::optional<std::string> unreadable;
        };
        const std::vector<fs::path> candidates = ios_backup_candidates(selected);
        std::vector<Backup> backups;
        for (const fs::path& candidate : candidates) {
            stop_import_if_asked();
            try {
                const IosSources sources = locate_ios_sources(candidate);
                std::error_code error;
                const std::uintmax_t bytes = fs::file_size(sources.database, error);
                backups.push_back({candidate, error ? 1.0 : std::max(static_cast<double>(bytes), 1.0), {}});
            } catch (const MissingFileError&) {
                // Not a backup with the phone app's data: another subfolder of the selection.
            } catch (const DatabaseError& error) {
                // A backup whose manifest cannot be read (an encrypted one) is one of several.
                stop_import_if_asked();
                if (candidates.size() == 1) {
                    throw;
                }
                backups.push_back({candidate, 1.0, error.what()});
            }
        }
        if (backups.empty()) {
            throw MissingFileError("temperature_humidity.sqlite wurde weder im gewählten Ordner noch in dessen "
                                   "Apple-Geräte-Unterordnern gefunden.");
        }
        for (const Backup& backup : backups) {
            work.expect(backup.weight);
        }

        ImportResult total;
        total.source = std::string(source_label(SOURCE_SMARTPHONE));
        std::optional<std::string> first_failure;
        bool imported_any = false;
        const std::string count_text = std::to_string(backups.size());
        for (std::size_t index = 1; index <= backups.size(); ++index) {
            const Backup& backup = backups[index - 1];
            const std::string name = last_component(backup.path);
            if (progress) {
                progress("Smartphone-Sicherung " + std::to_string(index) + "/" + count_text + ": " + name + " …");
            }
            const double done_before = work.done();
            std::optional<std::string> failure = backup.unreadable;
            std::optional<ImportResult> single;
            if (!failure) {
                try {
                    single = _import_ios_backup_source(backup.path, progress, &work, backup.weight);
                } catch (const DatabaseError& error) {
                    stop_import_if_asked();
                    if (backups.size() == 1) {
                        throw;
                    }
                    // What the backup committed before stays; its run stays running.
                    failure = error.what();
                }
            }
            work.end_part(done_before, backup.weight);
            if (!single) {
                total.skipped_sources.push_back({name, *failure});
                first_failure = first_failure.value_or(*failure);
                continue;
            }
            total.files_skipped += single->files_skipped;
            total.rows_read += single->rows_read;
            total.rows_valid += single->rows_valid;
            total.variants_added += single->variants_added;
            total.devices += single->devices;
            if (!imported_any) {
                total.source_minutes_before = single->source_minutes_before;
            }
            total.source_minutes_after = single->source_minutes_after;
            imported_any = true;
        }
        if (!imported_any) {
            throw DatabaseError(*first_failure);
        }
        total.files = static_cast<std::int64_t>(backups.size());
        total.assumptions = count_text + " Apple-Geräte-Sicherung(en) untersucht.";
        total.elapsed_seconds = seconds_since(started);
        return total;
    });
}

} // namespace hygrowart
