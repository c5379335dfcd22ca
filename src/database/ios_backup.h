#pragma once

// The vendor phone app's files in what a user selects: a backup folder that Apple's backup software
// made of an iPhone or iPad (found through its "Manifest.db"), a working copy extracted from one,
// a bare folder, a folder of such folders, or the app's database file itself; and the app's device
// list. Everything here only reads, and only files under the selected folder; nothing touches the
// measurement database.

#include "database/sqlite_connection.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hygrowart {

inline constexpr std::string_view IOS_APP_DOMAIN = "AppDomain-com.ihoment.GoVeeSensor";
inline constexpr std::string_view IOS_HISTORY_FILE = "temperature_humidity.sqlite";
inline constexpr std::string_view IOS_HISTORY_RELATIVE_PATH = "Documents/temperature_humidity.sqlite";
inline constexpr std::string_view IOS_MANIFEST_FILE = "Manifest.db";

// The selection holds no file to import; an import of several backups only drops such a candidate.
class MissingFileError : public DatabaseError {
public:
    explicit MissingFileError(const std::string& message) : DatabaseError(message) { }
};

// Where one backup keeps the app's measurement database and, when there is one, its device list.
struct IosSources {
    std::filesystem::path database;
    std::optional<std::filesystem::path> device_list;
};

// What the app's device list says about one address.
struct IosDeviceRecord {
    std::string display_name;
    std::string ble_name;
    std::string model;
};

// The paths to try for a selection: the selected file; a folder that holds the app's database
// (directly or in its working copy) or a "Manifest.db"; otherwise the folder's immediate
// subfolders by case-folded name. Names are matched without regard to letter case.
std::vector<std::filesystem::path> ios_backup_candidates(const std::filesystem::path& selected);

// The app's database and device list of one candidate; fails with MissingFileError when there is
// no database, and with a DatabaseError when a "Manifest.db" cannot be read.
IosSources locate_ios_sources(const std::filesystem::path& selected);

// The stored file of the app's entry with this relative path in the backup's "Manifest.db"; absent
// without a manifest, without such an entry or when the file is not there. An entry whose `fileID`
// is no plain file name names no file and the next entry counts.
std::optional<std::filesystem::path> _manifest_payload(
    const std::filesystem::path& backup, std::string_view relative_path);

// The stored file of the app's device list with the greatest relative path, found the same way.
std::optional<std::filesystem::path> _manifest_device_metadata(const std::filesystem::path& backup);

// Normalised address -> record; a later entry replaces an earlier one. A file that cannot be read,
// is larger than a device list can sensibly be, or is no JSON gives an empty map.
std::map<std::string, IosDeviceRecord> _device_metadata_from_json(const std::filesystem::path& path);

// The same for the text of a device list.
std::map<std::string, IosDeviceRecord> _device_metadata_from_text(std::string_view text);

// True for a `fileID` that can only name a file inside the backup: at least two characters, no
// path separator, no drive letter or stream (":"), no NUL, and neither it nor its first two
// characters (the subfolder) "." or "..".
bool is_plain_file_id(std::string_view file_id);

} // namespace hygrowart
