// The native API's framing and our protobuf messages: frames split at every byte, wrong
// indicators, oversized and malformed frames, and round trips of every message we send or read.

#include "sensors/esphome/api_frame.h"

#include <gtest/gtest.h>

using namespace hygrowart::esphome;

// Feeds two frames in two pieces, cut at each possible position. A partial frame must yield no
// message and stay buffered until the rest arrives.
TEST(ApiFrame, PlaintextFramesSurviveBeingSplitAtEveryByte)
{
    Bytes stream = plaintext_frame(7, {});
    // 300 does not fit in seven bits: the low seven are 0x2c, sent as 0xac with the continuation
    // bit, and 300 >> 7 leaves 0x02. The type 93 follows as 0x5d.
    Bytes big(300, 0xab); // a two-byte length varint
    const Bytes second = plaintext_frame(93, big);
    stream.insert(stream.end(), second.begin(), second.end());
    EXPECT_EQ((Bytes {stream.begin(), stream.begin() + 3}), (Bytes {0x00, 0x00, 0x07}));
    EXPECT_EQ((Bytes {second.begin(), second.begin() + 4}), (Bytes {0x00, 0xac, 0x02, 0x5d}));

    // Both ends are included, so the first or the second piece is empty once. At cut 3 the first
    // frame is complete and nothing of the second has arrived.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        FrameBuffer buffer;
        std::vector<ApiMessage> messages;
        buffer.append(std::span(stream).first(cut));
        while (auto message = buffer.next_plaintext()) {
            messages.push_back(*message);
        }
        buffer.append(std::span(stream).subspan(cut));
        while (auto message = buffer.next_plaintext()) {
            messages.push_back(*message);
        }
        ASSERT_EQ(messages.size(), 2U) << cut;
        EXPECT_EQ(messages[0].type, 7);
        EXPECT_TRUE(messages[0].payload.empty());
        EXPECT_EQ(messages[1].type, 93);
        EXPECT_EQ(messages[1].payload, big);
        // Both frames must be consumed to the last byte.
        EXPECT_TRUE(buffer.empty());
    }
}

TEST(ApiFrame, NoiseFramesAndTheMessageInside)
{
    // The inner header is four bytes, type and length as two big-endian bytes each: 0, 10 is type
    // 10 and 0, 3 announces three bytes.
    const Bytes inner = noise_message_plaintext(10, Bytes {1, 2, 3});
    EXPECT_EQ(inner, (Bytes {0, 10, 0, 3, 1, 2, 3}));
    const ApiMessage parsed = parse_noise_message(inner);
    EXPECT_EQ(parsed.type, 10);
    EXPECT_EQ(parsed.payload, (Bytes {1, 2, 3}));
    // The first input ends inside the four-byte header; the next announces four payload bytes but
    // carries three.
    EXPECT_THROW(parse_noise_message(Bytes {0, 10, 0}), FrameError);
    EXPECT_THROW(parse_noise_message(Bytes {0, 10, 0, 4, 1, 2, 3}), FrameError);

    FrameBuffer buffer;
    const Bytes hello = noise_frame({});
    EXPECT_EQ(hello, (Bytes {0x01, 0x00, 0x00}));
    buffer.append(hello);
    const Bytes frame = noise_frame(inner);
    // The frame has ten bytes, three of header and seven of content, so five bytes leave it
    // incomplete.
    buffer.append(std::span(frame).first(5));
    // An empty frame gives a present but empty value, while an incomplete one gives no value.
    // Callers must keep the two apart.
    EXPECT_EQ(buffer.next_noise(), Bytes {});
    EXPECT_FALSE(buffer.next_noise());
    // The length field has two bytes, so content above 65535 bytes cannot be framed.
    EXPECT_THROW(noise_frame(Bytes(70000)), FrameError);
}

TEST(ApiFrame, TheWrongIndicatorTellsWhichKindOfPeerAnswered)
{
    FrameBuffer plaintext_reader;
    plaintext_reader.append(Bytes {0x01, 0x00, 0x13, 0x01, 'B', 'a', 'd'});
    try {
        plaintext_reader.next_plaintext();
        FAIL() << "an encrypted answer passed as plaintext";
    } catch (const FrameError& error) {
        // The error carries the indicator that was received, not the one expected, which lets a
        // caller tell an encrypting peer from a plaintext one.
        EXPECT_EQ(error.indicator, NOISE_INDICATOR);
    }
    FrameBuffer noise_reader;
    noise_reader.append(Bytes {0x00, 'B', 'a', 'd'});
    try {
        noise_reader.next_noise();
        FAIL() << "a plaintext answer passed as encrypted";
    } catch (const FrameError& error) {
        EXPECT_EQ(error.indicator, PLAINTEXT_INDICATOR);
    }
    // A length beyond any message and an endless varint.
    FrameBuffer huge;
    // The four length bytes carry 28 set bits, 268435455. No payload follows, so the length must
    // be refused from the header alone instead of waiting for more data.
    huge.append(Bytes {0x00, 0xff, 0xff, 0xff, 0x7f, 0x01});
    EXPECT_THROW(huge.next_plaintext(), FrameError);
    FrameBuffer endless;
    // Each byte after the indicator has its continuation bit set. Treating this as merely
    // incomplete would keep the reader waiting for an end that never comes.
    endless.append(Bytes {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80});
    EXPECT_THROW(endless.next_plaintext(), FrameError);
    FrameBuffer type_too_large;
    // The type decodes to 4 << 14 = 65536, one more than 16 bits can hold.
    type_too_large.append(Bytes {0x00, 0x00, 0x80, 0x80, 0x04});
    EXPECT_THROW(type_too_large.next_plaintext(), FrameError);
}

TEST(ApiMessages, RoundTrips)
{
    const HelloRequest hello {"Hygrowart", 1, 10};
    const HelloRequest hello_back = decode_hello_request(encode(hello));
    EXPECT_EQ(hello_back.client_info, "Hygrowart");
    EXPECT_EQ(hello_back.api_version_minor, 10U);
    // Pins the bytes themselves, since a round trip alone would miss an error made alike in
    // encoder and decoder. Each tag is field number << 3 | wire type: 0x0a is field 1 with a
    // length, 0x10 and 0x18 are fields 2 and 3 as varints.
    EXPECT_EQ(encode(hello), (Bytes {0x0a, 9, 'H', 'y', 'g', 'r', 'o', 'w', 'a', 'r', 't', 0x10, 1, 0x18, 10}));

    const HelloResponse response = decode_hello_response(encode(HelloResponse {1, 12, "sim", "proxy"}));
    EXPECT_EQ(response.api_version_minor, 12U);
    EXPECT_EQ(response.name, "proxy");
    EXPECT_TRUE(decode_connect_response(encode(ConnectResponse {true})).invalid_password);

    DeviceInfoResponse info;
    info.name = "bt-proxy";
    info.bluetooth_proxy_feature_flags = FEATURE_RAW_ADVERTISEMENTS | 1;
    const DeviceInfoResponse info_back = decode_device_info_response(encode(info));
    EXPECT_EQ(info_back.name, "bt-proxy");
    EXPECT_EQ(proxy_feature_flags(info_back), 33U);
    EXPECT_EQ(decode_subscribe_request(encode(SubscribeAdvertisementsRequest {SUBSCRIBE_RAW})).flags, 1U);

    RawAdvertisements raw;
    // Covers an address wider than 32 bits and a negative rssi; the second entry has a zero rssi
    // and no data.
    raw.advertisements.push_back({0xA4C138123456ULL, -67, 0, Bytes {2, 1, 6}});
    raw.advertisements.push_back({1, 0, 1, {}});
    const RawAdvertisements raw_back = decode_raw_advertisements(encode(raw));
    ASSERT_EQ(raw_back.advertisements.size(), 2U);
    EXPECT_EQ(raw_back.advertisements[0].address, 0xA4C138123456ULL);
    EXPECT_EQ(raw_back.advertisements[0].rssi, -67);
    EXPECT_EQ(raw_back.advertisements[0].data, (Bytes {2, 1, 6}));
    EXPECT_EQ(raw_back.advertisements[1].address_type, 1U);

    ParsedAdvertisement parsed;
    parsed.address = 0xA4C138000001ULL;
    parsed.name = "GVH5075_0001";
    parsed.rssi = -90;
    parsed.manufacturer_data[0xEC88] = {0, 3, 0x41, 0xc5, 100, 0};
    const ParsedAdvertisement parsed_back = decode_parsed_advertisement(encode(parsed));
    EXPECT_EQ(parsed_back.name, parsed.name);
    EXPECT_EQ(parsed_back.rssi, -90);
    EXPECT_EQ(parsed_back.manufacturer_data, parsed.manufacturer_data);
}

TEST(ApiMessages, FeatureFlagsOfOlderProxiesAndLegacyManufacturerBytes)
{
    // The feature flags stay zero here, so the result has to come from the legacy version number.
    // Without either, it is 0.
    DeviceInfoResponse old;
    old.legacy_bluetooth_proxy_version = 1;
    EXPECT_EQ(proxy_feature_flags(old), 1U); // passive scanning only: parsed advertisements
    old.legacy_bluetooth_proxy_version = 9;
    EXPECT_EQ(proxy_feature_flags(old), 31U); // never the raw flag
    EXPECT_EQ(proxy_feature_flags(DeviceInfoResponse {}), 0U);

    // Before API 1.7 the bytes came one per varint, unpacked (field 2) or packed.
    const Bytes unpacked = {0x32, 13, 0x0a, 6, '0', 'x', 'e', 'c', '8', '8', 0x10, 0x07, 0x10, 0x81, 0x01};
    // Tag 0x32 opens field 6 with 13 bytes. The company ID arrives as hex text, then each 0x10
    // brings one value: 0x07, and 0x81 0x01, which is the varint for 129 or 0x81.
    EXPECT_EQ(decode_parsed_advertisement(unpacked).manufacturer_data.at(0xEC88), (Bytes {7, 0x81}));
    const Bytes packed = {0x32, 12, 0x0a, 6, '0', 'x', 'E', 'C', '8', '8', 0x12, 2, 0x05, 0x06};
    // Here one 0x12 field holds both values, and the ID's upper-case digits must give the same
    // key.
    EXPECT_EQ(decode_parsed_advertisement(packed).manufacturer_data.at(0xEC88), (Bytes {5, 6}));
}

TEST(ApiMessages, UnknownFieldsAreSkippedAndBrokenBytesRefused)
{
    // Unknown fields of every wire type before the one we want.
    const Bytes with_unknown
        = {0x38, 0x05, 0x41, 1, 2, 3, 4, 5, 6, 7, 8, 0x4d, 1, 2, 3, 4, 0x52, 1, 'x', 0x12, 2, 'o', 'k'};
    // Skipped on the way are a varint (0x38), eight fixed bytes (0x41), four fixed bytes (0x4d)
    // and a one-byte string (0x52). A wrong skip length would misread the name's tag 0x12.
    EXPECT_EQ(decode_device_info_response(with_unknown).name, "ok");

    // In order: a string shorter than its length, a tag without a value, an unfinished varint,
    // field number 0, the group wire type 3, a fixed 64-bit value with two bytes, and a length
    // with nothing after it.
    for (const Bytes& broken : {Bytes {0x12, 5, 'a'}, Bytes {0x08}, Bytes {0x08, 0x80}, Bytes {0x00, 0x01},
             Bytes {0x0b}, Bytes {0x31, 1, 2}, Bytes {0x0a, 0x01}}) {
        EXPECT_THROW(decode_device_info_response(broken), ApiDecodeError);
    }
    // A string where a number belongs.
    EXPECT_THROW(decode_raw_advertisements(Bytes {0x0a, 3, 0x0a, 1, 'x'}), ApiDecodeError);
}
