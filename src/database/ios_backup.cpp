/*
 * Finds the history database and the device list in an iPad or iPhone backup and turns that list
 * into records keyed by device address. locate_ios_sources looks for the database in the folder
 * itself, then in the working copy, then through the manifest, while device_list_of asks the
 * manifest first. Fixed names and manifest IDs are resolved by child_named, which ignores letter
 * case and refuses links that lead out of the folder. A file or entry that cannot be found mostly
 * comes back as an empty result, but a missing database raises MissingFileError.
 */
#include "database/ios_backup.h"

#include "common/json_nesting.h"
#include "common/worker_thread.h"
#include "database/database_normalization.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

namespace hygrowart {

namespace fs = std::filesystem;

namespace {

// A device list of thousands of sensors stays far below this; a larger file is no device list
// and is not read into memory.
constexpr std::uintmax_t MAX_DEVICE_LIST_BYTES = 64u << 20;

// Manifest entries of the app, the first one with the relative path first.
constexpr std::string_view MANIFEST_PAYLOAD_SQL = "SELECT fileID FROM Files WHERE domain = ?1 AND relativePath = ?2";
// The descending order puts the greatest path first, so the first usable row is the same choice
// last_device_list makes among files on disk.
constexpr std::string_view MANIFEST_DEVICE_LISTS_SQL
    = "SELECT fileID FROM Files WHERE domain = ?1 AND relativePath LIKE ?2 ORDER BY relativePath DESC";
constexpr std::string_view MANIFEST_DEVICE_LIST_PATTERN = "Documents/DeviceList_%.json";

enum class Kind { file, folder };

QString folded(std::string_view name)
{
    // The length is passed along because a string_view need not end in a null character.
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).toCaseFolded();
}

QString folded_name(const fs::path& path)
{
    return folded(utf8_path_text(path.filename()));
}

bool is_kind(const fs::path& path, Kind kind)
{
    // With an error code these calls do not throw, so a missing or unreadable path is simply of
    // neither kind. They follow links, which is why callers also check lies_inside.
    std::error_code error;
    return kind == Kind::file ? fs::is_regular_file(path, error) : fs::is_directory(path, error);
}

// True when `path`, links resolved, lies in `folder` (links resolved): a link in a backup that
// points elsewhere is never followed out of it.
bool lies_inside(const fs::path& folder, const fs::path& path)
{
    std::error_code error;
    const fs::path outer = fs::canonical(folder, error);
    if (error) {
        return false;
    }
    const fs::path inner = fs::canonical(path, error);
    if (error) {
        return false;
    }
    // Compares whole path components, not characters: "/a/backup2" is not inside "/a/backup"
    // although the text begins alike. The folder itself does not count as inside, since at least
    // one component must be left over.
    auto [outer_end, inner_at] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outer_end == outer.end() && inner_at != inner.end();
}

// The entry of `folder` with this name in any letter case (the exact spelling first, else the
// smallest matching name), when it is of the wanted kind and lies inside the folder.
std::optional<fs::path> child_named(const fs::path& folder, std::string_view name, Kind kind)
{
    // Going through u8string makes the bytes count as UTF-8 on every platform, whatever the
    // system's narrow encoding is.
    const fs::path exact = folder / fs::path(std::u8string(name.begin(), name.end()));
    std::optional<fs::path> found;
    if (is_kind(exact, kind)) {
        found = exact;
    } else {
        const QString wanted = folded(name);
        std::error_code error;
        for (auto entry = fs::directory_iterator(folder, fs::directory_options::skip_permission_denied, error);
             !error && entry != fs::directory_iterator(); entry.increment(error)) {
            // Directory order is unspecified, so keeping the smallest path makes the choice the
            // same on each run when two names differ only in case.
            if (folded_name(entry->path()) == wanted && is_kind(entry->path(), kind)
                && (!found || entry->path() < *found)) {
                found = entry->path();
            }
        }
    }
    // Checked once, on the chosen entry: if it leads outside, the result is empty and no other
    // spelling is tried.
    if (found && !lies_inside(folder, *found)) {
        return std::nullopt;
    }
    return found;
}

// "payload/AppDomain-com.ihoment.GoVeeSensor/Documents" of a working copy.
std::optional<fs::path> working_copy_documents(const fs::path& folder)
{
    std::optional<fs::path> current = folder;
    for (const std::string_view step : {std::string_view("payload"), IOS_APP_DOMAIN, std::string_view("Documents")}) {
        current = child_named(*current, step, Kind::folder);
        if (!current) {
            return std::nullopt;
        }
    }
    return current;
}

bool is_device_list_name(const fs::path& path)
{
    const QString name = folded_name(path);
    return name.startsWith(QStringLiteral("devicelist_")) && name.endsWith(QStringLiteral(".json"));
}

// The device list file with the greatest path among `candidates`.
std::optional<fs::path> last_device_list(std::vector<fs::path> candidates)
{
    if (candidates.empty()) {
        return std::nullopt;
    }
    // Paths compare component by component, so folders weigh more than file names:
    // "b/DeviceList_1.json" wins over "a/DeviceList_2.json".
    return *std::max_element(candidates.begin(), candidates.end());
}

std::vector<fs::path> device_lists_in(const fs::path& folder)
{
    std::vector<fs::path> lists;
    std::error_code error;
    for (auto entry = fs::directory_iterator(folder, fs::directory_options::skip_permission_denied, error);
         !error && entry != fs::directory_iterator(); entry.increment(error)) {
        // The name test comes first because it needs no file system access; lies_inside resolves
        // two paths and runs only for the few entries that pass the others.
        if (is_device_list_name(entry->path()) && is_kind(entry->path(), Kind::file)
            && lies_inside(folder, entry->path())) {
            lists.push_back(entry->path());
        }
    }
    return lists;
}

// Links to folders are not followed, so a link cannot lead the search out of `root` or in circles.
std::vector<fs::path> device_lists_below(const fs::path& root)
{
    std::vector<fs::path> lists;
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
         !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
        if (is_device_list_name(entry->path()) && is_kind(entry->path(), Kind::file)
            && lies_inside(root, entry->path())) {
            lists.push_back(entry->path());
        }
    }
    return lists;
}

// Where the backup software keeps a file: "{backup}/{first two characters}/{fileID}".
std::optional<fs::path> stored_file(const fs::path& backup, std::string_view file_id)
{
    // The ID "ab12cd" leads to folder "ab" and in it to file "ab12cd". The caller has checked the
    // ID with is_plain_file_id, so neither part holds a separator or names a parent folder.
    const std::optional<fs::path> subfolder = child_named(backup, file_id.substr(0, 2), Kind::folder);
    if (!subfolder) {
        return std::nullopt;
    }
    return child_named(*subfolder, file_id, Kind::file);
}

// The stored file of the first entry of the statement's rows whose `fileID` is a plain file name.
std::optional<fs::path> manifest_lookup(const fs::path& backup, std::string_view sql, std::string_view path)
{
    const std::optional<fs::path> manifest = child_named(backup, IOS_MANIFEST_FILE, Kind::file);
    if (!manifest) {
        return std::nullopt;
    }
    SqliteConnection connection(utf8_path_text(fs::absolute(*manifest)), {.outside_file = true});
    connection.give_up_on(current_worker_stop_token(), 60'000);
    require_stored_table(connection, "Files");
    SqliteStatement entries = connection.prepare(sql);
    // Both manifest queries take the domain as ?1 and the path as ?2, where the path is an exact
    // one or a LIKE pattern. A new query for this function has to keep that numbering.
    entries.bind(1, IOS_APP_DOMAIN).bind(2, path);
    while (entries.step()) {
        const std::string file_id = entries.column_text(0);
        if (is_plain_file_id(file_id)) {
            // The first plain ID settles the lookup: when its file is not there the result is
            // empty, and the later rows are not tried.
            return stored_file(backup, file_id);
        }
    }
    return std::nullopt;
}

// The device list of a root folder: the manifest's, else the newest in the working copy, else,
// in a folder without a manifest, the newest anywhere below it.
std::optional<fs::path> device_list_of(const fs::path& root)
{
    if (std::optional<fs::path> listed = _manifest_device_metadata(root)) {
        return listed;
    }
    if (const std::optional<fs::path> documents = working_copy_documents(root)) {
        if (std::optional<fs::path> found = last_device_list(device_lists_in(*documents))) {
            return found;
        }
    }
    if (!child_named(root, IOS_MANIFEST_FILE, Kind::file)) {
        return last_device_list(device_lists_below(root));
    }
    return std::nullopt;
}

bool holds_backup(const fs::path& folder)
{
    // A manifest alone is enough here, without looking up whether it lists the history database,
    // so no database is opened just to classify a folder.
    if (child_named(folder, IOS_HISTORY_FILE, Kind::file) || child_named(folder, IOS_MANIFEST_FILE, Kind::file)) {
        return true;
    }
    const std::optional<fs::path> documents = working_copy_documents(folder);
    return documents && child_named(*documents, IOS_HISTORY_FILE, Kind::file);
}

// A text value of an entry; anything else reads as missing.
std::string entry_text(const nlohmann::json& entry, const char* key)
{
    const auto found = entry.find(key);
    // The type check keeps get from throwing on a number or null.
    return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Accepts a bare array, an object with a "deviceList" array, or else an object whose own values
// are the entries: {"a": {}, "b": {}} gives two. The pointers refer into `document`, which must
// outlive the result.
std::vector<const nlohmann::json*> device_list_entries(const nlohmann::json& document)
{
    std::vector<const nlohmann::json*> entries;
    const nlohmann::json* list = &document;
    if (document.is_object()) {
        const auto found = document.find("deviceList");
        if (found != document.end() && found->is_array()) {
            list = &*found;
        }
    }
    if (list->is_object() || list->is_array()) {
        for (const nlohmann::json& entry : *list) {
            entries.push_back(&entry);
        }
    }
    return entries;
}

} // namespace

bool is_plain_file_id(std::string_view file_id)
{
    // The length 4 is given explicitly because the last of the refused characters is a null, at
    // which the literal would otherwise end. Two characters are the minimum since they name the
    // subfolder.
    if (file_id.size() < 2 || file_id.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) {
        return false;
    }
    const auto is_dots = [](std::string_view part) { return part == "." || part == ".."; };
    // The beginning is checked too: "..ab" is an ordinary name as a whole, but its first two
    // characters would lead to the parent folder.
    return !is_dots(file_id) && !is_dots(file_id.substr(0, 2));
}

// A selected file or a folder that holds a backup is the sole candidate. Any other folder yields
// its direct subfolders, without testing whether they hold a backup themselves.
std::vector<fs::path> ios_backup_candidates(const fs::path& selected)
{
    std::error_code error;
    if (fs::is_regular_file(selected, error)) {
        return {selected};
    }
    if (!fs::is_directory(selected, error)) {
        return {};
    }
    if (holds_backup(selected)) {
        return {selected};
    }
    std::vector<std::pair<QString, fs::path>> subfolders;
    for (auto entry = fs::directory_iterator(selected, fs::directory_options::skip_permission_denied, error);
         !error && entry != fs::directory_iterator(); entry.increment(error)) {
        if (is_kind(entry->path(), Kind::folder)) {
            subfolders.emplace_back(folded_name(entry->path()), entry->path());
        }
    }
    // A listing that broke off gives no candidates at all instead of a partial list. is_kind uses
    // its own error code, so an odd entry does not trigger this.
    if (error) {
        return {};
    }
    // Pairs sort by folded name and then by path, so the order ignores letter case and stays fixed
    // for names that fold alike.
    std::sort(subfolders.begin(), subfolders.end());
    std::vector<fs::path> candidates;
    candidates.reserve(subfolders.size());
    for (auto& [name, path] : subfolders) {
        candidates.push_back(std::move(path));
    }
    return candidates;
}

IosSources locate_ios_sources(const fs::path& selected)
{
    std::error_code error;
    const fs::path path = fs::absolute(selected, error);
    std::optional<fs::path> database;
    std::optional<fs::path> root;
    // A file is accepted only under the history database's name, in any letter case; its parent
    // folder then serves as the root for finding the device list.
    if (!error && is_kind(path, Kind::file) && folded_name(path) == folded(IOS_HISTORY_FILE)) {
        database = path;
        root = path.parent_path();
    } else if (!error && is_kind(path, Kind::folder)) {
        root = path;
        database = child_named(path, IOS_HISTORY_FILE, Kind::file);
        if (!database) {
            if (const std::optional<fs::path> documents = working_copy_documents(path)) {
                database = child_named(*documents, IOS_HISTORY_FILE, Kind::file);
            }
        }
        // The manifest is opened only when both direct places came up empty, so a database lying
        // openly in the folder wins over the one the manifest lists.
        if (!database) {
            database = _manifest_payload(path, IOS_HISTORY_RELATIVE_PATH);
        }
    }
    if (!database) {
        throw MissingFileError(
            "temperature_humidity.sqlite wurde in der gewählten iPad-/iPhone-Sicherung nicht gefunden.");
    }
    // Each branch that can set `database` has set `root` before or with it, so after the check
    // above both hold a value.
    return {*database, device_list_of(*root)};
}

std::optional<fs::path> _manifest_payload(const fs::path& backup, std::string_view relative_path)
{
    return manifest_lookup(backup, MANIFEST_PAYLOAD_SQL, relative_path);
}

std::optional<fs::path> _manifest_device_metadata(const fs::path& backup)
{
    return manifest_lookup(backup, MANIFEST_DEVICE_LISTS_SQL, MANIFEST_DEVICE_LIST_PATTERN);
}

std::map<std::string, IosDeviceRecord> _device_metadata_from_json(const fs::path& path)
{
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    // The size is checked before the buffer is allocated, so an oversized file costs no memory.
    if (error || size > MAX_DEVICE_LIST_BYTES) {
        return {};
    }
    std::ifstream input(path, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    // Reading fails when the file could not be opened or has become shorter than the size measured
    // above; a partly filled buffer is never parsed.
    if (!input.read(text.data(), static_cast<std::streamsize>(size))) {
        return {};
    }
    return _device_metadata_from_text(text);
}

std::map<std::string, IosDeviceRecord> _device_metadata_from_text(std::string_view text)
{
    // A device list of the app nests a few levels; a crafted one of millions would cost
    // gigabytes to parse.
    if (!json_nesting_within(text)) {
        return {};
    }
    // With exceptions turned off, malformed text comes back as a discarded value, which is tested
    // next.
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded()) {
        return {};
    }
    std::map<std::string, IosDeviceRecord> records;
    for (const nlohmann::json* entry : device_list_entries(document)) {
        if (!entry->is_object()) {
            continue;
        }
        std::string written = entry_text(*entry, "bleMac");
        if (written.empty()) {
            written = entry_text(*entry, "device");
        }
        // The normalized address is the key of the result, so different spellings of one address
        // meet in one record. Entries without a usable address are left out.
        const std::string address = normalize_address(written);
        if (address.empty()) {
            continue;
        }
        IosDeviceRecord record {
            .display_name = {}, .ble_name = entry_text(*entry, "bleName"), .model = entry_text(*entry, "sku")};
        // The first name that is not empty wins: the user-visible name, then the Bluetooth name,
        // then the address. The address was checked above, so display_name is never left empty.
        for (const std::string& name : {entry_text(*entry, "deviceName"), record.ble_name, address}) {
            if (!name.empty()) {
                record.display_name = name;
                break;
            }
        }
        // When an address occurs twice, the later entry replaces the earlier one completely; their
        // fields are not merged.
        records.insert_or_assign(address, std::move(record));
    }
    return records;
}

} // namespace hygrowart
