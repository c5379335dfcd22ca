#pragma once

// Filling a measurement database in tests the way an import does: one run per call, the rows
// staged and merged in batches, the minutes and the device's span refreshed, the run completed.

#include "database/measurement_database.h"

#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace hygrowart::testing {

struct StoredValue {
    std::int64_t minute;
    std::int64_t temperature_milli;
    std::int64_t humidity_milli;
    std::optional<std::int64_t> battery_tenth = 900;
};

// (minute, temperature in thousandths, humidity in thousandths) of a stored variant.
using StoredVariant = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

// The first column of the first row of `sql`, read-only.
inline std::int64_t query_count(const MeasurementDatabase& database, const std::string& sql)
{
    SqliteConnection connection = database.connect(true);
    SqliteStatement statement = connection.prepare(sql);
    statement.step();
    return statement.column_int64(0);
}

inline std::set<StoredVariant> stored_variants(const MeasurementDatabase& database, const std::string& device_key)
{
    SqliteConnection connection = database.connect(true);
    SqliteStatement statement = connection.prepare(
        "SELECT minute_epoch, temperature_milli, humidity_milli FROM measurement_variants WHERE device_key = ?1");
    statement.bind(1, device_key);
    std::set<StoredVariant> variants;
    while (statement.step()) {
        variants.emplace(statement.column_int64(0), statement.column_int64(1), statement.column_int64(2));
    }
    return variants;
}

inline std::set<std::string> stored_device_keys(const MeasurementDatabase& database)
{
    SqliteConnection connection = database.connect(true);
    SqliteStatement statement = connection.prepare("SELECT device_key FROM devices");
    std::set<std::string> keys;
    while (statement.step()) {
        keys.insert(statement.column_text(0));
    }
    return keys;
}

// Stores the values of one device (by address, or a name-keyed device when the address is
// empty) from one source under a completed run of `kind`; `index` also refreshes that source's
// per-device index. Returns the device key.
inline std::string store_values(MeasurementDatabase& database, const std::string& address, const std::string& name,
    int source_bit, const std::vector<StoredValue>& values, const std::string& kind, bool index = true)
{
    static int runs = 0;
    const std::lock_guard lock(database.lock());
    SqliteConnection connection = database.connect();
    MeasurementDatabase::_prepare_import_batch(connection);
    SqliteTransaction transaction(connection);
    const std::optional<std::int64_t> run
        = database._begin_import(connection, kind, kind + "-" + name + "-" + std::to_string(++runs), "/daten", "");
    const std::string key = database.upsert_device(connection, {.address = address, .display_name = name});
    std::vector<ImportBatchRow> rows;
    for (const StoredValue& value : values) {
        rows.push_back({key, value.minute, value.temperature_milli, value.humidity_milli, value.battery_tenth, -650,
            source_bit, run, "zeile-" + std::to_string(value.minute)});
    }
    for (std::size_t start = 0; start < rows.size(); start += IMPORT_BATCH_ROWS) {
        const std::size_t length = std::min(IMPORT_BATCH_ROWS, rows.size() - start);
        database._flush_import_batch(connection, std::span(rows).subspan(start, length));
    }
    MeasurementDatabase::_refresh_touched_minutes(connection);
    MeasurementDatabase::_recompute_device_span(connection, key);
    const auto count = static_cast<std::int64_t>(rows.size());
    database._finish_import(connection, *run, count, count, count);
    if (index) {
        const std::vector<std::string> keys {key};
        database._refresh_device_source_stats(connection, source_bit, keys);
    }
    transaction.commit();
    return key;
}

} // namespace hygrowart::testing
