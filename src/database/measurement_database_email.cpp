// The measurement database's import of the vendor's e-mail CSV exports: one run per distinct file
// content, each committed together with the file's rows, so a completed file is never read again
// and an interrupted one leaves no trace. The import stops between files and batches when its
// worker is asked to; a file's device is made by its first valid row, never by an empty file.

#include "database/email_csv.h"
#include "database/email_import_index.h"
#include "database/import_texts.h"
#include "database/import_work.h"
#include "database/measurement_database.h"

#include "common/sha256.h"
#include "identities/timestamp_text.h"
#include "platform/atomic_file.h"
#include "platform/local_time.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <system_error>

namespace hygrowart {

namespace {

// Turns e-mail CSV files into variants, minute means and run records. A folder or CSV is profiled
// first and the profiles written to an index beside the database, while an analysis JSON brings
// its profiles along; both ways end in the same loop. That loop finds each profile's file, derives
// a run key from its content, picks or creates the device by label and streams the rows in batches
// through the shared staging tables. Device spans and source statistics follow in a last
// transaction of their own, over the devices whose files were imported.
constexpr std::string_view EMAIL_ASSUMPTIONS
    = "CSV-Zeitstempel ohne Zone werden als lokale Windows-Zeit Europe/Berlin mit Sommerzeit interpretiert.";

// The first three fields carry the measurement; the rest is only counted.
constexpr std::size_t MEASUREMENT_FIELDS = 3;

// Hashing a byte of a CSV export costs about a hundredth of reading and merging it (the digest
// runs at some hundred megabytes a second, the import at a few); the progress weighs them so.
constexpr double HASH_UNITS_PER_BYTE = 0.01;

double file_bytes(const std::filesystem::path& path)
{
    std::error_code error;
    const std::uintmax_t bytes = path.empty() ? 0 : std::filesystem::file_size(path, error);
    return error ? 0.0 : static_cast<double>(bytes);
}

// A record without a usable measurement counts in `read` alone. `added` holds variants new to the
// store and `minutes` the minutes recomputed, so three valid records repeating one new value pair
// in one minute give valid 3, added 1, minutes 1.
struct FileCounts {
    std::int64_t read = 0;
    std::int64_t valid = 0;
    std::int64_t added = 0;
    std::int64_t minutes = 0;
};

// {"filenames": ["a.csv", "b.csv"]}: a blank after every comma and colon.
std::string filenames_detail(const std::vector<std::string>& filenames)
{
    std::string list;
    for (const std::string& name : filenames) {
        list += (list.empty() ? "" : ", ") + json_text(name);
    }
    return R"({"filenames": [)" + list + "]}";
}

// Passed to `_finish_import`, which overwrites the run's detail: a running import carries the file
// names, a completed one the label.
std::string label_detail(const std::string& label)
{
    return R"({"device_label": )" + json_text(label) + "}";
}

// Empty text counts as blank too. Only ASCII white space is recognised, so a label made of a
// no-break space is kept as a label.
bool is_blank(const std::string& text)
{
    return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// The first device label that is not blank, else the label of the first file name, else of the
// file read.
std::string profile_label(const EmailFileProfile& profile, const std::filesystem::path& file)
{
    for (const std::string& device : profile.devices) {
        if (!is_blank(device)) {
            return device;
        }
    }
    return email_label(profile.filenames.empty() ? utf8_path_text(file.filename()) : profile.filenames.front());
}

// The profile's own digest when it is one; anything else falls back to the file's source key.
std::string profile_digest(const EmailFileProfile& profile, const std::filesystem::path& file)
{
    if (!is_sha256_text(profile.sha256)) {
        return _source_key(file);
    }
    // Hex digits are lowered because the digest goes into the source key as text: the same content
    // noted in upper case would otherwise look like a different file and be imported again.
    std::string digest = profile.sha256;
    for (char& c : digest) {
        c = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return digest;
}

// Local time with offset and microseconds, the microseconds left out when they are zero.
std::string created_at_text(Timestamp now)
{
    const auto since_epoch = std::chrono::floor<std::chrono::microseconds>(now.time_since_epoch());
    // Rounding down, not towards zero, keeps the fraction positive before 1970 as well: -0.25 s
    // becomes second -1 plus 750000 microseconds.
    const std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
    std::string text = timestamp_text_with_offset(now, local_time_fields(seconds).utc_offset_seconds);
    const std::int64_t microseconds = since_epoch.count() - seconds * 1'000'000;
    if (microseconds != 0) {
        char fraction[24];
        std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(microseconds));
        // The sample text only supplies the length, 19, of date and time up to the seconds. The
        // fraction therefore lands before the offset: 250 microseconds give
        // "12:30:00.000250+02:00".
        text.insert(std::string_view("2024-08-14T12:30:00").size(), fraction);
    }
    return text;
}

bool is_analysis_json(const std::filesystem::path& path)
{
    // With an error code, a path that cannot be examined counts as no JSON instead of throwing,
    // and a folder named "x.json" is still handled as a folder.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return false;
    }
    std::string extension = utf8_path_text(path.extension());
    for (char& c : extension) {
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return extension == ".json";
}

// Reads one CSV file into the store under `device_key`, inside the caller's transaction.
// `make_device` runs before the first row is merged; `bytes_read` learns after each batch how many
// more bytes of the file were read.
FileCounts import_email_file(const MeasurementDatabase& database, SqliteConnection& connection,
    const std::filesystem::path& file, const std::string& digest, const std::string& device_key, std::int64_t run_id,
    const std::function<void()>& make_device, const std::function<void(double)>& bytes_read,
    SourceGrowthByDevice& growth)
{
    const auto unreadable
        = [&file] { return DatabaseError("Die Datei „" + utf8_path_text(file) + "“ kann nicht gelesen werden."); };
    std::ifstream input(file, std::ios::binary);
    if (!input.is_open()) {
        throw unreadable();
    }
    FileCounts counts;
    std::vector<ImportBatchRow> rows;
    rows.reserve(IMPORT_BATCH_ROWS);
    double reported = 0.0;
    const auto flush = [&] {
        stop_import_if_asked();
        if (!rows.empty() && counts.valid == static_cast<std::int64_t>(rows.size())) {
            make_device();
        }
        counts.added += database._flush_import_batch(connection, rows, &growth);
        rows.clear();
        // Where the reader's buffer ends; at the end of the file the caller counts the rest.
        const std::streamoff position = input.tellg();
        if (position > 0 && static_cast<double>(position) > reported) {
            bytes_read(static_cast<double>(position) - reported);
            reported = static_cast<double>(position);
        }
    };
    try {
        CsvRecordReader reader(input, MEASUREMENT_FIELDS);
        CsvRecord record;
        std::int64_t record_number = reader.next(record) ? 1 : 0; // the header, whatever it holds
        while (reader.next(record)) {
            ++record_number;
            ++counts.read;
            const std::optional<EmailMeasurement> measurement = email_measurement(record);
            if (!measurement) {
                continue;
            }
            ++counts.valid;
            rows.push_back(
                {device_key, measurement->minute_epoch, measurement->temperature_milli, measurement->humidity_milli,
                    std::nullopt, std::nullopt, SOURCE_EMAIL, run_id, digest + ":" + std::to_string(record_number)});
            if (rows.size() >= IMPORT_BATCH_ROWS) {
                flush();
            }
        }
    } catch (const CsvReadError&) {
        throw unreadable();
    }
    flush();
    counts.minutes = MeasurementDatabase::_refresh_touched_minutes(connection, SOURCE_EMAIL, growth);
    return counts;
}

} // namespace

std::string MeasurementDatabase::_sha256(const std::filesystem::path& path)
{
    return file_sha256(path);
}

ImportResult MeasurementDatabase::import_email_folder(
    const std::filesystem::path& selected, const ProgressCallback& progress, const WorkShareCallback& share)
{
    if (is_analysis_json(selected)) {
        return import_email_analysis(selected, progress, share);
    }
    return stoppable_import([&] {
        const auto started = std::chrono::steady_clock::now();
        ImportWork work(share);
        work.report();
        const std::vector<std::filesystem::path> files = email_csv_files(selected);
        if (files.empty()) {
            throw DatabaseError("Keine CSV-Datei im gewählten Pfad gefunden.");
        }
        // Until the digests tell which contents repeat, every file counts as one to import.
        double all_bytes = 0.0;
        for (const std::filesystem::path& file : files) {
            all_bytes += file_bytes(file);
        }
        work.expect(all_bytes * HASH_UNITS_PER_BYTE + all_bytes);
        const std::vector<EmailFileProfile> profiles = email_file_profiles(files, progress,
            [&work](std::uintmax_t bytes) { work.did(static_cast<double>(bytes) * HASH_UNITS_PER_BYTE); });

        const std::filesystem::path index = _path.parent_path() / EMAIL_IMPORT_INDEX_NAME;
        try {
            write_file_atomically(index, std::filesystem::path(index).replace_extension(".tmp"),
                email_import_index_text(profiles, created_at_text(_clock())));
        } catch (const std::system_error& error) {
            throw DatabaseError("Der E-Mail-Importindex „" + utf8_path_text(index)
                + "“ kann nicht geschrieben werden: " + error.what());
        }
        // The profiles just written, imported as they are in memory: a path that is no valid UTF-8
        // would not survive the round trip through the JSON text.
        return _import_email_profiles(profiles, index, progress, started, work, all_bytes);
    });
}

ImportResult MeasurementDatabase::import_email_analysis(
    const std::filesystem::path& analysis_path, const ProgressCallback& progress, const WorkShareCallback& share)
{
    return stoppable_import([&] {
        const auto started = std::chrono::steady_clock::now();
        ImportWork work(share);
        work.report();
        const std::vector<EmailFileProfile> profiles = read_email_analysis(analysis_path);
        return _import_email_profiles(profiles, analysis_path, progress, started, work, 0.0);
    });
}

ImportResult MeasurementDatabase::_import_email_profiles(std::span<const EmailFileProfile> profiles,
    const std::filesystem::path& analysis_path, const ProgressCallback& progress,
    std::chrono::steady_clock::time_point started, ImportWork& work, double expected_already)
{
    ImportResult result;
    result.source = std::string(source_label(SOURCE_EMAIL));
    result.assumptions = std::string(EMAIL_ASSUMPTIONS);

    std::vector<std::filesystem::path> files;
    std::vector<double> sizes;
    double all_bytes = 0.0;
    for (const EmailFileProfile& profile : profiles) {
        files.push_back(email_payload_file(profile, analysis_path));
        sizes.push_back(file_bytes(files.back()));
        all_bytes += sizes.back();
    }
    work.correct(expected_already, all_bytes);

    const std::lock_guard lock(_lock);
    SqliteConnection connection = connect();
    stop_import_statements(connection);
    _prepare_import_batch(connection);
    std::map<std::string, std::string> known_names = _known_name_map(connection);
    std::vector<std::string> devices_seen;
    std::set<std::string, std::less<>> devices_seen_set;

    const std::size_t count = profiles.size();
    const std::string count_text = std::to_string(count);
    for (std::size_t index = 1; index <= count; ++index) {
        stop_import_if_asked();
        const EmailFileProfile& profile = profiles[index - 1];
        const std::filesystem::path& file = files[index - 1];
        if (file.empty()) {
            continue;
        }
        const double done_before = work.done();
        const std::string digest = profile_digest(profile, file);
        const std::string source_key = hex_text(sha256("email|" + digest + "|v1"));

        SqliteTransaction transaction(connection);
        const std::optional<std::int64_t> run = _begin_import(connection, "email", source_key, utf8_path_text(file),
            EMAIL_ASSUMPTIONS, filenames_detail(profile.filenames));
        if (!run) {
            ++result.files_skipped;
            work.forgo(sizes[index - 1]);
            continue;
        }
        ++result.files;

        const std::string label = profile_label(profile, file);
        const std::string name = normalize_name(label);
        const auto known = known_names.find(name);
        const std::string device_key = known != known_names.end() ? known->second : _device_key({}, label);
        const auto make_device = [&] {
            if (known == known_names.end()) {
                upsert_device(connection, {.display_name = label, .identity_source = "email-label"});
                known_names.emplace(name, device_key);
            }
        };

        const std::string position = std::to_string(index) + "/" + count_text;
        if (progress && (index == 1 || index % 10 == 0 || index == count)) {
            progress("E-Mail " + position + ": " + label + " …");
        }
        SourceGrowthByDevice growth;
        const FileCounts counts = import_email_file(
            *this, connection, file, digest, device_key, *run, make_device, [&work](double bytes) { work.did(bytes); },
            growth);
        // The index grows with the file's new minutes in the file's own transaction.
        _advance_device_source_stats(connection, SOURCE_EMAIL, growth);
        if (counts.valid > 0 && devices_seen_set.insert(device_key).second) {
            devices_seen.push_back(device_key);
        }
        result.rows_read += counts.read;
        result.rows_valid += counts.valid;
        result.variants_added += counts.added;
        _finish_import(connection, *run, counts.read, counts.valid, counts.added, label_detail(label));
        if (progress) {
            progress(
                "E-Mail " + position + ": " + label + ", " + count_with_commas(counts.minutes) + " geänderte Minuten");
        }
        transaction.commit();
        work.end_part(done_before, sizes[index - 1]);
    }

    stop_import_if_asked();
    SqliteTransaction transaction(connection);
    for (const std::string& key : devices_seen) {
        _recompute_device_span(connection, key);
    }
    if (progress) {
        progress("E-Mail-Quellenindex wird aktualisiert …");
    }
    transaction.commit();

    result.devices = static_cast<std::int64_t>(devices_seen.size());
    result.elapsed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
}

} // namespace hygrowart
