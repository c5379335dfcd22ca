/*
 * Translates between the message structs and protobuf bytes. Each encode overload fills a Writer
 * and takes its buffer; each decoder runs a Reader over the payload, switches on the field number
 * and skips what it does not know. Nested messages use a second Writer or Reader on the bytes of
 * the outer field. Fields that are absent keep the defaults of the struct, which matches the
 * Writer leaving out default values. The two directions share nothing but the literal field
 * numbers, so a number changed on one side has to be changed on the other.
 */
#include "sensors/esphome/api_messages.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace hygrowart::esphome {

namespace {

// The low three bits of a field key. The group types 3 and 4 are left out, so Reader::skip()
// throws on them.
enum WireType : std::uint8_t { VARINT = 0, FIXED64 = 1, LENGTH = 2, FIXED32 = 5 };

// Collects one message. The length of a nested message stands before its content, so that message
// is finished in a Writer of its own and then added with bytes().
class Writer {
public:
    void varint(std::uint64_t value)
    {
        while (value >= 0x80) {
            _out.push_back(static_cast<std::uint8_t>(value | 0x80));
            value >>= 7;
        }
        _out.push_back(static_cast<std::uint8_t>(value));
    }
    // Field 1 with LENGTH gives 0x0A, field 3 with VARINT gives 0x18.
    void tag(std::uint32_t field, WireType type) { varint((std::uint64_t {field} << 3) | type); }
    // Proto3: a field at its default value is not written.
    void uint(std::uint32_t field, std::uint64_t value)
    {
        if (value != 0) {
            tag(field, VARINT);
            varint(value);
        }
    }
    void sint(std::uint32_t field, std::int32_t value)
    {
        // Zigzag puts the sign into the lowest bit so that small negative numbers stay short: -60
        // becomes 119, a single byte, and 60 becomes 120. The right shift copies the sign bit,
        // giving all ones for a negative value and zero otherwise.
        const auto zigzag = (static_cast<std::uint32_t>(value) << 1) ^ static_cast<std::uint32_t>(value >> 31);
        uint(field, zigzag);
    }
    void bytes(std::uint32_t field, std::span<const std::uint8_t> value, bool always = false)
    {
        // `always` is for the entries of a repeated field: an empty nested message still counts as
        // an entry and must not vanish.
        if (!value.empty() || always) {
            tag(field, LENGTH);
            varint(value.size());
            _out.insert(_out.end(), value.begin(), value.end());
        }
    }
    void text(std::uint32_t field, const std::string& value)
    {
        bytes(field, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
    }
    // Gives the buffer away, so this is the last call on a Writer.
    Bytes take() { return std::move(_out); }

private:
    Bytes _out;
};

// Walks through the fields of one message. After each next() that returns true the caller must
// consume the value exactly once, with a value method or skip(); otherwise the next key is read
// from the wrong place. The Reader holds only a view, so the payload has to outlive it and the
// spans it returns.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : _data(data) { }

    bool next()
    {
        // A message has no end mark: running out of bytes between two fields is the normal end,
        // while running out inside a field throws.
        if (_offset >= _data.size()) {
            return false;
        }
        const std::uint64_t key = varint();
        _field = static_cast<std::uint32_t>(key >> 3);
        _type = static_cast<std::uint8_t>(key & 7);
        // Protobuf has no field 0; this also stops a run of zero bytes from passing as a row of
        // empty fields.
        if (_field == 0) {
            throw ApiDecodeError("field number 0");
        }
        return true;
    }
    std::uint32_t field() const { return _field; }
    std::uint8_t type() const { return _type; }

    std::uint64_t uint_value()
    {
        expect(VARINT);
        return varint();
    }
    std::int32_t sint_value()
    {
        const auto zigzag = static_cast<std::uint32_t>(uint_value());
        // Undoes the zigzag: the bracket on the right is zero for an even number and all ones for
        // an odd one, so 119 gives 59 with all bits inverted, which is -60.
        return static_cast<std::int32_t>((zigzag >> 1) ^ (~(zigzag & 1) + 1));
    }
    std::span<const std::uint8_t> bytes_value()
    {
        expect(LENGTH);
        const std::uint64_t length = varint();
        // Compared with what is left rather than by adding to the offset, since a length near the
        // 64-bit limit would overflow the sum.
        if (length > _data.size() - _offset) {
            throw ApiDecodeError("length-delimited field runs past the message");
        }
        const auto value = _data.subspan(_offset, static_cast<std::size_t>(length));
        _offset += static_cast<std::size_t>(length);
        return value;
    }
    std::string text_value()
    {
        const auto value = bytes_value();
        // Copies the bytes as they are; whether they are valid UTF-8 is not checked.
        return {reinterpret_cast<const char*>(value.data()), value.size()};
    }
    void skip()
    {
        // Even an unknown field must have its size worked out from the wire type, because the next
        // key starts right behind it.
        switch (_type) {
        case VARINT:
            varint();
            break;
        case FIXED64:
            advance(8);
            break;
        case LENGTH:
            bytes_value();
            break;
        case FIXED32:
            advance(4);
            break;
        default:
            throw ApiDecodeError("unsupported wire type " + std::to_string(_type));
        }
    }

    // This and raw_varint() serve packed content, where values follow each other without keys, so
    // next() must not be used on it.
    bool at_end() const { return _offset >= _data.size(); }
    std::uint64_t raw_varint() { return varint(); }

private:
    std::uint64_t varint()
    {
        std::uint64_t value = 0;
        // Ten bytes at most, with shifts from 0 to 63. Of the tenth byte only the lowest bit still
        // fits; the others are shifted out.
        for (int shift = 0; shift < 64; shift += 7) {
            if (_offset >= _data.size()) {
                throw ApiDecodeError("truncated varint");
            }
            const std::uint8_t byte = _data[_offset++];
            value |= std::uint64_t {byte & 0x7fU} << shift;
            if ((byte & 0x80) == 0) {
                return value;
            }
        }
        throw ApiDecodeError("varint longer than ten bytes");
    }
    void advance(std::size_t count)
    {
        if (count > _data.size() - _offset) {
            throw ApiDecodeError("fixed field runs past the message");
        }
        _offset += count;
    }
    // A known field with another wire type is an error, unlike an unknown field, because its bytes
    // would be misread.
    void expect(std::uint8_t type)
    {
        if (_type != type) {
            throw ApiDecodeError("field " + std::to_string(_field) + " has wire type " + std::to_string(_type));
        }
    }

    std::span<const std::uint8_t> _data;
    std::size_t _offset = 0;
    std::uint32_t _field = 0;
    std::uint8_t _type = 0;
};

std::uint32_t uint32_of(Reader& reader)
{
    // Keeps the low 32 bits of a larger varint, as protobuf does for 32-bit fields.
    return static_cast<std::uint32_t>(reader.uint_value());
}

// "0xEC88" → 60552; an identifier that is not hexadecimal gives nothing.
std::optional<std::uint32_t> company_from_uuid(const std::string& uuid)
{
    std::string digits = uuid;
    // The prefix is removed only when something follows it; a bare "0x" stays and then fails at
    // the "x".
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
    }
    // Eight hexadecimal digits fill the 32 bits of the result; a longer identifier, such as a full
    // 128-bit UUID, gives nothing instead of overflowing.
    if (digits.empty() || digits.size() > 8) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : digits) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return value;
}

} // namespace

Bytes encode(const HelloRequest& message)
{
    Writer writer;
    writer.text(1, message.client_info);
    writer.uint(2, message.api_version_major);
    writer.uint(3, message.api_version_minor);
    return writer.take();
}

Bytes encode(const HelloResponse& message)
{
    Writer writer;
    writer.uint(1, message.api_version_major);
    writer.uint(2, message.api_version_minor);
    writer.text(3, message.server_info);
    writer.text(4, message.name);
    return writer.take();
}

Bytes encode(const ConnectRequest& message)
{
    Writer writer;
    writer.text(1, message.password);
    return writer.take();
}

Bytes encode(const ConnectResponse& message)
{
    Writer writer;
    // False is the default and is not written, so the answer to an accepted password is an empty
    // payload.
    writer.uint(1, message.invalid_password ? 1 : 0);
    return writer.take();
}

Bytes encode(const DeviceInfoResponse& message)
{
    Writer writer;
    writer.uint(1, message.uses_password ? 1 : 0);
    writer.text(2, message.name);
    writer.text(3, message.mac_address);
    writer.text(4, message.esphome_version);
    writer.text(6, message.model);
    writer.uint(11, message.legacy_bluetooth_proxy_version);
    writer.uint(15, message.bluetooth_proxy_feature_flags);
    return writer.take();
}

Bytes encode(const SubscribeAdvertisementsRequest& message)
{
    Writer writer;
    writer.uint(1, message.flags);
    return writer.take();
}

Bytes encode(const ParsedAdvertisement& message)
{
    Writer writer;
    writer.uint(1, message.address);
    writer.text(2, message.name);
    writer.sint(3, message.rssi);
    for (const auto& [company, data] : message.manufacturer_data) {
        // Large enough for any company number: the prefix, up to eight digits and the closing zero
        // make eleven characters. Short numbers are padded to four digits, so 76 is written as
        // "0x004C".
        char uuid[16];
        std::snprintf(uuid, sizeof uuid, "0x%04X", company);
        Writer service;
        service.text(1, uuid);
        // Written only in the newer form, field 3; the decoder also understands the older field 2.
        // Empty data is left out here, but the company still arrives with an empty entry.
        service.bytes(3, data);
        const Bytes body = service.take();
        writer.bytes(6, body, true);
    }
    return writer.take();
}

Bytes encode(const RawAdvertisements& message)
{
    Writer writer;
    for (const RawAdvertisement& advertisement : message.advertisements) {
        Writer item;
        item.uint(1, advertisement.address);
        item.sint(2, advertisement.rssi);
        item.uint(3, advertisement.address_type);
        item.bytes(4, advertisement.data);
        const Bytes body = item.take();
        // An advertisement whose values are all defaults encodes to nothing, and must still be
        // written so that the receiver counts the same number of items.
        writer.bytes(1, body, true);
    }
    return writer.take();
}

HelloRequest decode_hello_request(std::span<const std::uint8_t> payload)
{
    HelloRequest message;
    // The loop accepts the fields in any order. When one occurs twice, the later value wins, as
    // protobuf prescribes for single fields.
    for (Reader reader(payload); reader.next();) {
        switch (reader.field()) {
        case 1:
            message.client_info = reader.text_value();
            break;
        case 2:
            message.api_version_major = uint32_of(reader);
            break;
        case 3:
            message.api_version_minor = uint32_of(reader);
            break;
        default:
            reader.skip();
        }
    }
    return message;
}

HelloResponse decode_hello_response(std::span<const std::uint8_t> payload)
{
    HelloResponse message;
    for (Reader reader(payload); reader.next();) {
        switch (reader.field()) {
        case 1:
            message.api_version_major = uint32_of(reader);
            break;
        case 2:
            message.api_version_minor = uint32_of(reader);
            break;
        case 3:
            message.server_info = reader.text_value();
            break;
        case 4:
            message.name = reader.text_value();
            break;
        default:
            reader.skip();
        }
    }
    return message;
}

ConnectRequest decode_connect_request(std::span<const std::uint8_t> payload)
{
    ConnectRequest message;
    for (Reader reader(payload); reader.next();) {
        if (reader.field() == 1) {
            message.password = reader.text_value();
        } else {
            reader.skip();
        }
    }
    return message;
}

ConnectResponse decode_connect_response(std::span<const std::uint8_t> payload)
{
    ConnectResponse message;
    for (Reader reader(payload); reader.next();) {
        if (reader.field() == 1) {
            // An empty payload does not reach this line and leaves the default, false: the
            // password was accepted.
            message.invalid_password = reader.uint_value() != 0;
        } else {
            reader.skip();
        }
    }
    return message;
}

DeviceInfoResponse decode_device_info_response(std::span<const std::uint8_t> payload)
{
    DeviceInfoResponse message;
    for (Reader reader(payload); reader.next();) {
        switch (reader.field()) {
        case 1:
            message.uses_password = reader.uint_value() != 0;
            break;
        case 2:
            message.name = reader.text_value();
            break;
        case 3:
            message.mac_address = reader.text_value();
            break;
        case 4:
            message.esphome_version = reader.text_value();
            break;
        case 6:
            message.model = reader.text_value();
            break;
        case 11:
            message.legacy_bluetooth_proxy_version = uint32_of(reader);
            break;
        case 15:
            message.bluetooth_proxy_feature_flags = uint32_of(reader);
            break;
        default:
            reader.skip();
        }
    }
    return message;
}

SubscribeAdvertisementsRequest decode_subscribe_request(std::span<const std::uint8_t> payload)
{
    SubscribeAdvertisementsRequest message;
    for (Reader reader(payload); reader.next();) {
        if (reader.field() == 1) {
            message.flags = uint32_of(reader);
        } else {
            reader.skip();
        }
    }
    return message;
}

ParsedAdvertisement decode_parsed_advertisement(std::span<const std::uint8_t> payload)
{
    ParsedAdvertisement message;
    for (Reader reader(payload); reader.next();) {
        switch (reader.field()) {
        case 1:
            message.address = reader.uint_value();
            break;
        case 2:
            message.name = reader.text_value();
            break;
        case 3:
            message.rssi = reader.sint_value();
            break;
        case 6: {
            // The parts are gathered first and judged after the inner loop, because the identifier
            // may come after the data.
            std::string uuid;
            Bytes data;
            Bytes legacy;
            for (Reader service(reader.bytes_value()); service.next();) {
                switch (service.field()) {
                case 1:
                    uuid = service.text_value();
                    break;
                case 2:
                    // Before API 1.7 one byte per packed or single varint.
                    if (service.type() == LENGTH) {
                        // Each byte was sent as a varint of its own, so 0xAC arrives as 0xAC 0x01
                        // and has to be decoded, not copied.
                        Reader packed(service.bytes_value());
                        while (!packed.at_end()) {
                            legacy.push_back(static_cast<std::uint8_t>(packed.raw_varint()));
                        }
                    } else {
                        // The unpacked form repeats the field once per byte, so each occurrence
                        // adds to the earlier ones.
                        legacy.push_back(static_cast<std::uint8_t>(service.uint_value()));
                    }
                    break;
                case 3: {
                    const auto value = service.bytes_value();
                    data.assign(value.begin(), value.end());
                    break;
                }
                default:
                    service.skip();
                }
            }
            // An entry whose identifier is not a hexadecimal number of up to 32 bits is dropped
            // without an error, and the rest of the advertisement is kept. If a company appears
            // twice, the last entry replaces the one before.
            if (const auto company = company_from_uuid(uuid)) {
                // The newer field takes precedence; the older bytes count only when it is missing
                // or empty.
                message.manufacturer_data[*company] = data.empty() ? legacy : data;
            }
            break;
        }
        default:
            reader.skip();
        }
    }
    return message;
}

RawAdvertisements decode_raw_advertisements(std::span<const std::uint8_t> payload)
{
    RawAdvertisements message;
    for (Reader reader(payload); reader.next();) {
        if (reader.field() != 1) {
            reader.skip();
            continue;
        }
        // Fresh for each item, so a field missing from one advertisement does not inherit the
        // value of the one before.
        RawAdvertisement advertisement;
        for (Reader item(reader.bytes_value()); item.next();) {
            switch (item.field()) {
            case 1:
                advertisement.address = item.uint_value();
                break;
            case 2:
                advertisement.rssi = item.sint_value();
                break;
            case 3:
                advertisement.address_type = uint32_of(item);
                break;
            case 4: {
                const auto value = item.bytes_value();
                // Copied, because the span points into the payload, which the result may outlive.
                advertisement.data.assign(value.begin(), value.end());
                break;
            }
            default:
                item.skip();
            }
        }
        message.advertisements.push_back(std::move(advertisement));
    }
    return message;
}

std::uint32_t proxy_feature_flags(const DeviceInfoResponse& info)
{
    if (info.bluetooth_proxy_feature_flags != 0) {
        return info.bluetooth_proxy_feature_flags;
    }
    // Passive scan, active connections, remote caching, pairing, cache clearing by version.
    const std::uint32_t version = std::min<std::uint32_t>(info.legacy_bluetooth_proxy_version, 5);
    // Sets one bit per version step: version 3 gives 7, version 0 gives 0. The cap at 5 limits the
    // result to 31, so FEATURE_RAW_ADVERTISEMENTS (32) is never derived from the old version
    // number, and it keeps the shift within the width of the type.
    return (1U << version) - 1U;
}

} // namespace hygrowart::esphome
