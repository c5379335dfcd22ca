#pragma once

// Reading the minute memory of an H5075 over GATT: the request packets, the decoding of the
// records the sensor streams back, and the download that tries three connection methods in a
// fixed order until one delivers records. The rows it returns are journal rows of source
// `device_history`.

#include "identities/journal_row.h"
#include "sensors/ble/gatt_client.h"
#include "sensors/govee_protocol.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace hygrowart {

// The request is written to the command characteristic; its notifications carry the transfer's
// start and end markers. The data characteristic's notifications carry the records.
inline constexpr std::string_view UUID_COMMAND = "494e5445-4c4c-495f-524f-434b535f2012";
inline constexpr std::string_view UUID_DATA = "494e5445-4c4c-495f-524f-434b535f2013";

// The sensor remembers about 20 days of minutes.
inline constexpr int MAXIMUM_HISTORY_MINUTES = 28800;

// No method delivered data, the sensor was not found, or the download was stopped. German text.
class HistoryDownloadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HistoryMethod {
    std::string_view key;
    std::string_view label; // shown to the user
};

// The connection methods in the order they are tried.
inline constexpr std::array<HistoryMethod, 3> HISTORY_METHODS {{
    {"uuid_notify", "Benachrichtigung über UUID, bestätigtes Schreiben"},
    {"write_without_response", "Merkmalsobjekte, Schreiben ohne Antwort"},
    {"pair_then_notify", "Windows-Kopplung vor Benachrichtigung"},
}};

// A request's minutes as typed: a whole number from 1 to 28800, else nothing.
std::optional<int> parse_history_minutes(std::string_view text);

// Prefix and parameters, padded with zeros to 19 bytes, then the XOR of all of them. Longer
// contents are not padded; the checksum follows them.
GattBytes command_packet(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> params);

// The request for the minutes from `start_minutes` back up to `end_minutes` back; start is
// clamped to 0 … 28800 and end to 0 … start.
GattBytes history_request_packet(int start_minutes, int end_minutes = 0);

// The rows one data notification carries, stamped relative to `base_time`. Notifications shorter
// than 5 bytes, empty slots and implausible records yield nothing.
std::vector<JournalRow> decode_history_notification(
    std::span<const std::uint8_t> payload, std::string_view address, Timestamp base_time);

// One row per timestamp text, the later received winning, sorted by that text.
std::vector<JournalRow> unique_history_rows(const std::vector<JournalRow>& received);

// How long an attempt waits for the end marker once the sensor has confirmed the start, and how
// long the whole attempt may take. Both grow with the request so that a full 20 days can arrive
// even well below the published pace of about 700 records a second.
std::chrono::milliseconds history_finish_wait(int minutes);
std::chrono::milliseconds history_attempt_limit(int minutes);
// What the limits mean for a person: "Ein Versuch endet nach spätestens 50 Sekunden, bei längeren
// Abrufen später: …", in whole seconds as the time-out text names them.
std::string history_attempt_limits_text();

struct HistoryDownload {
    std::vector<JournalRow> rows; // sorted by timestamp text, one per timestamp
    std::vector<std::string> errors; // "{label}: {error}" of the methods that failed before
};

using HistoryProgress = std::function<void(const std::string& text)>;
using Clock = std::function<Timestamp()>;

// Finds the sensor, then tries the methods in order until one delivers records; blocks the
// calling thread meanwhile and reports each step through `progress`. Throws
// HistoryDownloadError when no method delivered data (or the sensor was not found, or `stop`
// came before any record), BleError when the radio itself fails. Records received before a
// stop, a broken connection or an attempt's limit are kept and returned.
HistoryDownload download_history(GattCentral& central, std::string_view address, int minutes,
    const HistoryProgress& progress, const std::stop_token& stop = {},
    const Clock& wall_clock = std::chrono::system_clock::now);

} // namespace hygrowart
