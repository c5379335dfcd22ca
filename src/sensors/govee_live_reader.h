#pragma once

// Listening for H5075 sensors: one scan window that keeps the newest reading of every sensor
// heard, and the console reader tool that prints what a scan heard, or what a sensor's memory
// held, as a table or as JSON.

#include "identities/journal_row.h"
#include "sensors/ble/ble_scanner.h"
#include "sensors/ble/gatt_client.h"
#include "sensors/govee_protocol.h"

#include <functional>
#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace hygrowart {

using Clock = std::function<Timestamp()>;

// The reading an advertisement carries, or nothing when it is not an H5075 advertisement or
// does not decode (then "Dekodierfehler bei {address}: {error}" goes to `diagnostics`).
std::optional<H5075Reading> reading_from_advertisement(
    const BleAdvertisement& advertisement, Timestamp heard_at, std::ostream& diagnostics);

// Scans for `seconds`, or until `stop` is requested, and returns the newest reading of each
// sensor heard, sorted by address. Throws BleError when the radio fails.
std::vector<H5075Reading> scan_h5075(BleScanner& scanner, double seconds, std::ostream& diagnostics,
    const Clock& now = std::chrono::system_clock::now, const std::stop_token& stop = {});

// The reader tool's outputs.
std::string format_reading_table(const std::vector<H5075Reading>& readings);
std::string readings_json_text(const std::vector<H5075Reading>& readings);

// Rows downloaded from a sensor's memory, in the same columns as the scan's table.
std::string format_history_table(const std::vector<JournalRow>& rows);

// The console reader tool: arguments without the program name; returns the exit status. A scan:
// 0 readings heard, 2 none heard or usage error, 1 scan or file failure. With --history: 0 rows
// downloaded (progress on `err`), 1 every method failed, 2 usage error.
int run_reader_tool(const std::vector<std::string>& arguments, BleScanner& scanner, GattCentral& central,
    std::ostream& out, std::ostream& err);

} // namespace hygrowart
