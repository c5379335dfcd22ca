/*
 * Exchanges measurement rows with other computers through JSON batch files in a shared folder.
 * submit collects rows; the worker's loop in run writes them as one batch into this installation's
 * own node directory and walks the other folders for batches whose ids are not yet processed,
 * handing their rows to the callback. The receiver confirms a batch with mark_processed;
 * store_processed then writes the id to the local state file and, if configured, puts an .ack file
 * beside the batch, which tells the computer that wrote it to delete both files. Separate mutexes
 * guard waiting rows and processed ids.
 */
#include "exchange/folder_exchange.h"

#include "exchange/peer_sync_internal.h"
#include "platform/atomic_file.h"
#include "platform/local_time.h"
#include "platform/share_folder.h"

#include <QDir>
#include <QString>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

namespace hygrowart {

namespace {

// Goes through UTF-16 because a path built from a narrow string on Windows is read in the system
// code page, which would garble umlauts in folder names.
std::filesystem::path path_from_utf8(std::string_view text)
{
    return std::filesystem::path(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toStdU16String());
}

std::string utf8_of(const std::filesystem::path& path)
{
    return QString::fromStdU16String(path.u16string()).toStdString();
}

// Binary mode keeps the bytes as they are, without newline translation. A file that cannot be
// opened gives nothing, while an empty file gives an empty string.
std::optional<std::string> read_file(const std::filesystem::path& path)
{
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        return std::nullopt;
    }
    std::stringstream text;
    text << stream.rdbuf();
    if (stream.bad()) {
        return std::nullopt;
    }
    return text.str();
}

// 20260818T143005+0200 and 2026-08-18T14:30:05.123456+02:00 for the same moment.
std::pair<std::string, std::string> batch_times(Timestamp now)
{
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    // Rounds down, also before 1970, so the fraction stays within 0 to 999999: -1 microsecond
    // becomes second -1 with fraction 999999, where plain division would give second 0 and a
    // negative fraction.
    const std::int64_t seconds = micros >= 0 ? micros / 1'000'000 : (micros - 999'999) / 1'000'000;
    const int fraction = static_cast<int>(micros - seconds * 1'000'000);
    const LocalTimeFields local = local_time_fields(seconds);
    const int offset = local.utc_offset_seconds;
    const char sign = offset < 0 ? '-' : '+';
    // The sign is taken separately, so the hours and minutes below are computed from a positive
    // number: an offset of -12600 seconds gives 210 minutes and is written as -0330.
    const int offset_minutes = std::abs(offset) / 60;
    char name[40];
    std::snprintf(name, sizeof name, "%04d%02d%02dT%02d%02d%02d%c%02d%02d", local.year, local.month, local.day,
        local.hour, local.minute, local.second, sign, offset_minutes / 60, offset_minutes % 60);
    char iso[48];
    std::snprintf(iso, sizeof iso, "%04d-%02d-%02dT%02d:%02d:%02d.%06d%c%02d:%02d", local.year, local.month, local.day,
        local.hour, local.minute, local.second, fraction, sign, offset_minutes / 60, offset_minutes % 60);
    return {name, iso};
}

// The UTF-8 of a path the program made itself, or nothing for one it cannot convert.
std::optional<std::string> utf8_if_possible(const std::filesystem::path& path)
{
    try {
        return utf8_of(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string node_directory_missing(const std::string& name)
{
    return "Der eigene Unterordner „" + name
        + "“ im Netzordner ist eine Verknüpfung oder kein Ordner; er wird nicht benutzt.";
}

// Directory listings come in no dependable order. Batch names start with their local time, so
// within a node directory the older batches come first as long as the UTC offset stays the same.
void sort_by_name(std::vector<ShareEntry>& entries)
{
    std::sort(entries.begin(), entries.end(), [](const ShareEntry& a, const ShareEntry& b) { return a.name < b.name; });
}

} // namespace

// Reduces a name to ASCII letters, digits, dot, underscore and hyphen, so it can be one path
// component. A run of other characters becomes a single underscore: "Büro PC" turns into
// "B_ro_PC". The result is never empty, and since leading and trailing dots are stripped it cannot
// be "." or "..".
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
    // Done after the replacement, because that can itself leave an underscore at either end:
    // "(Labor)" is "_Labor_" at this point and ends as "Labor".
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

// The name must come out the same at export and at import: import_folder compares it with the
// directories below the root to recognise the own batches. A changed computer name therefore gives
// a new node directory. The id is cut to 12 characters after cleaning, which leaves pure ASCII, so
// the cut cannot split a character.
std::string node_directory_name(std::string_view computer_name, std::string_view installation_id)
{
    return safe_name_component(computer_name) + "-" + safe_name_component(installation_id).substr(0, 12);
}

std::filesystem::path folder_exchange_root(std::string_view root)
{
    std::string text(root);
    // Just the leading tilde is replaced, so "~/Austausch" becomes the home directory followed by
    // "/Austausch".
    if (text.starts_with('~')) {
        text = QDir::homePath().toStdString() + text.substr(1);
    }
    return path_from_utf8(text);
}

// Returns nothing for content that is not a batch of this protocol: broken JSON, another protocol
// text, a missing or null batch_id, or rows that are not an array. The caller then passes over the
// file without marking it, so it is read again at the next pass.
std::optional<FolderBatch> parse_batch_file(std::string_view content, std::string_view directory_name)
{
    // Checked before parsing, so text nested too deeply never reaches the parser.
    if (!json_nesting_within(content)) {
        return std::nullopt;
    }
    // With exceptions switched off, a syntax error yields a discarded value, which the next test
    // catches.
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
    // A missing, null or empty computer name falls back to the name of the folder the file lies
    // in, so the rows still carry an origin.
    result.node = computer == batch.end() || computer->is_null() ? std::string() : json_value_text(*computer);
    if (result.node.empty()) {
        result.node = std::string(directory_name);
    }
    // Elements that are not objects are left out, and the remaining rows are still delivered. The
    // objects are moved out of the parsed document, which is not used afterwards.
    for (auto& row : *rows) {
        if (row.is_object()) {
            result.rows.push_back(std::move(row));
        }
    }
    return result;
}

// Unreadable or unexpected content gives an empty set instead of an error. Batches still on the
// share then count as new and are handed to the callback again.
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
    // Loaded before the worker can start, so its first import pass already knows the batches of
    // earlier runs. A missing state file leaves the set empty.
    if (const auto content = read_file(_state_path)) {
        _processed = read_processed_state(*content);
    }
}

FolderExchange::~FolderExchange()
{
    // Only the worker's own last export; an object that never ran exports nothing on its way out.
    _thread.stop();
    // What was marked after the worker ended (the last messages at quitting) is remembered too;
    // only the local state file is written now, the share is left alone.
    std::stop_source quitting;
    // Requested before the call: store_processed tests this token just before it would write
    // acknowledgements, while the state file is written regardless of it.
    quitting.request_stop();
    store_processed(quitting.get_token());
}

void FolderExchange::start()
{
    // Clearing the flag lets a later stop do its work again after a restart.
    if (_thread.start("HygrowartFolderExchange", [this](const std::stop_token& stop) { run(stop); })) {
        _stopped = false;
    }
}

// The order matters: the worker has to end first, so that ids marked during its last pass are
// included in the state written below. A second call returns at once. Without a started worker the
// final export runs on the calling thread, so rows submitted before any start still get their
// chance.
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
    std::stop_source quitting;
    quitting.request_stop();
    store_processed(quitting.get_token());
}

void FolderExchange::final_export()
{
    // Nothing to write: quitting leaves the share alone (its server may be gone), and the
    // acknowledged batches go at the next start's first pass.
    if (pending_row_count() == 0) {
        return;
    }
    // A failed last export is logged and not passed on, so an unreachable share does not interrupt
    // quitting.
    try {
        export_once(_config_provider());
    } catch (const std::exception& error) {
        qCWarning(lcPeerSync).noquote() << "Netzordner: letzter Export beim Beenden fehlgeschlagen:" << error.what();
    }
}

void FolderExchange::restart()
{
    _thread.wake();
}

// Appends the rows and wakes the worker, which exports them when the export interval is due, not
// necessarily at once. While export is off or no root is set, the queue is capped and the oldest
// rows go first: five rows over the limit means the first five are erased. With export on, rows
// are kept without a cap, even if the share is unreachable.
void FolderExchange::submit(const ExchangeRows& rows)
{
    if (rows.empty()) {
        return;
    }
    const FolderExchangeConfig config = _config_provider();
    const bool waiting_for_export = !config.export_enabled || config.root.empty();
    bool report = false;
    {
        const std::lock_guard lock(_pending_mutex);
        _pending.insert(_pending.end(), rows.begin(), rows.end());
        if (waiting_for_export && _pending.size() > MAX_ROWS_WAITING_FOR_EXPORT) {
            const auto dropped = static_cast<std::ptrdiff_t>(_pending.size() - MAX_ROWS_WAITING_FOR_EXPORT);
            _pending.erase(_pending.begin(), _pending.begin() + dropped);
            // The exchange makes the warning appear once per period of dropping; export_once
            // clears the flag when it takes the queue. Logging waits until the lock is released.
            report = !std::exchange(_drop_reported, true);
        }
    }
    if (report) {
        qCWarning(lcPeerSync).noquote() << "Netzordner: Export ist aus; es warten nur die neuesten"
                                        << MAX_ROWS_WAITING_FOR_EXPORT
                                        << "Messwerte auf den Export, ältere werden verworfen (das Journal behält sie)";
    }
    restart();
}

// One pass stores confirmed ids, then exports, then imports, each of the latter two when its own
// interval has elapsed. The empty time points make both due in the first pass. A steady clock is
// used so that a change of the system time neither delays nor hurries them.
void FolderExchange::run(const std::stop_token& stop)
{
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> last_export;
    std::optional<Clock::time_point> last_import;
    while (!stop.stop_requested()) {
        // Comes before the import, so ids confirmed since the last pass reach the state file
        // first, and outside the interval checks, so confirmations wait for about one pass at
        // most.
        store_processed(stop);
        try {
            const FolderExchangeConfig config = _config_provider();
            const auto now = Clock::now();
            if (config.export_enabled
                && (!last_export || now - *last_export >= std::chrono::minutes(config.export_interval_minutes))) {
                const int written = export_once(config);
                // Set after the export has returned: if it throws, the time stays old and the next
                // pass tries again instead of waiting out the interval. The same holds for
                // last_import below.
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
        // The wait ends early when submit or restart wakes the thread; a false result ends the
        // loop and leads to the final export.
        if (!_thread.wait(std::chrono::seconds(1))) {
            break;
        }
    }
    final_export();
}

// Writes all waiting rows as one batch and returns their number, 0 if export is off, unconfigured
// or nothing waits. Throws if the batch could not be written, after putting the rows back.
int FolderExchange::export_once(const FolderExchangeConfig& config)
{
    if (!config.export_enabled || config.root.empty()) {
        return 0;
    }
    const std::filesystem::path root_path = folder_exchange_root(config.root);
    const std::string node_name = node_directory_name(config.computer_name, config.installation_id);
    ExchangeRows taken;
    {
        const std::lock_guard lock(_pending_mutex);
        // Swapping empties the queue in one step, so submit is not blocked while the share, which
        // may be slow, is written to.
        taken.swap(_pending);
        _drop_reported = false;
    }
    if (taken.empty()) {
        try {
            if (const auto root = ShareFolder::open(root_path)) {
                // Opened without creating it: with nothing to export, no empty node directory
                // should appear on the share.
                if (const auto node = root->child(path_from_utf8(node_name), false)) {
                    remove_acknowledged(*node);
                }
            }
        } catch (const std::exception&) {
            // The next pass tries again.
        }
        return 0;
    }
    std::optional<ShareFolder> node;
    try {
        // The root itself may be a link (the user chose it); what lies below it is taken as it is.
        std::filesystem::create_directories(root_path);
        const auto root = ShareFolder::open(root_path);
        if (!root) {
            throw std::runtime_error("Der Netzordner " + utf8_of(root_path) + " ist kein Ordner.");
        }
        node = root->child(path_from_utf8(node_name), true);
        if (!node) {
            throw std::runtime_error(node_directory_missing(node_name));
        }
        // The UUID is what receivers remember, so two batches of the same second stay distinct,
        // and a renamed file is still recognised.
        const std::string batch_id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        const auto [local_name, created_at] = batch_times(std::chrono::system_clock::now());
        const std::string stem = local_name + "-" + batch_id;
        nlohmann::ordered_json batch;
        batch["protocol"] = FOLDER_EXCHANGE_PROTOCOL;
        batch["batch_id"] = batch_id;
        batch["computer_name"] = config.computer_name;
        batch["installation_id"] = config.installation_id;
        batch["created_at"] = created_at;
        // A copy, not a move: the handler below needs the rows intact to put them back, and the
        // return value counts them.
        batch["rows"] = taken;
        // Other computers on the share read the batch, so the share's permissions decide who may.
        node->write_atomically(
            path_from_utf8(stem + ".json"), path_from_utf8(stem + ".tmp"), row_json_text(batch) + "\n");
    } catch (...) {
        // Nothing is lost: the rows go back in front of those submitted meanwhile. The temporary
        // file is gone already.
        const std::lock_guard lock(_pending_mutex);
        // Rows 1 and 2 taken and row 3 submitted meanwhile give 1, 2, 3 again, so the cap in
        // submit still drops the oldest first.
        taken.insert(taken.end(), std::make_move_iterator(_pending.begin()), std::make_move_iterator(_pending.end()));
        _pending.swap(taken);
        throw;
    }
    remove_acknowledged(*node);
    return static_cast<int>(taken.size());
}

// Deletes the batches whose receivers have left an .ack, in the own node directory and not in
// folders below it. One acknowledgement is enough.
void FolderExchange::remove_acknowledged(const ShareFolder& node_directory)
{
    std::vector<ShareEntry> entries;
    try {
        entries = node_directory.entries();
    } catch (const std::exception&) {
        return; // the next pass tries again
    }
    for (const ShareEntry& entry : entries) {
        // An ".ack" that is a link, or a folder, acknowledges nothing.
        if (entry.kind != ShareEntry::Kind::file || !entry.utf8 || !entry.utf8->ends_with(".ack")) {
            continue;
        }
        const std::string stem = entry.utf8->substr(0, entry.utf8->size() - 4);
        // The batch goes first and its .ack only if that returned true. The other way round, a
        // failure in between would leave a batch that nothing marks as done.
        if (node_directory.remove(path_from_utf8(stem + ".json"))) {
            node_directory.remove(entry.name);
        }
    }
}

// Keeps a lasting condition on the share from filling the log at every pass. The key names the
// kind of problem and the path, so one path can be reported for two different problems. After
// 10,000 keys nothing new is logged, which bounds the set's memory.
void FolderExchange::report_once(const std::string& key, const std::string& text)
{
    {
        const std::lock_guard lock(_reported_mutex);
        if (_reported.size() >= 10'000 || !_reported.insert(key).second) {
            return;
        }
    }
    qCWarning(lcPeerSync).noquote() << QString::fromStdString(text);
}

// What one import pass carries down the folders.
struct FolderExchange::ImportPass {
    std::string own_node;
    bool acknowledge = false;
    // Held by reference, so a pass must not outlive the token given to import_once.
    const std::stop_token& stop;
    int count = 0;
};

// Walks the tree from the root and returns how many batches were handed to the callback. A root
// that does not open as a folder counts as nothing found, while an unreadable one throws and is
// reported by run.
int FolderExchange::import_once(const FolderExchangeConfig& config, const std::stop_token& stop)
{
    if (!config.import_enabled || config.root.empty()) {
        return 0;
    }
    const std::filesystem::path root_path = folder_exchange_root(config.root);
    const auto root = ShareFolder::open(root_path);
    if (!root) {
        return 0;
    }
    ImportPass pass {
        node_directory_name(config.computer_name, config.installation_id), config.write_acknowledgements, stop, 0};
    import_folder(*root, utf8_if_possible(root_path.filename()).value_or(std::string()), 0, false, pass);
    return pass.count;
}

// Handles one folder and calls itself for its subfolders. A problem with one entry is reported or
// passed over and the walk goes on; below the root this also holds for a folder that cannot be
// listed. own is true for the own node directory, whose batches must not come back as foreign
// rows.
void FolderExchange::import_folder(
    const ShareFolder& folder, const std::string& folder_name, int depth, bool own, ImportPass& pass)
{
    const std::stop_token& stop = pass.stop;
    std::vector<ShareEntry> entries;
    if (depth == 0) {
        entries = folder.entries(); // an unreadable root is a folder failure
    } else {
        try {
            entries = folder.entries();
        } catch (const std::exception& error) {
            report_once("unreadable " + folder.path().string(),
                "Netzordner: Unterordner nicht lesbar, übergangen: " + std::string(error.what()));
            return;
        }
    }
    sort_by_name(entries);
    const std::string shown_folder = utf8_if_possible(folder.path()).value_or(folder_name);
    for (const ShareEntry& entry : entries) {
        if (stop.stop_requested()) {
            return; // what is left is found again at the next pass
        }
        const std::string shown = shown_folder + "/" + entry.shown;
        if (!entry.utf8) {
            report_once("name " + shown, "Netzordner: Name ist kein gültiges Unicode, übergangen: " + shown);
            continue;
        }
        if (entry.kind == ShareEntry::Kind::directory) {
            // The root has depth 0, so with a limit of 2 a folder at depth 2 is still read and one
            // at depth 3 is not.
            if (depth + 1 > MAX_FOLDER_DEPTH) {
                report_once("depth " + shown, "Netzordner: Ordner zu tief verschachtelt, übergangen: " + shown);
                continue;
            }
            std::optional<ShareFolder> child;
            try {
                child = folder.child(entry.name, false);
            } catch (const std::exception& error) {
                report_once("unreadable " + shown,
                    "Netzordner: Unterordner nicht lesbar, übergangen: " + std::string(error.what()));
                continue;
            }
            if (!child) {
                report_once("link " + shown, "Netzordner: Verknüpfung nicht gefolgt: " + shown);
                continue;
            }
            // Only the files directly in the own node directory are this installation's batches.
            import_folder(*child, *entry.utf8, depth + 1, depth == 0 && *entry.utf8 == pass.own_node, pass);
            continue;
        }
        if (!entry.utf8->ends_with(".json") || own) {
            continue;
        }
        if (entry.kind == ShareEntry::Kind::link) {
            report_once("link " + shown, "Netzordner: Verknüpfung nicht gefolgt: " + shown);
            continue;
        }
        if (entry.kind != ShareEntry::Kind::file) {
            continue;
        }
        const ShareFileRead read = folder.read(entry.name, MAX_BATCH_FILE_BYTES, stop);
        if (read.status == ShareFileRead::Status::stopped) {
            return;
        }
        if (read.status == ShareFileRead::Status::too_large) {
            report_once("size " + shown,
                "Netzordner: Datei mit " + std::to_string(read.size) + " Bytes ist zu groß für ein Datenpaket, nicht "
                    + "gelesen: " + shown);
            continue;
        }
        if (read.status == ShareFileRead::Status::not_a_file) {
            // Replaced by a link or something else since the folder was listed.
            report_once("link " + shown, "Netzordner: keine gewöhnliche Datei, nicht gelesen: " + shown);
            continue;
        }
        // Other failed reads are passed over silently; the file is met again at the next pass.
        if (read.status != ShareFileRead::Status::ok) {
            continue;
        }
        auto batch = parse_batch_file(read.content, folder_name);
        if (!batch) {
            continue;
        }
        // The lock covers just the lookup: the callback below runs without it, so it may call
        // mark_processed directly without a deadlock.
        bool known = false;
        {
            const std::lock_guard lock(_processed_mutex);
            known = _processed.contains(batch->batch_id);
        }
        if (known) {
            if (pass.acknowledge) {
                acknowledge_missing(folder, *entry.utf8, batch->batch_id);
            }
            continue;
        }
        // Handing over does not mark the batch. Until mark_processed is called with this id, later
        // passes deliver the batch again, so the receiver must cope with repeated rows; in return,
        // a batch it failed to store is not lost.
        _rows_callback(std::move(batch->rows), std::move(batch->node), batch->batch_id, folder.path() / entry.name);
        ++pass.count;
    }
}

// To be called once the rows of a batch are dealt with, since from then on it is skipped. Touches
// memory only; the state file and the .ack follow in store_processed, so the caller does not wait
// for the share.
void FolderExchange::mark_processed(const std::string& batch_id, const std::filesystem::path& batch_path)
{
    const std::lock_guard lock(_processed_mutex);
    _processed.insert(batch_id);
    _state_changed = true;
    _unacknowledged.push_back(batch_path);
}

// Writes the full set of ids if something changed, then acknowledges the newly marked batches. The
// outer mutex keeps two callers from writing the file at once, while the ids are locked just for
// the copy, so mark_processed is not held up by the disk.
void FolderExchange::store_processed(const std::stop_token& stop)
{
    const std::lock_guard writing(_state_file_mutex);
    nlohmann::ordered_json state;
    std::vector<std::filesystem::path> batches;
    {
        const std::lock_guard lock(_processed_mutex);
        if (!_state_changed) {
            return;
        }
        state["processed_batch_ids"] = _processed; // a sorted set
        // Taken off the list for good: a batch whose acknowledgement fails or is skipped here is
        // picked up by acknowledge_missing when a later import meets it.
        batches.swap(_unacknowledged);
        _state_changed = false;
    }
    try {
        std::filesystem::path temporary = _state_path;
        temporary.replace_extension(".tmp");
        write_file_atomically(_state_path, temporary, row_json_text(state, 2) + "\n", FileAccess::owner_only);
    } catch (const std::exception& error) {
        qCWarning(lcPeerSync).noquote() << "Netzordner: Verarbeitungsstand nicht gespeichert:" << error.what();
        const std::lock_guard lock(_processed_mutex);
        _state_changed = true; // tried again at the next pass
    }
    const FolderExchangeConfig config = _config_provider();
    if (config.write_acknowledgements && !config.root.empty() && !stop.stop_requested()) {
        acknowledge(folder_exchange_root(config.root), batches, stop);
    }
}

// A batch taken before whose acknowledgement is missing: marked while quitting, or taken while
// acknowledgements were off. Tried once per run, so a share without write permission costs no
// failed write at every pass.
void FolderExchange::acknowledge_missing(
    const ShareFolder& folder, const std::string& batch_name, const std::string& batch_id)
{
    // Drops the five characters of ".json", which import_folder has already checked for.
    const std::string stem = batch_name.substr(0, batch_name.size() - 5);
    const std::filesystem::path acknowledgement = path_from_utf8(stem + ".ack");
    // The order counts: an .ack already present does not use up the one attempt, and the insert
    // records the attempt before the write, so a failure is not repeated.
    if (folder.contains(acknowledgement) || !_acknowledgement_tried.insert(batch_id).second) {
        return;
    }
    try {
        folder.write_atomically(acknowledgement, path_from_utf8(stem + ".ack.tmp"),
            local_iso_timestamp(std::chrono::system_clock::now()) + "\n");
    } catch (const std::exception&) {
        // Left unacknowledged; this installation still skips it by its identifier.
    }
}

void FolderExchange::acknowledge(const std::filesystem::path& root_path,
    const std::vector<std::filesystem::path>& batches, const std::stop_token& stop)
{
    // Each batch's folder is opened from the root down, never through a link, once for all its batches.
    std::map<std::filesystem::path, std::optional<ShareFolder>> folders;
    const std::string content = local_iso_timestamp(std::chrono::system_clock::now()) + "\n";
    for (const std::filesystem::path& batch : batches) {
        if (stop.stop_requested()) {
            return; // those batches stay unacknowledged; this installation still skips them
        }
        const std::filesystem::path relative
            = batch.lexically_normal().lexically_relative(root_path.lexically_normal());
        const auto name = utf8_if_possible(relative.filename());
        // Below the root "/netz", "/netz/PC-1/a.json" becomes "PC-1/a.json". A path that starts
        // with ".." lies outside, as can happen after the root setting changed, and is skipped.
        if (relative.empty() || *relative.begin() == ".." || !name || !name->ends_with(".json")) {
            continue;
        }
        const std::filesystem::path parent = relative.parent_path();
        auto known = folders.find(parent);
        if (known == folders.end()) {
            std::optional<ShareFolder> folder = ShareFolder::open(root_path);
            try {
                // For a batch directly in the root the parent is empty, the loop does nothing and
                // the root itself is used.
                for (const std::filesystem::path& part : parent) {
                    if (!folder) {
                        break;
                    }
                    folder = folder->child(part, false);
                }
            } catch (const std::exception&) {
                folder.reset();
            }
            // A folder that could not be opened is remembered as empty too, so its other batches
            // do not try it again in this call.
            known = folders.emplace(parent, std::move(folder)).first;
        }
        if (!known->second) {
            continue;
        }
        const std::string stem = name->substr(0, name->size() - 5);
        try {
            known->second->write_atomically(path_from_utf8(stem + ".ack"), path_from_utf8(stem + ".ack.tmp"), content);
        } catch (const std::exception&) {
            // The batch stays; this installation still skips it by its remembered identifier.
        }
    }
}

// Returns a copy made under the lock, so the caller can walk it while the worker or mark_processed
// goes on.
std::set<std::string> FolderExchange::processed_batch_ids() const
{
    const std::lock_guard lock(_processed_mutex);
    return _processed;
}

// A snapshot: rows may be submitted or taken right after the lock is released. Rows in the middle
// of an export are not counted, as export_once has them out of the queue.
std::size_t FolderExchange::pending_row_count() const
{
    const std::lock_guard lock(_pending_mutex);
    return _pending.size();
}

} // namespace hygrowart
