/*
 * Turns JSON rows into H5075Reading values, treating each field as possibly missing, null or of
 * the wrong type. A row passes through in a fixed order: the required fields are read, the address
 * is brought to its normal form, the optional fields get their fallbacks, and the finished reading
 * is held against the plausible ranges. A row that fails one of these steps yields nothing, and
 * the batch function goes on with the next. No state is kept between rows.
 */
#include "shell/received_rows.h"

#include "common/ascii_text.h"
#include "identities/timestamp_text.h"

#include <QString>

#include <charconv>
#include <cmath>

namespace hygrowart {

namespace {

// A JSON null counts as absent, the same as a missing key. The pointer leads into `row`, so it is
// good only while that row lives unchanged.
const nlohmann::ordered_json* present(const nlohmann::ordered_json& row, const char* key)
{
    const auto found = row.find(key);
    return found == row.end() || found->is_null() ? nullptr : &*found;
}

// A JSON number, or text that reads whole as a finite number. Not-a-number and infinities are
// refused: no sensor measures them, and they would spoil every mean they enter.
std::optional<double> number_of(const nlohmann::ordered_json* value)
{
    if (value == nullptr) {
        return std::nullopt;
    }
    double number = 0.0;
    if (value->is_number()) {
        number = value->get<double>();
    } else if (value->is_string()) {
        const QString text = QString::fromStdString(value->get<std::string>()).trimmed();
        bool ok = false;
        number = text.toDouble(&ok);
        if (!ok) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    return std::isfinite(number) ? std::optional(number) : std::nullopt;
}

// Cut toward zero; absent when the value is missing, unreadable or beyond an int.
std::optional<int> whole_number_of(const nlohmann::ordered_json* value)
{
    const std::optional<double> number = number_of(value);
    // The limit lies just under the largest int, 2,147,483,647, because casting a double beyond it
    // is undefined. Within it, -67.9 becomes -67.
    if (!number || std::abs(*number) > 2.0e9) {
        return std::nullopt;
    }
    return static_cast<int>(std::trunc(*number));
}

std::optional<std::string> text_of(const nlohmann::ordered_json* value)
{
    if (value == nullptr) {
        return std::nullopt;
    }
    return value->is_string() ? value->get<std::string>() : value->dump();
}

// The sensor's own bounds (those of its decoder) and the range a Bluetooth radio reports.
bool is_plausible(const H5075Reading& reading)
{
    return reading.temperature_c >= -100.0 && reading.temperature_c <= 100.0 && reading.relative_humidity_percent >= 0.0
        && reading.relative_humidity_percent <= 100.0 && reading.battery_percent >= 0 && reading.battery_percent <= 100
        && (!reading.rssi_dbm || (*reading.rssi_dbm >= -127 && *reading.rssi_dbm <= 20));
}

} // namespace

std::optional<H5075Reading> reading_from_received_row(const nlohmann::ordered_json& row)
{
    if (!row.is_object()) {
        return std::nullopt;
    }
    const auto* timestamp_value = present(row, "timestamp");
    if (timestamp_value == nullptr || !timestamp_value->is_string()) {
        return std::nullopt;
    }
    const auto timestamp = parse_timestamp(timestamp_value->get_ref<const std::string&>());
    const auto address = text_of(present(row, "address"));
    const auto temperature = number_of(present(row, "temperature_c"));
    const auto humidity = number_of(present(row, "relative_humidity_percent"));
    if (!timestamp || !address || !temperature || !humidity) {
        return std::nullopt;
    }
    H5075Reading reading;
    reading.timestamp = timestamp->instant;
    const auto normalised = sensor_address(*address);
    if (!normalised) {
        return std::nullopt;
    }
    reading.address = *normalised;
    reading.name = without_control_characters(text_of(present(row, "name")).value_or("Govee"));
    reading.temperature_c = *temperature;
    reading.relative_humidity_percent = *humidity;
    // A missing or unreadable battery level becomes 0, which passes the range check; a missing
    // signal stays absent and is not checked.
    reading.battery_percent = whole_number_of(present(row, "battery_percent")).value_or(0);
    reading.rssi_dbm = whole_number_of(present(row, "rssi_dbm"));
    reading.manufacturer_data_hex = text_of(present(row, "manufacturer_data_hex")).value_or("");
    if (!is_plausible(reading)) {
        return std::nullopt;
    }
    return reading;
}

std::vector<H5075Reading> readings_from_received_rows(const nlohmann::ordered_json& rows)
{
    std::vector<H5075Reading> readings;
    if (!rows.is_array()) {
        return readings;
    }
    for (const auto& row : rows) {
        // Refused rows leave no gap, so a reading's index need not match its row's.
        if (auto reading = reading_from_received_row(row)) {
            readings.push_back(std::move(*reading));
        }
    }
    return readings;
}

} // namespace hygrowart
