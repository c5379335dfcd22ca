#pragma once

// What the settings dialog edits, apart from its widgets: the values as the user left them,
// read from the settings when the dialog opens, checked in a fixed order before saving, and
// written back with the bounds each setting is stored with. Also which workers a saved change
// concerns, so that saving restarts only those.

#include "shell/app_settings.h"

#include <QString>

#include <optional>
#include <string>

namespace hygrowart {

// The fields of the dialog, one per setting; numbers as the spin boxes hold them.
struct SettingsForm {
    int scan_interval_seconds = 60;
    int scan_duration_seconds = 8;
    int reachable_seconds = 150;
    int memory_gap_minutes = 30;
    bool autostart = false;
    bool start_hidden = true;

    bool proxy_enabled = false;
    std::string proxy_host;
    int proxy_port = 6053;
    std::string proxy_noise_psk;

    bool receiver_enabled = false;
    std::string receiver_bind = "0.0.0.0";
    int receiver_port = 8765;
    bool sender_enabled = false;
    std::string central_url;
    std::string peer_token;
    // The stored password cannot be read back now (a locked keyring): a blank field keeps it.
    bool peer_token_locked = false;
    int search_seconds = 5;

    bool folder_export_enabled = false;
    bool folder_import_enabled = false;
    std::string folder_path;
    int folder_export_interval_minutes = 5;
    int folder_import_interval_minutes = 2;
    bool folder_write_acknowledgements = false;

    std::string database_path;

    bool mqtt_enabled = false;
    std::string mqtt_host;
    int mqtt_port = 1883;
    bool mqtt_tls = false;
    std::string mqtt_username;
    std::string mqtt_password;
    std::string mqtt_topic_prefix = "hygrowart";
    std::string mqtt_discovery_prefix = "homeassistant";
};

// The ranges the spin boxes offer.
inline constexpr int FORM_SECONDS_LOW = 3;
inline constexpr int FORM_SECONDS_HIGH = 3600;
inline constexpr int FORM_PORT_LOW = 1;
inline constexpr int FORM_PORT_HIGH = 65535;
inline constexpr int FORM_SEARCH_SECONDS_LOW = 1;
inline constexpr int FORM_SEARCH_SECONDS_HIGH = 30;
inline constexpr int FORM_MINUTES_LOW = 1;
inline constexpr int FORM_MINUTES_HIGH = 1440;
inline constexpr int FORM_GAP_MINUTES_LOW = 0;

// The form as the dialog opens: the settings, the autostart state the system reports, and the
// path of the database that is open now.
SettingsForm settings_form_from(const AppSettings& settings, bool autostart_enabled, const std::string& open_database);

// The first reason not to save, in the dialog's order, or nothing when the form may be saved.
// Blank texts count as empty. The URL's form is left to the connection test.
std::optional<QString> settings_form_warning(const SettingsForm& form);

// Writes every field into the settings with the bounds it is stored with: the scan interval at
// least 10 s, the scan window 3–30 s, reachability at least 15 s, ports 1–65535, intervals
// 1–1440 min, the memory's gap threshold 0–1440 min, the search 1–30 s; texts trimmed, a blank bind address as 0.0.0.0,
// a leading "~" of the database path as the home folder.
void store_settings_form(SettingsChanges& changes, const SettingsForm& form);

// "~" or "~/…" at the start of a path as the user's home folder; other paths as they are.
std::string expand_home_folder(const std::string& path);

// The workers whose settings differ between two records of the settings.
struct WorkerRestarts {
    bool proxy = false; // any proxy setting or the interval (it thins by it)
    bool receiver = false; // on/off, bind address, port or password
    bool discovery = false; // port, or the roles it announces
    bool folder = false; // any shared-folder setting
    bool mqtt = false; // any MQTT setting

    bool any() const { return proxy || receiver || discovery || folder || mqtt; }
};
WorkerRestarts workers_to_restart(const SettingsRecord& before, const SettingsRecord& after);

} // namespace hygrowart
