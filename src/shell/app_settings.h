#pragma once

// What lives outside any one feature: the program's folders, the settings record with its
// defaults and its file, the autostart entry and the installation identifier. Every function
// may be called from any thread.
//
// settings.json is one JSON object, UTF-8, indented by two blanks, non-ASCII characters as
// themselves, ending in a line feed; its keys come in the order of the defaults, then every
// further key in the order in which it entered the record. The secret settings (marked in the
// settings table below) are kept there as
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
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// --- The settings table: every setting once, with its default and the bounds every reader
// applies. A setting is named by its constant (settings::peer_receiver_port), never by its text,
// so a misspelt name does not compile.

namespace settings {

// On or off; anything but true or false reads as the fallback.
struct Flag {
    using Value = bool;
    std::string_view key;
    bool fallback = false;
};

// A whole number: a stored number is cut to a whole one and brought into low … high; anything
// else (a text, true, null, nothing) reads as the fallback.
struct Integer {
    using Value = int;
    std::string_view key;
    int fallback = 0;
    int low = std::numeric_limits<int>::min();
    int high = std::numeric_limits<int>::max();
};

// A number, brought into low … high; anything else reads as the fallback. A whole value is
// written without a fraction, as the file has always had it.
struct Real {
    using Value = double;
    std::string_view key;
    double fallback = 0;
    double low = std::numeric_limits<double>::lowest();
    double high = std::numeric_limits<double>::max();
};

// A text; anything else reads as the fallback. With `choices`, a text that names none of them
// (in any case) reads as the fallback and one that does reads as that choice. `trimmed` reads
// the text without surrounding blanks, and a blank text as the fallback. A `secret` is kept
// protected in the file (see above).
struct Text {
    using Value = std::string;
    std::string_view key;
    std::string_view fallback = {};
    std::span<const std::string_view> choices = {};
    bool trimmed = false;
    bool secret = false;
};

// A list of texts; anything but a list reads as the fallback, entries that are no text are
// passed over.
struct TextList {
    using Value = std::vector<std::string>;
    std::string_view key;
    std::span<const std::string_view> fallback = {};
};

// A map by name, kept as the file has it (order and values of any kind); anything but a map
// reads as an empty one.
struct Map {
    using Value = SettingsRecord;
    std::string_view key;
};

// The live table's columns in table order: the default of visible_columns.
inline constexpr std::array<std::string_view, 16> DEFAULT_VISIBLE_COLUMNS
    = {"status", "name", "model", "address", "temperature", "humidity", "dew_point", "absolute_humidity",
        "vapor_pressure", "battery", "rssi", "first_seen", "sightings", "last_gap", "max_gap", "last_seen"};
// The display units of temperatures: Celsius, Fahrenheit, Kelvin.
inline constexpr std::array<std::string_view, 3> TEMPERATURE_UNITS = {"C", "F", "K"};

// FILE: the defaults of settings.json, in file order. ADDED: settings that stay out of the file
// until the program first stores them. Each line makes the constant settings::<name>, whose key
// is the name. Bounds beyond these are the settings dialog's business when it stores a value.
// clang-format off
#define HYGROWART_SETTINGS(FILE, ADDED)                                                                                \
    FILE(Integer,  scan_interval_seconds,          .fallback = 60,                                                     \
                   .low = MINIMUM_SCAN_INTERVAL_SECONDS, .high = MAXIMUM_SCAN_INTERVAL_SECONDS)                        \
    FILE(Real,     scan_duration_seconds,          .fallback = 8,                                                      \
                   .low = MINIMUM_SCAN_DURATION_SECONDS, .high = MAXIMUM_SCAN_DURATION_SECONDS)                        \
    FILE(Integer,  reachable_seconds,              .fallback = 150, .low = 15)                                         \
    FILE(Flag,     autostart,                      .fallback = false)                                                  \
    FILE(Flag,     start_hidden,                   .fallback = true)                                                   \
    FILE(Text,     temperature_unit,               .fallback = "C", .choices = TEMPERATURE_UNITS)                      \
    FILE(Flag,     esphome_proxy_enabled,          .fallback = false)                                                  \
    FILE(Text,     esphome_proxy_host,             .fallback = "")                                                     \
    FILE(Integer,  esphome_proxy_port,             .fallback = 6053, .low = 1, .high = 65535)                          \
    FILE(Text,     esphome_proxy_noise_psk,        .fallback = "", .secret = true)                                     \
    FILE(Flag,     peer_receiver_enabled,          .fallback = false)                                                  \
    FILE(Text,     peer_receiver_bind,             .fallback = "0.0.0.0", .trimmed = true)                             \
    FILE(Integer,  peer_receiver_port,             .fallback = 8765, .low = 1, .high = 65535)                          \
    FILE(Text,     peer_token,                     .fallback = "", .secret = true)                                     \
    FILE(Flag,     peer_sender_enabled,            .fallback = false)                                                  \
    FILE(Text,     peer_central_url,               .fallback = "")                                                     \
    FILE(Text,     folder_exchange_path,           .fallback = "")                                                     \
    FILE(Flag,     folder_export_enabled,          .fallback = false)                                                  \
    FILE(Flag,     folder_import_enabled,          .fallback = false)                                                  \
    FILE(Integer,  folder_export_interval_minutes, .fallback = 5, .low = 1, .high = 1440)                              \
    FILE(Integer,  folder_import_interval_minutes, .fallback = 2, .low = 1, .high = 1440)                              \
    FILE(Flag,     folder_write_acknowledgements,  .fallback = false)                                                  \
    FILE(Text,     database_path,                  .fallback = "")                                                     \
    FILE(Map,      device_names)                                                                                       \
    FILE(Text,     window_geometry,                .fallback = "1080x620")                                             \
    FILE(TextList, visible_columns,                .fallback = DEFAULT_VISIBLE_COLUMNS)                                \
    ADDED(Integer, memory_gap_minutes,             .fallback = 30, .low = 0, .high = 1440)                             \
    ADDED(Integer, peer_search_seconds,            .fallback = 5, .low = 1, .high = 30)                                \
    ADDED(Text,    tray_notice_version)                                                                            \
    ADDED(Flag,    mqtt_enabled,                   .fallback = false)                                                  \
    ADDED(Text,    mqtt_host,                      .fallback = "", .trimmed = true)                                    \
    ADDED(Integer, mqtt_port,                      .fallback = 1883, .low = 1, .high = 65535)                          \
    ADDED(Flag,    mqtt_tls,                       .fallback = false)                                                  \
    ADDED(Text,    mqtt_username,                  .fallback = "")                                                     \
    ADDED(Text,    mqtt_password,                  .fallback = "", .secret = true)                                     \
    ADDED(Text,    mqtt_topic_prefix,              .fallback = "hygrowart", .trimmed = true)                           \
    ADDED(Text,    mqtt_discovery_prefix,          .fallback = "homeassistant", .trimmed = true)
// clang-format on

#define HYGROWART_SETTING_CONSTANT(kind, name, ...)                                                                    \
    inline constexpr kind name {.key = #name __VA_OPT__(, ) __VA_ARGS__};
HYGROWART_SETTINGS(HYGROWART_SETTING_CONSTANT, HYGROWART_SETTING_CONSTANT)
#undef HYGROWART_SETTING_CONSTANT

} // namespace settings

// How a record holds each kind of setting: the reads apply the table's fallback and bounds.
bool read_setting(const SettingsRecord& record, const settings::Flag& setting);
int read_setting(const SettingsRecord& record, const settings::Integer& setting);
double read_setting(const SettingsRecord& record, const settings::Real& setting);
std::string read_setting(const SettingsRecord& record, const settings::Text& setting);
std::vector<std::string> read_setting(const SettingsRecord& record, const settings::TextList& setting);
SettingsRecord read_setting(const SettingsRecord& record, const settings::Map& setting);
void write_setting(SettingsRecord& record, const settings::Flag& setting, bool value);
void write_setting(SettingsRecord& record, const settings::Integer& setting, int value);
void write_setting(SettingsRecord& record, const settings::Real& setting, double value);
void write_setting(SettingsRecord& record, const settings::Text& setting, std::string value);
void write_setting(SettingsRecord& record, const settings::TextList& setting, const std::vector<std::string>& value);
void write_setting(SettingsRecord& record, const settings::Map& setting, SettingsRecord value);

// The defaults in file order.
const SettingsRecord& default_settings();

// The record inside AppSettings::update(): typed reads and changes that other threads see
// together, once the change is done.
class SettingsChanges {
public:
    template <typename Setting> typename Setting::Value get(const Setting& setting) const
    {
        return read_setting(_record, setting);
    }
    template <typename Setting> void set(const Setting& setting, typename Setting::Value value)
    {
        write_setting(_record, setting, std::move(value));
    }

private:
    friend class AppSettings;
    explicit SettingsChanges(SettingsRecord& record) : _record(record) { }
    SettingsRecord& _record;
};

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
    // defaults; a device_names that is not a map becomes an empty map. Keys this version does
    // not know (a newer version's) are kept and written back.
    void load();
    // Writes the whole record to the ".tmp" sibling of the file and renames it over the file.
    // Throws std::runtime_error with a German text when that fails.
    void save();

    // The whole record, unknown keys included.
    SettingsRecord snapshot() const;
    // A setting as the table reads it: bounded, the fallback for a missing or unusable value.
    template <typename Setting> typename Setting::Value get(const Setting& setting) const
    {
        const std::lock_guard lock(_mutex);
        return read_setting(_record, setting);
    }
    // Changes one value in memory as given (the reads bound it); save() writes it.
    template <typename Setting> void set(const Setting& setting, typename Setting::Value value)
    {
        const std::lock_guard lock(_mutex);
        write_setting(_record, setting, std::move(value));
    }
    // Several changes that readers must see together.
    void update(const std::function<void(SettingsChanges& changes)>& change);

    // True while a protected secret could not be read back (locked keyring, another user's
    // file): it reads as blank, and saving a blank value keeps the protected one in the file.
    bool is_secret_unreadable(const settings::Text& secret) const;

    // The scan worker's timing: interval and window length as the table bounds them.
    ScanTiming scan_timing() const;

private:
    // A secret as the file keeps it, beside the plain text it stands for.
    struct StoredSecret {
        std::string plain;
        SettingsRecord stored;
        bool unreadable = false;
    };

    SettingsRecord stored_form(const std::string& key, const SettingsRecord& value);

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
