#pragma once

// The H5075 advertisement format and the reading record every other part of the program passes
// around. Pure functions and an immutable value type; the row form (to_dict) is the one place
// that decides key order and number form of a reading in JSON.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hygrowart {

using Timestamp = std::chrono::system_clock::time_point;

// Bluetooth company identifier under which the H5075 sends its manufacturer data (0xEC88).
inline constexpr std::uint16_t GOVEE_COMPANY_ID = 60552;

// A payload that is too short or carries implausible values. The text is English: callers
// log it or show it inside a German sentence of their own.
class H5075DecodeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct H5075Reading {
    Timestamp timestamp;
    std::string address; // upper-case, as A4:C1:38:12:34:56
    std::string name;
    double temperature_c = 0.0;
    double relative_humidity_percent = 0.0;
    int battery_percent = 0;
    std::optional<int> rssi_dbm;
    std::string manufacturer_data_hex; // "00 03 41 c5 64 00"

    bool operator==(const H5075Reading&) const = default;
};

// Decodes the bytes after the company identifier. Without a timestamp the reading carries the
// current moment. Throws H5075DecodeError on a short or implausible payload.
H5075Reading decode_h5075_manufacturer_data(std::span<const std::uint8_t> payload, std::string_view address,
    std::string_view name, std::optional<Timestamp> timestamp = std::nullopt,
    std::optional<int> rssi_dbm = std::nullopt);

// The row form: the eight fields in declaration order, the timestamp as local ISO 8601 text.
nlohmann::ordered_json to_dict(const H5075Reading& reading);

// Local-zone ISO 8601 text with whole seconds (cut, not rounded) and a numeric offset, as
// 2026-08-18T14:03:12+02:00; never "Z".
std::string local_iso_timestamp(Timestamp timestamp);

// Lower-case hexadecimal byte pairs separated by one blank.
std::string hex_byte_text(std::span<const std::uint8_t> bytes);

// Writes a row (or an array of rows) as JSON text: compact without blanks when indent < 0,
// else indented by that many blanks. Non-ASCII is written as it is; bytes that are not UTF-8
// become U+FFFD so a stray name can never make a whole batch unwritable.
std::string row_json_text(const nlohmann::ordered_json& value, int indent = -1);

} // namespace hygrowart
