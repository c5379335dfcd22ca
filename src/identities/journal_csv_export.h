#pragma once

// The reading journal as a CSV file for spreadsheets: UTF-8 with a byte-order mark, ";" between
// fields, CR LF after every line, a header line, then one line per row with its identity, its
// values and the quantities derived from them. A field is quoted (inner quotes doubled) only
// when it holds ";", a double quote or a line break. Numbers keep their shortest round-trip
// decimal form with a decimal point (21.5, 20.0), whole numbers plain digits; absent and null
// values are empty fields.

#include "identities/device_registry.h"
#include "identities/history_store.h"
#include "identities/journal_row.h"

#include <QString>

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace hygrowart {

// The columns in file order; the header line holds exactly these names.
inline constexpr std::array<std::string_view, 13> JOURNAL_CSV_COLUMNS = {"timestamp", "logical_device_id",
    "logical_name", "ble_name", "address", "temperature_c", "relative_humidity_percent", "dew_point_c",
    "absolute_humidity_g_m3", "vapor_pressure_hpa", "battery_percent", "rssi_dbm", "source"};

// The whole file's bytes for the rows in the given order; the identity columns name the
// registry identity that covers each row's address at its time, and are empty when none does.
std::string journal_csv(std::span<const JournalRow> rows, const DeviceRegistry& registry);

// Writes the journal's rows in file order to `path` as journal_csv() gives them, reading and
// writing a piece of `piece_bytes` at a time, so years of journal never sit in memory at once;
// the file is replaced only once it is complete. Throws std::runtime_error with a German text
// when the journal cannot be read or the file cannot be written.
void write_journal_csv(const QString& path, const HistoryStore& journal, const DeviceRegistry& registry,
    std::size_t piece_bytes = std::size_t {4} << 20);

} // namespace hygrowart
