/*
 * Exchanges rows with other computers through a shared folder, one JSON file per batch. Rows from
 * submit queue in memory; a worker loop writes them into this node's own directory and, on an
 * interval of its own, searches the root for batches from other directories and hands unknown ones
 * to the rows callback. A batch counts as done only after mark_processed, which remembers its
 * identifier in the state file and may put an .ack file beside it. The exporting side deletes a
 * batch once it finds that .ack. Pending rows and processed identifiers each have their own mutex.
 */
#include "exchange/folder_exchange.h"

#include "exchange/peer_sync_internal.h"
#include "platform/atomic_file.h"
#include "platform/local_time.h"

#include <QDir>
#include <QString>
#include <QUuid>

#include <chrono>
#include <fstream>
#include <sstream>

namespace hygrowart {

namespace {

std::filesystem::path path_from_utf8(std::string_view text)
{
    // The way through UTF-16 keeps umlauts intact on Windows, where a path built from a narrow
    // string would be read in the system's code page.
    return std::filesystem::path(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toStdU16String());
}

std::string utf8_of(const std::filesystem::path& path)
{
    return QString::fromStdU16String(path.u16string()).toStdString();
}

std::optional<std::string> read_file(const std::filesystem::path& path)
{
    // Binary mode hands over the bytes unchanged, without line-end conversion.
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        return std::nullopt;
    }
    std::stringstream text;
    text << stream.rdbuf();
    // Only the source stream is checked: an empty file sets the fail bit on the target stream, yet
    // is a valid read that gives an empty string.
    if (stream.bad()) {
        return std::nullopt;
    }
    return text.str();
}

// 20260818T143005+0200 and 2026-08-18T14:30:05.123456+02:00 for the same moment.
std::pair<std::string, std::string> batch_times(Timestamp now)
{
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    // Rounds down also before 1970, so the fraction stays within 0 to 999999: for -1 microsecond,
    // (-1 - 999999) / 1000000 gives second -1 and the fraction 999999. Plain division would give
    // second 0 and a negative fraction.
    const std::int64_t seconds = micros >= 0 ? micros / 1'000'000 : (micros - 999'999) / 1'000'000;
    const int fraction = static_cast<int>(micros - seconds * 1'000'000);
    const LocalTimeFields local = local_time_fields(seconds);
    const int offset = local.utc_offset_seconds;
    const char sign = offset < 0 ? '-' : '+';
    // The sign is printed apart, so hours and minutes come from the absolute value: -12600 seconds
    // become 210 minutes, printed as -0330 and -03:30.
    const int offset_minutes = std::abs(offset) / 60;
    char name[40];
    std::snprintf(name, sizeof name, "%04d%02d%02dT%02d%02d%02d%c%02d%02d", local.year, local.month, local.day,
        local.hour, local.minute, local.second, sign, offset_minutes / 60, offset_minutes % 60);
    char iso[48];
    std::snprintf(iso, sizeof iso, "%04d-%02d-%02dT%02d:%02d:%02d.%06d%c%02d:%02d", local.year, local.month, local.day,
        local.hour, local.minute, local.second, fraction, sign, offset_minutes / 60, offset_minutes % 60);
    return {name, iso};
}

bool ends_with(const std::filesystem::path& path, std::string_view suffix)
{
    return utf8_of(path.filename()).ends_with(suffix);
}

// Swaps the ending of a batch file: "x.json" with ".ack.tmp" becomes "x.ack.tmp" in the same
// directory. The name must end in ".json", since five characters are cut unchecked; mark_processed
// tests this first.
std::filesystem::path with_suffix(const std::filesystem::path& batch, std::string_view suffix)
{
    std::string name = utf8_of(batch.filename());
    name.resize(name.size() - 5); // ".json"
    return batch.parent_path() / path_from_utf8(name + std::string(suffix));
}

} // namespace

// Reduces a name to ASCII letters, digits, dot, underscore and hyphen, so it can serve as one path
// component. Each run of other characters becomes a single underscore: " Büro (Süd) " is trimmed,
// turns into "B_ro_S_d_" and ends as "B_ro_S_d".
std::string safe_name_component(std::string_view name)
{
    std::string_view trimmed = name;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!trimmed.empty() && blank(trimmed.front())) {
        trimmed.remove_prefix(1);
    }
    while (!trimmed.empty() && blank(trimmed.back())) {
        trimmed.remove_suffix(1);
    }
    std::string safe;
    bool in_run = false;
    for (std::size_t index = 0; index < trimmed.size();) {
        const auto byte = static_cast<unsigned char>(trimmed[index]);
        const bool allowed = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')
            || (byte >= '0' && byte <= '9') || byte == '.' || byte == '_' || byte == '-';
        if (allowed) {
            safe += static_cast<char>(byte);
            in_run = false;
            ++index;
            continue;
        }
        if (!in_run) {
            safe += '_';
            in_run = true;
        }
        // One character, however many bytes its UTF-8 form has.
        index += byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    }
    // Stripping dots at both ends also keeps ".." from surviving as a step to the parent
    // directory; a name with nothing left gets the fixed fallback below.
    const auto strip = [](char c) { return c == '.' || c == '_'; };
    std::size_t begin = 0;
    std::size_t end = safe.size();
    while (begin < end && strip(safe[begin])) {
        ++begin;
    }
    while (end > begin && strip(safe[end - 1])) {
        --end;
    }
    safe = safe.substr(begin, end - begin);
    return safe.empty() ? std::string("Windows-PC") : safe;
}

// Export writes to this directory and import skips it, so both must build the name here. "Büro PC"
// with the identifier "1234abcd-5678-90ef" gives "B_ro_PC-1234abcd-567".
std::string node_directory_name(std::string_view computer_name, std::string_view installation_id)
{
    return safe_name_component(computer_name) + "-" + safe_name_component(installation_id).substr(0, 12);
}

std::filesystem::path folder_exchange_root(std::string_view root)
{
    std::string text(root);
    // Only a leading tilde is replaced: "~/Netz" becomes the home directory followed by "/Netz".
    if (text.starts_with('~')) {
        text = QDir::homePath().toStdString() + text.substr(1);
    }
    return path_from_utf8(text);
}

// Accepts a batch only with the expected protocol text, a batch_id that is not null and an array
// of rows; otherwise the result is empty and import passes over the file. An empty array is still
// a valid batch.
std::optional<FolderBatch> parse_batch_file(std::string_view content, std::string_view directory_name)
{
    if (!json_nesting_within(content)) {
        return std::nullopt;
    }
    // With exceptions switched off, malformed JSON comes back as a discarded value instead of
    // throwing, so one broken file doesn't end the import pass.
    auto batch = nlohmann::ordered_json::parse(content, nullptr, false);
    if (batch.is_discarded() || !batch.is_object()) {
        return std::nullopt;
    }
    const auto protocol = batch.find("protocol");
    if (protocol == batch.end() || !protocol->is_string() || *protocol != FOLDER_EXCHANGE_PROTOCOL) {
        return std::nullopt;
    }
    const auto batch_id = batch.find("batch_id");
    const auto rows = batch.find("rows");
    if (batch_id == batch.end() || batch_id->is_null() || rows == batch.end() || !rows->is_array()) {
        return std::nullopt;
    }
    FolderBatch result;
    result.batch_id = json_value_text(*batch_id);
    const auto computer = batch.find("computer_name");
    result.node = computer == batch.end() || computer->is_null() ? std::string() : json_value_text(*computer);
    // A batch without a computer name is attributed to the directory it lies in.
    if (result.node.empty()) {
        result.node = std::string(directory_name);
    }
    for (auto& row : *rows) {
        // Entries that are not objects are dropped one by one; the rest of the batch still counts.
        if (row.is_object()) {
            result.rows.push_back(std::move(row));
        }
    }
    return result;
}

// Unreadable or unexpected content gives an empty set rather than an error. Batches still on the
// share are then handed over again, so the receiver has to cope with repeats.
std::set<std::string> read_processed_state(std::string_view content)
{
    std::set<std::string> ids;
    if (!json_nesting_within(content)) {
        return ids;
    }
    const auto state = nlohmann::ordered_json::parse(content, nullptr, false);
    if (state.is_object() && state.contains("processed_batch_ids") && state["processed_batch_ids"].is_array()) {
        for (const auto& id : state["processed_batch_ids"]) {
            ids.insert(json_value_text(id));
        }
    }
    return ids;
}

FolderExchange::FolderExchange(ConfigProvider config_provider, RowsCallback rows_callback,
    StatusCallback status_callback, std::filesystem::path state_path)
    : _config_provider(std::move(config_provider)),
      _rows_callback(std::move(rows_callback)),
      _status_callback(std::move(status_callback)),
      _state_path(std::move(state_path))
{
    if (const auto content = read_file(_state_path)) {
        _processed = read_processed_state(*content);
    }
}

FolderExchange::~FolderExchange()
{
    // Only the worker's own last export; an object that never ran exports nothing on its way out.
    _thread.stop();
}

void FolderExchange::start()
{
    // The flag changes only when the thread really started, so that a later stop has work to do.
    if (_thread.start("HygrowartFolderExchange", [this](const std::stop_token& stop) { run(stop); })) {
        _stopped = false;
    }
}

// Does its work once per start. With a worker, the last export runs on that thread at the end of
// run; without one, it runs here on the caller's thread.
void FolderExchange::stop()
{
    if (_stopped) {
        return;
    }
    _stopped = true;
    if (_thread.started()) {
        _thread.stop(); // the worker exports last
    } else {
        final_export();
    }
}

void FolderExchange::final_export()
{
    // Nothing to write: quitting leaves the share alone (its server may be gone), and the
    // acknowledged batches go at the next start's first pass.
    if (pending_row_count() == 0) {
        return;
    }
    // A failure is only logged, since this runs on the way out. Rows that could not be written
    // exist only in memory.
    try {
        export_once(_config_provider());
    } catch (const std::exception& error) {
        qCWarning(lcPeerSync).noquote() << "Netzordner: letzter Export beim Beenden fehlgeschlagen:" << error.what();
    }
}

// Only wakes the worker. The time of the last export is local to run, so a woken pass still keeps
// to the configured intervals.
void FolderExchange::restart()
{
    _thread.wake();
}

void FolderExchange::submit(const ExchangeRows& rows)
{
    if (rows.empty()) {
        return;
    }
    {
        const std::lock_guard lock(_pending_mutex);
        _pending.insert(_pending.end(), rows.begin(), rows.end());
    }
    restart();
}

void FolderExchange::run(const std::stop_token& stop)
{
    using Clock = std::chrono::steady_clock;
    // Empty until the first success, so the first pass exports and imports at once. The steady
    // clock keeps the intervals independent of changes to the system time.
    std::optional<Clock::time_point> last_export;
    std::optional<Clock::time_point> last_import;
    while (!stop.stop_requested()) {
        try {
            // Read anew in every pass, so changed settings take effect without a restart of the
            // thread.
            const FolderExchangeConfig config = _config_provider();
            const auto now = Clock::now();
            if (config.export_enabled
                && (!last_export || now - *last_export >= std::chrono::minutes(config.export_interval_minutes))) {
                const int written = export_once(config);
                // Set only after export_once returned. If it throws, the time stays old and the
                // export is due again in the next pass, while the import of this pass is skipped.
                last_export = now;
                if (written > 0) {
                    _status_callback("Netzordner: " + std::to_string(written) + " Punkte atomisch bereitgestellt.");
                }
            }
            if (config.import_enabled
                && (!last_import || now - *last_import >= std::chrono::minutes(config.import_interval_minutes))) {
                const int found = import_once(config, stop);
                last_import = now;
                if (found > 0) {
                    _status_callback("Netzordner: " + std::to_string(found) + " neue Datenpakete gefunden.");
                }
            }
        } catch (const std::exception& error) {
            _status_callback(std::string("Netzordner nicht erreichbar: ") + error.what());
        }
        if (!_thread.wait(std::chrono::seconds(1))) {
            break;
        }
    }
    final_export();
}

// Writes all pending rows as one batch and returns their number; 0 when export is off, no root is
// set or nothing is pending.
int FolderExchange::export_once(const FolderExchangeConfig& config)
{
    if (!config.export_enabled || config.root.empty()) {
        return 0;
    }
    const std::filesystem::path node_directory = folder_exchange_root(config.root)
        / path_from_utf8(node_directory_name(config.computer_name, config.installation_id));
    ExchangeRows taken;
    {
        const std::lock_guard lock(_pending_mutex);
        // The swap empties the queue under a short lock, so submit never waits for a slow share.
        // Until the export ends, these rows are missing from pending_row_count.
        taken.swap(_pending);
    }
    if (taken.empty()) {
        remove_acknowledged(node_directory);
        return 0;
    }
    std::filesystem::path temporary;
    try {
        std::filesystem::create_directories(node_directory);
        const std::string batch_id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        const auto [local_name, created_at] = batch_times(std::chrono::system_clock::now());
        const std::string stem = local_name + "-" + batch_id;
        // The ".tmp" ending keeps an unfinished file out of the import of other computers, which
        // looks for ".json" only.
        temporary = node_directory / path_from_utf8(stem + ".tmp");
        nlohmann::ordered_json batch;
        batch["protocol"] = FOLDER_EXCHANGE_PROTOCOL;
        batch["batch_id"] = batch_id;
        batch["computer_name"] = config.computer_name;
        batch["installation_id"] = config.installation_id;
        batch["created_at"] = created_at;
        // A copy, not a move: the handler below puts the rows back from here, and the return value
        // counts them.
        batch["rows"] = taken;
        // Other computers on the share read the batch, so the share's permissions decide who may.
        write_file_atomically(node_directory / path_from_utf8(stem + ".json"), temporary, row_json_text(batch) + "\n",
            FileAccess::shared);
    } catch (...) {
        // Nothing is lost: the rows go back in front of those submitted meanwhile.
        {
            const std::lock_guard lock(_pending_mutex);
            taken.insert(
                taken.end(), std::make_move_iterator(_pending.begin()), std::make_move_iterator(_pending.end()));
            _pending.swap(taken);
        }
        if (!temporary.empty()) {
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
        }
        throw;
    }
    // Stands outside the try block: the batch is already written, and an error here must not put
    // its rows back in the queue to be exported twice.
    remove_acknowledged(node_directory);
    return static_cast<int>(taken.size());
}

void FolderExchange::remove_acknowledged(const std::filesystem::path& node_directory)
{
    std::error_code error;
    std::vector<std::filesystem::path> acknowledgements;
    // Error codes instead of exceptions: a directory that does not exist yet simply yields no
    // entries. The names are collected first, so nothing is deleted while the iteration runs.
    for (std::filesystem::directory_iterator entry(node_directory, error), end; !error && entry != end;
         entry.increment(error)) {
        if (ends_with(entry->path(), ".ack") && entry->is_regular_file(error)) {
            acknowledgements.push_back(entry->path());
        }
    }
    for (const std::filesystem::path& acknowledgement : acknowledgements) {
        std::string name = utf8_of(acknowledgement.filename());
        name.resize(name.size() - 4);
        const std::filesystem::path batch = node_directory / path_from_utf8(name + ".json");
        std::error_code failed;
        std::filesystem::remove(batch, failed);
        // A batch that is already gone is no error, so its leftover .ack goes too. If deleting the
        // batch fails, the .ack stays and the next call tries again.
        if (!failed) {
            std::filesystem::remove(acknowledgement, failed);
        }
    }
}

// Hands each batch not yet marked as processed to the rows callback and returns how many. A batch
// that is never marked is handed over again at the next import.
int FolderExchange::import_once(const FolderExchangeConfig& config, const std::stop_token& stop)
{
    if (!config.import_enabled || config.root.empty()) {
        return 0;
    }
    const std::filesystem::path root = folder_exchange_root(config.root);
    std::error_code error;
    // A root that cannot be reached counts as nothing found, without an exception.
    if (!std::filesystem::is_directory(root, error)) {
        return 0;
    }
    // Normalised like the parent paths below, because the comparison is by path text and a "."
    // step would otherwise make this node import its own batches.
    const std::filesystem::path own
        = (root / path_from_utf8(node_directory_name(config.computer_name, config.installation_id))).lexically_normal();
    std::vector<std::filesystem::path> batches;
    for (std::filesystem::recursive_directory_iterator
             entry(root, std::filesystem::directory_options::skip_permission_denied, error),
         end;
         !error && entry != end && !stop.stop_requested(); entry.increment(error)) {
        std::error_code type_error;
        if (ends_with(entry->path(), ".json") && entry->is_regular_file(type_error)
            && entry->path().parent_path().lexically_normal() != own) {
            batches.push_back(entry->path());
        }
    }
    // Groups the batches by directory; within one, names starting with the local time put older
    // batches first.
    std::sort(batches.begin(), batches.end());
    int count = 0;
    for (const std::filesystem::path& path : batches) {
        if (stop.stop_requested()) {
            break; // what is left is found again at the next start
        }
        const auto content = read_file(path);
        // A file that cannot be read, perhaps because its owner just removed it, is left for a
        // later pass.
        if (!content) {
            continue;
        }
        auto batch = parse_batch_file(*content, utf8_of(path.parent_path().filename()));
        if (!batch) {
            continue;
        }
        {
            // The lock ends before the callback, which may therefore call mark_processed directly.
            const std::lock_guard lock(_processed_mutex);
            if (_processed.contains(batch->batch_id)) {
                continue;
            }
        }
        _rows_callback(std::move(batch->rows), std::move(batch->node), batch->batch_id, path);
        ++count;
    }
    return count;
}

void FolderExchange::mark_processed(const std::string& batch_id, const std::filesystem::path& batch_path)
{
    {
        const std::lock_guard lock(_processed_mutex);
        // Remembered in memory first, so the batch is skipped for the rest of this run even if
        // saving fails. The lock must end before save_state, which takes the same mutex.
        _processed.insert(batch_id);
    }
    try {
        save_state();
    } catch (const std::exception& error) {
        qCWarning(lcPeerSync).noquote() << "Netzordner: Verarbeitungsstand nicht gespeichert:" << error.what();
    }
    if (!_config_provider().write_acknowledgements || !ends_with(batch_path, ".json")) {
        return;
    }
    const std::filesystem::path acknowledgement = with_suffix(batch_path, ".ack");
    // Ends in ".tmp", so the exporter does not take a half-written acknowledgement for a finished
    // one.
    const std::filesystem::path temporary = with_suffix(batch_path, ".ack.tmp");
    try {
        write_file_atomically(acknowledgement, temporary, local_iso_timestamp(std::chrono::system_clock::now()) + "\n",
            FileAccess::shared);
    } catch (const std::exception&) {
        // The batch stays; this installation still skips it by its remembered identifier.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
    }
}

void FolderExchange::save_state()
{
    nlohmann::ordered_json state;
    {
        // Held only while the identifiers are copied into the JSON value, not during the file
        // access.
        const std::lock_guard lock(_processed_mutex);
        state["processed_batch_ids"] = _processed; // a sorted set
    }
    std::filesystem::path temporary = _state_path;
    temporary.replace_extension(".tmp");
    write_file_atomically(_state_path, temporary, row_json_text(state, 2) + "\n", FileAccess::owner_only);
}

std::set<std::string> FolderExchange::processed_batch_ids() const
{
    // Returns a copy, so the caller can go through it without the lock.
    const std::lock_guard lock(_processed_mutex);
    return _processed;
}

std::size_t FolderExchange::pending_row_count() const
{
    const std::lock_guard lock(_pending_mutex);
    return _pending.size();
}

} // namespace hygrowart
