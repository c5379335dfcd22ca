#pragma once

// The messages of the ESPHome native API that the program and its proxy simulator use, with a
// small protobuf codec of their own. Only these few messages and fields exist here; a decoder
// skips every field it does not know, as protobuf requires, and throws ApiDecodeError (English
// text) on bytes that are not protobuf.

#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace hygrowart::esphome {

using Bytes = std::vector<std::uint8_t>;

class ApiDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Message type identifiers on the wire.
enum class MessageType : std::uint16_t {
    hello_request = 1,
    hello_response = 2,
    connect_request = 3,
    connect_response = 4,
    disconnect_request = 5,
    disconnect_response = 6,
    ping_request = 7,
    ping_response = 8,
    device_info_request = 9,
    device_info_response = 10,
    get_time_request = 36,
    get_time_response = 37,
    subscribe_ble_advertisements = 66,
    ble_advertisement = 67,
    unsubscribe_ble_advertisements = 87,
    ble_raw_advertisements = 93,
};

// Bit of DeviceInfoResponse.bluetooth_proxy_feature_flags: the proxy sends raw advertisements.
inline constexpr std::uint32_t FEATURE_RAW_ADVERTISEMENTS = 32;
// SubscribeBluetoothLEAdvertisementsRequest.flags: ask for raw advertisements.
inline constexpr std::uint32_t SUBSCRIBE_RAW = 1;

struct HelloRequest {
    std::string client_info;
    std::uint32_t api_version_major = 0;
    std::uint32_t api_version_minor = 0;
};
struct HelloResponse {
    std::uint32_t api_version_major = 0;
    std::uint32_t api_version_minor = 0;
    std::string server_info;
    std::string name;
};
struct ConnectRequest {
    std::string password;
};
struct ConnectResponse {
    bool invalid_password = false;
};
struct DeviceInfoResponse {
    bool uses_password = false;
    std::string name;
    std::string mac_address;
    std::string esphome_version;
    std::string model;
    std::uint32_t legacy_bluetooth_proxy_version = 0;
    std::uint32_t bluetooth_proxy_feature_flags = 0;
};
struct SubscribeAdvertisementsRequest {
    std::uint32_t flags = 0;
};
// Parsed advertisement (older proxies): manufacturer data keyed by company identifier, the
// bytes after the identifier.
struct ParsedAdvertisement {
    std::uint64_t address = 0;
    std::string name;
    std::int32_t rssi = 0;
    std::map<std::uint32_t, Bytes> manufacturer_data;
};
struct RawAdvertisement {
    std::uint64_t address = 0;
    std::int32_t rssi = 0;
    std::uint32_t address_type = 0;
    Bytes data;
};
struct RawAdvertisements {
    std::vector<RawAdvertisement> advertisements;
};

Bytes encode(const HelloRequest& message);
Bytes encode(const HelloResponse& message);
Bytes encode(const ConnectRequest& message);
Bytes encode(const ConnectResponse& message);
Bytes encode(const DeviceInfoResponse& message);
Bytes encode(const SubscribeAdvertisementsRequest& message);
Bytes encode(const ParsedAdvertisement& message);
Bytes encode(const RawAdvertisements& message);

HelloRequest decode_hello_request(std::span<const std::uint8_t> payload);
HelloResponse decode_hello_response(std::span<const std::uint8_t> payload);
ConnectRequest decode_connect_request(std::span<const std::uint8_t> payload);
ConnectResponse decode_connect_response(std::span<const std::uint8_t> payload);
DeviceInfoResponse decode_device_info_response(std::span<const std::uint8_t> payload);
SubscribeAdvertisementsRequest decode_subscribe_request(std::span<const std::uint8_t> payload);
ParsedAdvertisement decode_parsed_advertisement(std::span<const std::uint8_t> payload);
RawAdvertisements decode_raw_advertisements(std::span<const std::uint8_t> payload);

// The feature flags, derived from the legacy version number for proxies before API 1.9.
std::uint32_t proxy_feature_flags(const DeviceInfoResponse& info);

} // namespace hygrowart::esphome
