/*
 * Turns a manufacturer-data payload into a reading, and readings into text. The decoder unpacks
 * temperature, humidity and battery, throws on a short or implausible payload, and fills the
 * record only after these checks, so no half-filled reading gets out. On the way out, to_dict
 * builds the ordered JSON row, taking its time text from local_iso_timestamp, and row_json_text
 * serializes it.
 */
#include "sensors/govee_protocol.h"

#include "common/ascii_text.h"

#include "platform/local_time.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace hygrowart {

namespace {

constexpr std::size_t MINIMUM_PAYLOAD_BYTES = 5;
constexpr std::uint32_t SIGN_BIT = 0x800000;

// The decimal text of a decoded value as the error messages show it (21.0, -838.8).
std::string number_text(double value)
{
    return nlohmann::json(value).dump();
}

} // namespace

H5075Reading decode_h5075_manufacturer_data(std::span<const std::uint8_t> payload, std::string_view address,
    std::string_view name, std::optional<Timestamp> timestamp, std::optional<int> rssi_dbm)
{
    if (payload.size() < MINIMUM_PAYLOAD_BYTES) {
        throw H5075DecodeError("H5075 payload too short: " + std::to_string(payload.size()) + " bytes");
    }
    // Three bytes, highest first, hold both values as one number: 03 41 c5 is 213445, so 213
    // tenths give 21.3 degrees and the remaining 445 gives 44.5 percent.
    const std::uint32_t raw = (std::uint32_t {payload[1]} << 16) | (std::uint32_t {payload[2]} << 8) | payload[3];
    // The top bit is a plain sign flag, not two's complement: 83 41 c5 has the same magnitude and
    // decodes to -21.3 degrees with the humidity still 44.5.
    const bool negative = (raw & SIGN_BIT) != 0;
    const std::uint32_t magnitude = raw & ~SIGN_BIT;

    // The lower three decimal digits carry the humidity; the rest is tenths of a degree.
    const std::uint32_t tenths_of_degree = magnitude / 1000;
    double temperature = static_cast<double>(tenths_of_degree) / 10.0;
    if (negative) {
        temperature = -temperature; // keeps -0.0 for a negative magnitude below 1000
    }
    const double humidity = static_cast<double>(magnitude % 1000) / 10.0;
    const int battery = payload[4];

    // The 23 magnitude bits reach 8388607, or 838.8 degrees, so a garbled payload can land far
    // outside the range; exactly 100.0 on either side still passes.
    if (temperature < -100.0 || temperature > 100.0) {
        throw H5075DecodeError("Implausible temperature in H5075 payload: " + number_text(temperature));
    }
    if (humidity < 0.0 || humidity > 100.0) {
        throw H5075DecodeError("Implausible humidity in H5075 payload: " + number_text(humidity));
    }
    if (battery < 0 || battery > 100) {
        throw H5075DecodeError("Implausible battery level in H5075 payload: " + std::to_string(battery));
    }

    H5075Reading reading;
    reading.timestamp = timestamp.value_or(std::chrono::system_clock::now());
    reading.address = ascii_upper(address);
    reading.name = std::string(name);
    reading.temperature_c = temperature;
    reading.relative_humidity_percent = humidity;
    reading.battery_percent = battery;
    reading.rssi_dbm = rssi_dbm;
    reading.manufacturer_data_hex = hex_byte_text(payload);
    return reading;
}

std::string hex_byte_text(std::span<const std::uint8_t> bytes)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (const std::uint8_t byte : bytes) {
        if (!text.empty()) {
            text.push_back(' ');
        }
        text.push_back(DIGITS[byte >> 4]);
        text.push_back(DIGITS[byte & 0x0f]);
    }
    return text;
}

std::string local_iso_timestamp(Timestamp timestamp)
{
    // Floor rather than a cast, which would round moments before 1970 towards zero and so up to
    // the next second.
    const auto whole_seconds = std::chrono::floor<std::chrono::seconds>(timestamp).time_since_epoch().count();
    const LocalTimeFields local = local_time_fields(whole_seconds);
    // The sign is printed on its own, so hours and minutes come from the absolute offset: -12600
    // seconds are 210 minutes and give -03:30.
    const int offset_minutes = std::abs(local.utc_offset_seconds) / 60;

    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", local.year, local.month, local.day,
        local.hour, local.minute, local.second, local.utc_offset_seconds < 0 ? '-' : '+', offset_minutes / 60,
        offset_minutes % 60);
    return text;
}

nlohmann::ordered_json to_dict(const H5075Reading& reading)
{
    nlohmann::ordered_json row;
    row["timestamp"] = local_iso_timestamp(reading.timestamp);
    row["address"] = reading.address;
    row["name"] = reading.name;
    row["temperature_c"] = reading.temperature_c;
    row["relative_humidity_percent"] = reading.relative_humidity_percent;
    row["battery_percent"] = reading.battery_percent;
    // A missing signal strength is written as null, so the key is present in every row.
    row["rssi_dbm"] = reading.rssi_dbm ? nlohmann::ordered_json(*reading.rssi_dbm) : nlohmann::ordered_json(nullptr);
    row["manufacturer_data_hex"] = reading.manufacturer_data_hex;
    return row;
}

std::string row_json_text(const nlohmann::ordered_json& value, int indent)
{
    // The default error handler would throw on bytes that are not UTF-8.
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace hygrowart
