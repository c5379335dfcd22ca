// The native API's messages byte for byte. The expected bytes come from the API's published
// message definitions (field numbers and types), encoded by protoc from the text form written in
// each case, not from our encoder: a field number or a signed-number encoding got wrong on both
// sides of our client and our simulator would otherwise pass unnoticed.

#include "sensors/esphome/api_frame.h"
#include "sensors/esphome/api_messages.h"
#include "support/byte_list.h"

#include <gtest/gtest.h>

using namespace hygrowart::esphome;

using hygrowart::testing::bytes;

namespace {

// Ties the encoders and the decoders to the same fixed byte strings, so neither direction is
// judged by the other. The first test encodes filled-in messages and compares the bytes, the
// second decodes the same constants and compares the fields. The third wraps payloads in plaintext
// frames through frame_of, which builds a frame, hands it to a FrameBuffer in one piece and
// expects the same type and payload back with nothing left over. frame_of then returns the bytes
// it built, so the caller can also compare them with a header written by hand.
Bytes frame_of(std::uint16_t type, const Bytes& payload)
{
    Bytes buffer = plaintext_frame(type, payload);
    FrameBuffer frames;
    frames.append(buffer);
    const auto message = frames.next_plaintext();
    EXPECT_TRUE(message.has_value());
    EXPECT_TRUE(frames.empty());
    // EXPECT_TRUE does not end the function, so an empty result gets here and must not be
    // dereferenced.
    if (message) {
        EXPECT_EQ(message->type, type);
        EXPECT_EQ(message->payload, payload);
    }
    return buffer;
}

// HelloRequest { client_info: "Hygrowart" api_version_major: 1 api_version_minor: 10 }
const Bytes HELLO_REQUEST
    = bytes({0x0a, 0x09, 0x48, 0x79, 0x67, 0x72, 0x6f, 0x77, 0x61, 0x72, 0x74, 0x10, 0x01, 0x18, 0x0a});
// HelloResponse { api_version_major: 1 api_version_minor: 10 server_info: "proxy 2025.8.0" name: "bt-proxy" }
const Bytes HELLO_RESPONSE = bytes({0x08, 0x01, 0x10, 0x0a, 0x1a, 0x0e, 0x70, 0x72, 0x6f, 0x78, 0x79, 0x20, 0x32, 0x30,
    0x32, 0x35, 0x2e, 0x38, 0x2e, 0x30, 0x22, 0x08, 0x62, 0x74, 0x2d, 0x70, 0x72, 0x6f, 0x78, 0x79});
// ConnectRequest { password: "geheim" }
const Bytes CONNECT_REQUEST = bytes({0x0a, 0x06, 0x67, 0x65, 0x68, 0x65, 0x69, 0x6d});
// ConnectResponse { invalid_password: true }
const Bytes CONNECT_RESPONSE = bytes({0x08, 0x01});
// DeviceInfoResponse { name: "bt-proxy" mac_address: "AA:BB:CC:DD:EE:FF" esphome_version: "2025.8.0"
//     model: "esp32" legacy_bluetooth_proxy_version: 5 bluetooth_proxy_feature_flags: 63 }
const Bytes DEVICE_INFO = bytes({0x12, 0x08, 0x62, 0x74, 0x2d, 0x70, 0x72, 0x6f, 0x78, 0x79, 0x1a, 0x11, 0x41, 0x41,
    0x3a, 0x42, 0x42, 0x3a, 0x43, 0x43, 0x3a, 0x44, 0x44, 0x3a, 0x45, 0x45, 0x3a, 0x46, 0x46, 0x22, 0x08, 0x32, 0x30,
    0x32, 0x35, 0x2e, 0x38, 0x2e, 0x30, 0x32, 0x05, 0x65, 0x73, 0x70, 0x33, 0x32, 0x58, 0x05, 0x78, 0x3f});
// SubscribeBluetoothLEAdvertisementsRequest { flags: 1 }
const Bytes SUBSCRIBE_RAW_REQUEST = bytes({0x08, 0x01});
// BluetoothLEAdvertisementResponse { address: 0xA4C138123456 name: "GVH5075_3456" rssi: -67
//     manufacturer_data { uuid: "0xEC88" data: "\x00\x03\x41\xc5\x57\x00" } }
const Bytes PARSED_ADVERTISEMENT = bytes({0x08, 0xd6, 0xe8, 0xc8, 0xc0, 0x93, 0x98, 0x29, 0x12, 0x0c, 0x47, 0x56, 0x48,
    0x35, 0x30, 0x37, 0x35, 0x5f, 0x33, 0x34, 0x35, 0x36, 0x18, 0x85, 0x01, 0x32, 0x10, 0x0a, 0x06, 0x30, 0x78, 0x45,
    0x43, 0x38, 0x38, 0x1a, 0x06, 0x00, 0x03, 0x41, 0xc5, 0x57, 0x00});
// BluetoothLERawAdvertisementsResponse {
//     advertisements { address: 0xA4C138123456 rssi: -67 address_type: 0
//                      data: "\x09\xff\x88\xec\x00\x03\x41\xc5\x57\x00" }
//     advertisements { address: 0xA4C1380000AB rssi: -1 address_type: 1 data: "" } }
const Bytes RAW_ADVERTISEMENTS = bytes({0x0a, 0x17, 0x08, 0xd6, 0xe8, 0xc8, 0xc0, 0x93, 0x98, 0x29, 0x10, 0x85, 0x01,
    0x22, 0x0a, 0x09, 0xff, 0x88, 0xec, 0x00, 0x03, 0x41, 0xc5, 0x57, 0x00, 0x0a, 0x0c, 0x08, 0xab, 0x81, 0x80, 0xc0,
    0x93, 0x98, 0x29, 0x10, 0x01, 0x18, 0x01});

} // namespace

// The order of the braced values is the order of the struct's members, not of the field numbers: a
// member moved in a struct changes what these lines encode.
TEST(ApiWireBytes, MessagesWeSendAndTheSimulatorSendsAreEncodedByteForByte)
{
    EXPECT_EQ(encode(HelloRequest {"Hygrowart", 1, 10}), HELLO_REQUEST);
    EXPECT_EQ(encode(HelloResponse {1, 10, "proxy 2025.8.0", "bt-proxy"}), HELLO_RESPONSE);
    EXPECT_EQ(encode(ConnectRequest {"geheim"}), CONNECT_REQUEST);
    EXPECT_EQ(encode(ConnectResponse {true}), CONNECT_RESPONSE);
    // uses_password is left untouched and takes up no bytes: DEVICE_INFO begins with 0x12, the tag
    // of field 2.
    DeviceInfoResponse info;
    info.name = "bt-proxy";
    info.mac_address = "AA:BB:CC:DD:EE:FF";
    info.esphome_version = "2025.8.0";
    info.model = "esp32";
    info.legacy_bluetooth_proxy_version = 5;
    info.bluetooth_proxy_feature_flags = 63;
    EXPECT_EQ(encode(info), DEVICE_INFO);
    // The expected payload carries flags 1 (tag 0x08, value 0x01), so this also pins the value of
    // SUBSCRIBE_RAW.
    EXPECT_EQ(encode(SubscribeAdvertisementsRequest {SUBSCRIBE_RAW}), SUBSCRIBE_RAW_REQUEST);
    ParsedAdvertisement parsed;
    parsed.address = 0xA4C138123456;
    parsed.name = "GVH5075_3456";
    // Signed values travel in zigzag form: -67 becomes 2 * 67 - 1 = 133, the varint 0x85 0x01. As
    // a plain int32 it would take ten bytes.
    parsed.rssi = -67;
    // The numeric map key goes out as the six characters "0xEC88" (30 78 45 43 38 38), so the
    // prefix and the upper-case digits are part of what is compared.
    parsed.manufacturer_data[0xEC88] = bytes({0x00, 0x03, 0x41, 0xc5, 0x57, 0x00});
    EXPECT_EQ(encode(parsed), PARSED_ADVERTISEMENT);
    RawAdvertisements raw;
    // An address type of 0 is not written: in the expected bytes the rssi 10 85 01 is followed
    // directly by 22, the tag of the data. The entry takes 8 + 3 + 12 = 23 bytes, its length byte
    // 0x17.
    raw.advertisements.push_back(
        {0xA4C138123456, -67, 0, bytes({0x09, 0xff, 0x88, 0xec, 0x00, 0x03, 0x41, 0xc5, 0x57, 0x00})});
    // Here the address type is written and the empty data is left out: 8 bytes of address, 10 01
    // for the rssi (-1 in zigzag form is 1) and 18 01 make 12, the length byte 0x0c.
    raw.advertisements.push_back({0xA4C1380000AB, -1, 1, {}});
    EXPECT_EQ(encode(raw), RAW_ADVERTISEMENTS);
}

// Fields missing from the bytes must come out as their defaults, since the encoder leaves out
// zero, false and empty values.
TEST(ApiWireBytes, MessagesFromAProxyAreReadFieldForField)
{
    const HelloResponse hello = decode_hello_response(HELLO_RESPONSE);
    EXPECT_EQ(hello.api_version_major, 1U);
    EXPECT_EQ(hello.api_version_minor, 10U);
    EXPECT_EQ(hello.server_info, "proxy 2025.8.0");
    EXPECT_EQ(hello.name, "bt-proxy");
    EXPECT_TRUE(decode_connect_response(CONNECT_RESPONSE).invalid_password);
    const DeviceInfoResponse info = decode_device_info_response(DEVICE_INFO);
    // DEVICE_INFO has no such field, so this checks the default and not a value that was read.
    EXPECT_FALSE(info.uses_password);
    EXPECT_EQ(info.name, "bt-proxy");
    EXPECT_EQ(info.mac_address, "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(info.esphome_version, "2025.8.0");
    EXPECT_EQ(info.model, "esp32");
    EXPECT_EQ(info.legacy_bluetooth_proxy_version, 5U);
    EXPECT_EQ(info.bluetooth_proxy_feature_flags, 63U);
    const ParsedAdvertisement parsed = decode_parsed_advertisement(PARSED_ADVERTISEMENT);
    EXPECT_EQ(parsed.address, 0xA4C138123456U);
    EXPECT_EQ(parsed.name, "GVH5075_3456");
    EXPECT_EQ(parsed.rssi, -67);
    // An ASSERT, because at() in the next check would throw if the key text "0xEC88" had not been
    // turned back into the number.
    ASSERT_EQ(parsed.manufacturer_data.count(0xEC88), 1U);
    EXPECT_EQ(parsed.manufacturer_data.at(0xEC88), bytes({0x00, 0x03, 0x41, 0xc5, 0x57, 0x00}));
    const RawAdvertisements raw = decode_raw_advertisements(RAW_ADVERTISEMENTS);
    // Must end the test on a wrong count, as the checks below index both entries.
    ASSERT_EQ(raw.advertisements.size(), 2U);
    EXPECT_EQ(raw.advertisements[0].address, 0xA4C138123456U);
    EXPECT_EQ(raw.advertisements[0].rssi, -67);
    EXPECT_EQ(raw.advertisements[0].address_type, 0U);
    EXPECT_EQ(raw.advertisements[0].data, bytes({0x09, 0xff, 0x88, 0xec, 0x00, 0x03, 0x41, 0xc5, 0x57, 0x00}));
    EXPECT_EQ(raw.advertisements[1].address, 0xA4C1380000ABU);
    EXPECT_EQ(raw.advertisements[1].rssi, -1);
    EXPECT_EQ(raw.advertisements[1].address_type, 1U);
    EXPECT_TRUE(raw.advertisements[1].data.empty());
    // And what the simulator reads from us.
    const HelloRequest request = decode_hello_request(HELLO_REQUEST);
    EXPECT_EQ(request.client_info, "Hygrowart");
    EXPECT_EQ(request.api_version_major, 1U);
    EXPECT_EQ(request.api_version_minor, 10U);
    EXPECT_EQ(decode_connect_request(CONNECT_REQUEST).password, "geheim");
    EXPECT_EQ(decode_subscribe_request(SUBSCRIBE_RAW_REQUEST).flags, SUBSCRIBE_RAW);
}

TEST(ApiWireBytes, PlaintextFramesAroundThem)
{
    // Indicator 0x00, the payload's length and the message type as varints, then the payload.
    struct Case {
        const char* what;
        std::uint16_t type;
        Bytes payload;
        // Everything in front of the payload, written by hand. The payload is added to it in the
        // loop.
        Bytes header;
    };
    // The lengths follow from the constants: RAW_ADVERTISEMENTS is 2 + 23 + 2 + 12 = 39 bytes,
    // 0x27. Varints carry seven bits a byte, the lowest first: 130 is 2 + 128, hence 0x82 0x01,
    // and 200 is 72 + 128, hence 0xc8 0x01.
    const std::vector<Case> cases = {
        {"hello", 1, HELLO_REQUEST, bytes({0x00, 0x0f, 0x01})},
        {"ping request, empty", 7, {}, bytes({0x00, 0x00, 0x07})},
        {"ping response, empty", 8, {}, bytes({0x00, 0x00, 0x08})},
        {"disconnect request, empty", 5, {}, bytes({0x00, 0x00, 0x05})},
        {"device information request, empty", 9, {}, bytes({0x00, 0x00, 0x09})},
        {"subscribe", 66, SUBSCRIBE_RAW_REQUEST, bytes({0x00, 0x02, 0x42})},
        {"raw advertisements: type 93", 93, RAW_ADVERTISEMENTS, bytes({0x00, 0x27, 0x5d})},
        {"a type above 127 takes two bytes", 130, CONNECT_RESPONSE, bytes({0x00, 0x02, 0x82, 0x01})},
        {"a payload above 127 bytes takes two", 67, Bytes(200, 0x41), bytes({0x00, 0xc8, 0x01, 0x43})},
    };
    for (const Case& c : cases) {
        Bytes expected = c.header;
        expected.insert(expected.end(), c.payload.begin(), c.payload.end());
        // frame_of makes its own checks of the way back through FrameBuffer, so each case covers
        // both building and reading a frame.
        EXPECT_EQ(frame_of(c.type, c.payload), expected) << c.what;
    }
}
