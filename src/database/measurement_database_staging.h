#pragma once

// The staging tables that imports and the set-based live ingest share: rows are written into a
// connection-private table and merged into the variants with a handful of set statements instead
// of one statement per row.

#include "database/sqlite_connection.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace hygrowart::staging {

// A staged row whose texts belong to the caller.
struct StagedRow {
    std::string_view device_key;
    std::int64_t minute_epoch = 0;
    std::int64_t temperature_milli = 0;
    std::int64_t humidity_milli = 0;
    std::optional<std::int64_t> battery_tenth;
    std::optional<std::int64_t> rssi_tenth;
    int source_mask = 0;
    std::optional<std::int64_t> first_import_id;
    std::string_view first_source_ref;
};

void create_tables(SqliteConnection& connection);

// Empties the batch table and fills it with `count` rows from `row_at(index)`.
template <typename RowAt> void fill_batch(SqliteConnection& connection, std::size_t count, const RowAt& row_at)
{
    connection.execute("DELETE FROM import_batch");
    SqliteStatement insert = connection.prepare(
        "INSERT INTO import_batch (device_key, minute_epoch, temperature_milli, humidity_milli, battery_tenth, "
        "rssi_tenth, source_mask, first_import_id, first_source_ref) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    for (std::size_t index = 0; index < count; ++index) {
        const StagedRow row = row_at(index);
        insert.bind(1, row.device_key)
            .bind(2, row.minute_epoch)
            .bind(3, row.temperature_milli)
            .bind(4, row.humidity_milli)
            .bind(5, row.battery_tenth)
            .bind(6, row.rssi_tenth)
            .bind(7, row.source_mask)
            .bind(8, row.first_import_id)
            .bind(9, row.first_source_ref);
        insert.run();
    }
}

enum class MergedRows {
    all,
    // Only rows of minutes in the touched set: a row elsewhere would change nothing.
    of_touched_minutes,
    // Rows of touched minutes and rows that bring a battery or signal value: with the touched set
    // of an import (a new value pair, or a known one without the row's source bits), any other row
    // meets a variant that already has its values and bits, so merging it would change nothing.
    of_touched_minutes_or_with_extras,
};

// Merges the batch into the variants in batch order, with the conflict rules of every write.
void merge_batch(SqliteConnection& connection, MergedRows rows = MergedRows::all);

// Writes the minute rows of every touched device minute from its variants and empties the
// touched set; returns how many there were.
std::int64_t refresh_touched_minutes(SqliteConnection& connection);

} // namespace hygrowart::staging
