#pragma once

// Asking the maker's update service whether a newer version exists: at most once a day in the
// background, and on demand in the update centre. The outcome is kept in update-state.json in the
// data folder and told in one status text. A newer version found by a successful check starts a
// 90-day period after which the update is called binding; the period is only announced, nothing
// in the program changes when it ends. Failed checks neither start nor shorten it.

#include <QString>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace hygrowart {

// The manifest of the update service. Until the maker runs the service it names a host under the
// reserved .example domain, so no stranger's server is ever asked; HYGROWART_UPDATE_URL replaces
// it (private mirrors, tests; http:// and https://).
inline constexpr const char* UPDATE_MANIFEST_URL = "https://updates.hygrowart.example/hygrowart/version.json";
inline constexpr std::chrono::hours UPDATE_CHECK_INTERVAL {24};
inline constexpr std::chrono::hours UPDATE_MANDATORY_AFTER {24 * 90};
inline constexpr std::chrono::seconds UPDATE_REQUEST_TIMEOUT {12};
// A manifest is a few hundred bytes; anything beyond this is refused unread.
inline constexpr std::size_t UPDATE_MANIFEST_MAX_BYTES = std::size_t {1024} * 1024;

// The members of update-state.json; all optional.
using UpdateState = nlohmann::ordered_json;

// Everything a check depends on besides the service; the program's own from
// program_update_check().
struct UpdateCheck {
    std::filesystem::path state_file;
    std::string manifest_url;
    std::string installation_id;
    std::string version;
    std::string platform; // "windows" or "linux"
    std::string ca_file; // trusted certificates for https; empty: the system's
    std::chrono::milliseconds timeout = UPDATE_REQUEST_TIMEOUT;
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// The program's check: the data folder's state file, the manifest address of the build or of
// HYGROWART_UPDATE_URL, the installation identifier and APP_VERSION.
UpdateCheck program_update_check();
// HYGROWART_UPDATE_URL when it is set and not blank, else the build's address.
std::string update_manifest_url();
// Whether start-up runs the daily check: for the installed program, and from a build tree only
// when HYGROWART_UPDATE_URL is set.
bool background_update_check_wanted();

// Version texts as number lists: each part between dots read as a whole number (blanks and a
// sign allowed), anything else 0. Shorter lists that are a prefix of longer ones come first.
std::vector<long long> version_key(std::string_view version);
bool is_newer_version(std::string_view candidate, std::string_view installed);

// A UTC time as the state file keeps it: 2026-12-15T18:21:41+00:00, with six fractional digits
// when the microseconds are not zero.
std::string update_time_text(std::chrono::system_clock::time_point time);

// The state file's object; empty when it is missing, unreadable or holds no object.
UpdateState load_update_state(const std::filesystem::path& state_file);
// Writes update-state.tmp beside it and renames it over the file. Throws std::system_error.
void save_update_state(const std::filesystem::path& state_file, const UpdateState& state);

// Checks unless `force` is false and the last attempt lies less than a day back, saves and returns
// the state. Failures end up in last_error, never as an exception from the service's side; a
// state file that cannot be written throws. Any thread; blocks for up to the time-out, less when
// `stop` is requested.
UpdateState check_for_update(bool force, const UpdateCheck& check, const std::stop_token& stop = {});

// The status text of `state` for the installed `version`; an empty state reads the state file.
QString update_status_text(const UpdateState& state, const std::filesystem::path& state_file, std::string_view version);

} // namespace hygrowart
