#pragma once

// The canonical store of every temperature and humidity value, whatever road it came by: one
// SQLite file in rollback-journal mode with distinct value pairs per device and minute
// ("variants"), their delivery paths, the materialised minute means and a per-device, per-source
// index. This header owns the file, its schema and the live ingest; imports and queries build on
// the same class.

#include "database/database_normalization.h"
#include "database/sqlite_connection.h"
#include "identities/journal_row.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hygrowart {

// A live row with the identity's name valid at its moment, which only the start-up migration
// knows; an empty name means the row's own name is used.
struct LiveRow {
    JournalRow row;
    std::string logical_name;
};

// One delivery path of the variants of a device minute.
struct TransportSource {
    std::string source_ref;
    std::int64_t receipt_count = 0;
    std::string first_received_at;
    std::string last_received_at;
};

// The values of a device upsert; `display_name` is required, the rest may stay empty or absent.
struct DeviceUpsert {
    std::string_view address = {};
    std::string_view display_name = {};
    std::string_view ble_name = {};
    std::string_view model = {};
    std::string_view identity_source = {};
    std::optional<std::int64_t> minute_epoch = {};
};

// Takes one German progress text.
using ProgressCallback = std::function<void(const std::string&)>;

class MeasurementDatabase {
public:
    // "Now" for the receipt and refresh times; tests pass a fixed clock.
    using Clock = std::function<Timestamp()>;

    static constexpr std::string_view SCHEMA_VERSION = "3";
    static constexpr std::string_view WAL_REFUSED = "SQLite-WAL ist für Hygrowart ausdrücklich deaktiviert.";

    // Creates the folder and the schema when missing and stamps the schema version.
    explicit MeasurementDatabase(std::filesystem::path path, Clock clock = {});
    MeasurementDatabase(const MeasurementDatabase&) = delete;
    MeasurementDatabase& operator=(const MeasurementDatabase&) = delete;

    const std::filesystem::path& path() const { return _path; }

    // A new connection with the store's settings; each operation opens its own and closes it.
    SqliteConnection connect(bool read_only = false) const;

    // Inside the caller's transaction; returns the device key.
    std::string upsert_device(SqliteConnection& connection, const DeviceUpsert& device) const;

    // Stores a batch of live rows in one transaction; rows without a readable time stamp,
    // temperature or humidity are skipped. Returns the number of database changes (informational).
    // `source_ref` names the delivery path of the whole batch; empty means each row's source.
    std::int64_t add_live_rows(std::span<const JournalRow> rows, std::string_view source_ref = {});
    std::int64_t add_live_rows(std::span<const LiveRow> rows, std::string_view source_ref = {});

    // The delivery paths of the variants of one device minute, ordered by reference. Read-only.
    std::vector<TransportSource> transport_sources(std::string_view device_key, std::int64_t minute_epoch) const;

    // The variant upsert; imports merge with the same conflict rules.
    static std::string_view _insert_sql();

    // Recomputes one minute row from its variants, inside the caller's transaction.
    void _refresh_minute(SqliteConnection& connection, std::string_view device_key, std::int64_t minute_epoch) const;

    // Recomputes the per-source index rows of these devices for one source bit, inside the
    // caller's transaction; returns the number of devices processed.
    std::int64_t _refresh_device_source_stats(SqliteConnection& connection, int source_bit,
        std::span<const std::string> device_keys, const ProgressCallback& progress = {}) const;

    // The current local time with offset, to the second, as the store writes it.
    std::string _now_text() const;

private:
    void _create_schema();

    template <typename RowAt>
    std::int64_t _add_live_rows(std::size_t count, const RowAt& row_at, std::string_view source_ref);

    std::filesystem::path _path;
    Clock _clock;
    mutable std::recursive_mutex _lock;
};

} // namespace hygrowart
