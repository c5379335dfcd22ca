#pragma once

// What lives outside any one feature: the program's folders, the settings record with its
// defaults and its file, the autostart entry and the installation identifier. Every function
// may be called from any thread.
//
// settings.json is one JSON object, UTF-8, indented by two blanks, non-ASCII characters as
// themselves, ending in a line feed; its keys come in the order of the defaults, then every
// further key in the order in which it entered the record. The two secret settings
// (SECRET_SETTINGS) are kept there as
//     {"protection": "<method>", "value": "<text>"}
// with method "dpapi" (text: the DPAPI-protected bytes in Base64, Windows) or "secret-service"
// (text: the UUID of the user's keyring item that holds the secret, Linux). Without a backend
// that takes it, a secret is kept as a plain string; the file is written readable by its owner
// only in any case. A plain string found in an older file is accepted and written protected at
// the next save. In memory every secret is plain text.

#include "platform/installation_id_store.h"
#include "platform/secret_protection.h"
#include "sensors/scan_worker.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace hygrowart {

using SettingsRecord = nlohmann::ordered_json;

// --- Folders. Paths use forward slashes. Those that name the program's own folder need the
// application object.

// The folder that holds the program's executable.
QString project_root();
// A shipped data file, given with forward slashes ("assets/hygrowart_icon.png"): beside the
// program when it lies there (a build tree, a Windows program folder), else in the installed data
// folder share/hygrowart beside the program's bin folder when it lies there; the path beside the
// program when neither holds it.
QString resource_path(const QString& relative);
// The same for the program in `program_folder`.
QString resource_path_in(const QString& program_folder, const QString& relative);
// Where the program keeps its files: HYGROWART_DATA_DIR when it is set and not blank, else the
// standard folder (control_path). Created, with its parents, at every lookup.
QString app_data_dir();
// The standard folder BrackwaldSoftware/Hygrowart under %LOCALAPPDATA% when that is set, else
// under the user's data folder (~/.local/share on Linux), else beside the program; it ignores
// HYGROWART_DATA_DIR. Holds control.json. Created at every lookup.
QString control_path();
// settings.json in the data folder.
QString settings_path();

// --- The settings record.

// The live table's columns in table order: the default of visible_columns.
inline constexpr std::array<std::string_view, 16> DEFAULT_VISIBLE_COLUMNS
    = {"status", "name", "model", "address", "temperature", "humidity", "dew_point", "absolute_humidity",
        "vapor_pressure", "battery", "rssi", "first_seen", "sightings", "last_gap", "max_gap", "last_seen"};

// The settings that are never written to the file in the clear when protection is available.
inline constexpr std::array<std::string_view, 2> SECRET_SETTINGS = {"esphome_proxy_noise_psk", "peer_token"};

// The defaults in file order.
const SettingsRecord& default_settings();

// The settings record, shared by every thread: one lock serialises reads, changes, loads and
// saves, so a reader sees each value either before or after a change, never half-changed.
// load() and save() are the program's load_settings and save_settings.
class AppSettings {
public:
    // `settings_file` is settings_path() in the program; `secret_protection` is
    // platform_secret_protection(), or null when no backend can be reached.
    AppSettings(QString settings_file, std::shared_ptr<SecretProtection> secret_protection);
    AppSettings(const AppSettings&) = delete;
    AppSettings& operator=(const AppSettings&) = delete;

    // Replaces the record by the defaults overlaid with the file. Never fails: a missing,
    // unreadable or malformed file, or one that holds anything but an object, gives the
    // defaults; a device_names that is not a map becomes an empty map.
    void load();
    // Writes the whole record to the ".tmp" sibling of the file and renames it over the file.
    // Throws std::runtime_error with a German text when that fails.
    void save();

    SettingsRecord snapshot() const;
    // The stored value, or null when the key is absent.
    SettingsRecord value(const std::string& key) const;
    // Changes one value in memory; save() writes it.
    void set(const std::string& key, SettingsRecord value);
    // Several changes that readers must see together.
    void update(const std::function<void(SettingsRecord& record)>& change);

    // True while a protected secret could not be read back (locked keyring, another user's
    // file): it reads as blank, and saving a blank value keeps the protected one in the file.
    bool is_secret_unreadable(const std::string& key) const;

    // --- Typed reads: each applies its bounds here and nowhere else; a value of the wrong type
    // gives the default.

    // The scan settings as stored (not bounded: the scan worker bounds them); a value that is
    // not a number gives 60 and 8.
    ScanTiming scan_timing() const;
    // Whole seconds between two scans, also the proxy's sampling interval: at least 10.
    int scan_interval_seconds() const;
    // Seconds of one scan window: 3 … 30.
    double scan_duration_seconds() const;
    int esphome_proxy_port() const; // 1 … 65535
    int peer_receiver_port() const; // 1 … 65535
    // Blank counts as "0.0.0.0".
    std::string peer_receiver_bind() const;
    int folder_export_interval_minutes() const; // 1 … 1440
    int folder_import_interval_minutes() const; // 1 … 1440
    int peer_search_seconds() const; // 1 … 30, 5 when absent
    // "C", "F" or "K".
    std::string temperature_unit() const;
    bool flag(const std::string& key) const;
    std::string text(const std::string& key) const;
    double number(const std::string& key) const;

private:
    // A secret as the file keeps it, beside the plain text it stands for.
    struct StoredSecret {
        std::string plain;
        SettingsRecord stored;
        bool unreadable = false;
    };

    SettingsRecord stored_form(const std::string& key, const SettingsRecord& value);
    int bounded_integer(const std::string& key, int fallback, int low, int high) const;

    const QString _settings_file;
    const std::shared_ptr<SecretProtection> _secret_protection;
    mutable std::mutex _mutex;
    SettingsRecord _record;
    std::map<std::string, StoredSecret> _stored_secrets;
    std::set<std::string> _warned_unprotected;
};

// --- Autostart.

// The executable's full path in double quotes, then " --autostart" when asked for.
QString launch_command(bool autostart);
// Writes or removes the entry; false on any failure.
bool set_autostart(bool enabled);
// True only when the entry exists and its text, trimmed, equals launch_command(true): an entry
// written for the program at another path reads as disabled.
bool is_autostart_enabled();

// --- Installation identifier: a random version-4 UUID in canonical lower-case form, kept in
// ".installation" and "installation-id.txt" in the data folder and in the registry value.

// The canonical form of a version-4 UUID written in one of the usual forms (any case, with or
// without hyphens, braces or "urn:uuid:"), or nothing.
std::optional<std::string> canonical_uuid4(std::string_view text);

// Reconciles the three places and returns the identifier: the first valid one of the hidden
// file, the registry value and the text file, else a new one; every place that differs is
// rewritten. A registry failure is ignored; a file that cannot be written throws
// std::runtime_error with a German text.
std::string get_installation_id();
std::string get_installation_id(const QString& data_folder, InstallationIdStore& registry_value);

} // namespace hygrowart
