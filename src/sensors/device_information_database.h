#pragma once

// The device-information store: its own small SQLite file beside the measurement database with
// every read attempt (and what it found) and, per sensor, the plan of the next attempt. The plan
// is slow and randomised on purpose: a week after a success, the next day after a failure, each
// time at a random second of that day, so the sensors are not all woken at once.
//
// Every operation opens its own short-lived connection with the rollback journal; a re-entrant
// lock serialises the operations of this process, SQLite's file locks the rest.

#include "database/sqlite_connection.h"
#include "sensors/govee_protocol.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hygrowart {

inline constexpr std::string_view DEVICE_INFORMATION_DATABASE_FILE = "govee-device-information.sqlite3";

// A moment together with the UTC offset it is written in, as the store keeps its times.
struct LocalMoment {
    Timestamp instant;
    int utc_offset_seconds = 0;

    bool operator==(const LocalMoment&) const = default;
};

// The moment in the computer's local offset at that instant.
LocalMoment local_moment(Timestamp instant);
// ISO 8601 with offset, seconds always, microseconds only when not zero:
// 2026-08-18T21:00:00+02:00, 2026-08-18T21:00:00.250000+02:00.
std::string moment_text(const LocalMoment& moment);
// Reads ISO 8601 with an offset (or without one, then in the local offset); absent otherwise.
std::optional<LocalMoment> parse_moment(std::string_view text);

// A uniformly distributed whole number 0 … n−1.
using RandBelow = std::function<std::int64_t(std::int64_t n)>;
// The system's cryptographically strong random source.
std::int64_t secure_randbelow(std::int64_t n);

// Midnight at the start of `moment`'s calendar date, `days_ahead` days later, in `moment`'s
// offset, plus randbelow(86400) seconds.
LocalMoment random_time_on(const LocalMoment& moment, int days_ahead, const RandBelow& randbelow);
// A random moment later today, or, when the one drawn has passed, a random moment tomorrow.
LocalMoment first_due_time(const LocalMoment& now, const RandBelow& randbelow);

struct DeviceInformationSchedule {
    std::string address;
    std::string next_attempt_at;
    std::optional<std::string> last_attempt_at;
    std::optional<std::string> last_success_at;
    std::string last_error;

    bool operator==(const DeviceInformationSchedule&) const = default;
};

struct DeviceInformationAttempt {
    std::int64_t id = 0;
    std::string address;
    std::string attempted_at;
    bool success = false;
    std::string ble_name;
    std::string error;
    std::optional<nlohmann::json> payload; // the stored result record; absent for failures
};

class DeviceInformationDatabase {
public:
    using MomentClock = std::function<LocalMoment()>;

    static constexpr int SCHEMA_VERSION = 1;
    static constexpr std::string_view WAL_REFUSED = "SQLite-WAL ist für Hygrowart ausdrücklich deaktiviert.";

    // Creates the parent folder and the schema. `randbelow` draws the random seconds (by default
    // the secure source), `clock` is "now" where an operation is given no moment (by default the
    // local time). `busy_timeout` is how long an operation waits for a file another connection
    // holds; only tests shorten it. Throws DatabaseError with a German text.
    explicit DeviceInformationDatabase(std::filesystem::path path, RandBelow randbelow = secure_randbelow,
        MomentClock clock = {}, std::chrono::milliseconds busy_timeout = std::chrono::milliseconds(60000));

    const std::filesystem::path& path() const { return _path; }

    // A new connection of its own: read-only, or read-write with the rollback journal (refused
    // with WAL_REFUSED when the file cannot leave write-ahead logging).
    SqliteConnection connect(bool read_only = false) const;

    // Trimmed and upper-cased.
    static std::string normalize_address(std::string_view address);

    // The planned moment of the address's next attempt; plans the first one when it has none.
    LocalMoment ensure_device(std::string_view address, std::optional<LocalMoment> now = std::nullopt);
    // The given addresses whose planned moment has come, the longest due first (ties by address);
    // each gets a plan first if it has none. Blank addresses are left out.
    std::vector<std::string> due_addresses(
        const std::vector<std::string>& addresses, std::optional<LocalMoment> now = std::nullopt);

    // Store the attempt and plan the next one (in a week, or the next day after a failure); both
    // return the planned moment.
    LocalMoment record_success(std::string_view address, const nlohmann::json& payload,
        std::optional<LocalMoment> attempted_at = std::nullopt);
    LocalMoment record_failure(
        std::string_view address, std::string_view error, std::optional<LocalMoment> attempted_at = std::nullopt);

    std::optional<DeviceInformationSchedule> schedule(std::string_view address) const;
    // Every attempt of the address, newest first.
    std::vector<DeviceInformationAttempt> attempts(std::string_view address) const;
    std::optional<DeviceInformationAttempt> latest_success(std::string_view address) const;

private:
    void _create_schema();
    LocalMoment _now() const;
    LocalMoment _record(std::string_view address, bool success, const nlohmann::json* payload, std::string_view error,
        std::optional<LocalMoment> attempted_at);

    std::filesystem::path _path;
    RandBelow _randbelow;
    MomentClock _clock;
    int _busy_timeout_ms;
    mutable std::recursive_mutex _lock;
};

} // namespace hygrowart
