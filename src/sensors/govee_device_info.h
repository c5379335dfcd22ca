#pragma once

// Reading the descriptive GATT data of one H5075: the Device Information Service (model,
// serial number, versions, manufacturer, PnP identifier) and every other characteristic that
// permits reading. Only reads, never writes to the sensor. The result is a self-describing
// record; its JSON form is what the device-information store keeps.

#include "sensors/ble/gatt_client.h"
#include "sensors/govee_protocol.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace hygrowart {

struct StandardDeviceField {
    std::string_view uuid; // lower-case 128-bit text of the Device Information Service characteristic
    std::string_view label; // the key in `standard_fields`
};

// clang-format off
inline constexpr std::array<StandardDeviceField, 8> STANDARD_DEVICE_FIELDS {{
    {"00002a23-0000-1000-8000-00805f9b34fb", "System-ID"},
    {"00002a24-0000-1000-8000-00805f9b34fb", "Modellnummer"},
    {"00002a25-0000-1000-8000-00805f9b34fb", "Seriennummer"},
    {"00002a26-0000-1000-8000-00805f9b34fb", "Firmware-Version"},
    {"00002a27-0000-1000-8000-00805f9b34fb", "Hardware-Version"},
    {"00002a28-0000-1000-8000-00805f9b34fb", "Software-Version"},
    {"00002a29-0000-1000-8000-00805f9b34fb", "Hersteller"},
    {"00002a50-0000-1000-8000-00805f9b34fb", "PnP-ID"},
}};
// clang-format on

inline constexpr std::string_view PNP_ID_UUID = "00002a50-0000-1000-8000-00805f9b34fb";
inline constexpr std::string_view PNP_SOURCE_KEY = "PnP-ID-Quelle";
inline constexpr std::string_view PNP_VENDOR_KEY = "PnP-Hersteller-ID";
inline constexpr std::string_view PNP_PRODUCT_KEY = "PnP-Produkt-ID";
inline constexpr std::string_view PNP_VERSION_KEY = "PnP-Produktversion";

inline constexpr double DEFAULT_DEVICE_INFO_SCAN_SECONDS = 10.0;

// The sensor was not found, the connection failed or the read was stopped. German text.
class DeviceInfoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The discovery scan did not end in time. German text.
class DeviceInfoTimeoutError : public DeviceInfoError {
public:
    using DeviceInfoError::DeviceInfoError;
};

// One characteristic that permits reading: either its value or why reading it failed.
struct ReadableCharacteristic {
    std::string uuid; // lower-case
    std::string description; // the platform's, often empty
    std::optional<std::string> value; // readable_value of the bytes
    std::optional<std::string> error; // set instead of `value` when the read failed

    bool operator==(const ReadableCharacteristic&) const = default;
};

// What one read found. The JSON keys of device_information_json are part of the stored format.
struct DeviceInformation {
    std::string read_at; // local ISO 8601 with offset and microseconds, taken after discovery
    std::string address; // as the platform reported it
    std::string ble_name; // the platform's name, else the advertisement's local name, else empty
    std::optional<int> rssi_dbm;
    std::map<std::string, std::string> manufacturer_data; // "0xEC88" -> "01 00 03 41 c5 64 00"
    std::map<std::string, std::string> standard_fields; // label -> readable value, plus the PnP parts
    std::vector<ReadableCharacteristic> readable_characteristics; // in the order they were read
    std::vector<std::string> service_uuids; // in the platform's order

    bool operator==(const DeviceInformation&) const = default;
};

// Text for a characteristic value: the value itself when it is printable UTF-8 once trailing
// zero bytes are dropped, else the complete value as hexadecimal pairs ("leer" for nothing).
std::string readable_value(std::span<const std::uint8_t> value);

// The four parts of a PnP ID of exactly 7 bytes; empty for any other length.
std::map<std::string, std::string> decode_pnp_id(std::span<const std::uint8_t> value);

// The stored form (an object; written with sorted keys) and back. Reading back tolerates
// missing or mistyped members, which become empty, so an old or damaged row still shows.
nlohmann::json device_information_json(const DeviceInformation& information);
DeviceInformation device_information_from_json(const nlohmann::json& json);

using DeviceInfoClock = std::function<Timestamp()>;

// Finds the sensor by a discovery scan of `scan_seconds`, connects and reads every readable
// characteristic; blocks the calling thread meanwhile. Throws DeviceInfoTimeoutError when the
// scan does not end within `scan_seconds` + 5 s, DeviceInfoError when the sensor is not heard,
// the connection fails or breaks, or `stop` is requested, and BleError when the radio itself
// cannot scan. A single characteristic that cannot be read is recorded with its error.
DeviceInformation read_device_information(GattCentral& central, std::string_view address,
    double scan_seconds = DEFAULT_DEVICE_INFO_SCAN_SECONDS, const std::stop_token& stop = {},
    const DeviceInfoClock& wall_clock = std::chrono::system_clock::now);

// Local ISO 8601 with offset and always six fractional digits: 2026-08-18T14:03:12.250000+02:00.
std::string local_iso_timestamp_with_microseconds(Timestamp timestamp);

} // namespace hygrowart
