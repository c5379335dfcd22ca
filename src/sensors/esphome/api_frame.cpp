/*
 * Builds the byte frames of both wire formats and cuts a received stream back into them. The
 * builders each return one complete block; on the way in, append collects what arrived, and
 * next_plaintext or next_noise takes one whole frame off the front. While a frame is incomplete
 * they return nothing and leave the buffer alone, so the caller can read more and ask again. Bytes
 * that cannot be a frame raise FrameError and are not consumed.
 */
#include "sensors/esphome/api_frame.h"

namespace hygrowart::esphome {

namespace {

// Seven bits per byte, lowest group first, the high bit set while more follow: 300 becomes 0xAC
// 0x02.
void append_varint(Bytes& out, std::uint64_t value)
{
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

// A varint at `offset`: its value and the offset after it, or nothing while incomplete.
std::optional<std::pair<std::uint64_t, std::size_t>> read_varint(std::span<const std::uint8_t> data, std::size_t offset)
{
    std::uint64_t value = 0;
    // At most five bytes are read. A fifth one with its continuation bit still set throws instead
    // of waiting for more input.
    for (int shift = 0; shift < 35; shift += 7) {
        if (offset >= data.size()) {
            return std::nullopt;
        }
        const std::uint8_t byte = data[offset++];
        // Widened to 64 bits before the shift, as the fifth group is shifted by 28 and would lose
        // bits in 32.
        value |= std::uint64_t {byte & 0x7fU} << shift;
        if ((byte & 0x80) == 0) {
            return std::pair {value, offset};
        }
    }
    throw FrameError("frame varint too long");
}

} // namespace

Bytes plaintext_frame(std::uint16_t type, std::span<const std::uint8_t> payload)
{
    Bytes frame {PLAINTEXT_INDICATOR};
    append_varint(frame, payload.size());
    append_varint(frame, type);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

Bytes noise_frame(std::span<const std::uint8_t> body)
{
    if (body.size() > 0xffff) {
        throw FrameError("noise frame body too large");
    }
    Bytes frame {NOISE_INDICATOR, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

Bytes noise_message_plaintext(std::uint16_t type, std::span<const std::uint8_t> payload)
{
    if (payload.size() > 0xffff) {
        throw FrameError("message payload too large");
    }
    Bytes plain {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
        static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
    plain.insert(plain.end(), payload.begin(), payload.end());
    return plain;
}

ApiMessage parse_noise_message(std::span<const std::uint8_t> plaintext)
{
    if (plaintext.size() < 4) {
        throw FrameError("encrypted message shorter than its header");
    }
    const std::size_t length = (std::size_t {plaintext[2]} << 8) | plaintext[3];
    // Must match exactly: surplus bytes are refused as well as missing ones.
    if (length != plaintext.size() - 4) {
        throw FrameError("encrypted message length mismatch");
    }
    return {
        static_cast<std::uint16_t>((plaintext[0] << 8) | plaintext[1]), Bytes(plaintext.begin() + 4, plaintext.end())};
}

void FrameBuffer::append(std::span<const std::uint8_t> bytes)
{
    // Invalidates spans from an earlier pending(). Consumed bytes are dropped here and not per
    // frame, so several frames out of one read cost a single erase.
    compact();
    _bytes.insert(_bytes.end(), bytes.begin(), bytes.end());
}

void FrameBuffer::compact()
{
    if (_offset > 0) {
        _bytes.erase(_bytes.begin(), _bytes.begin() + static_cast<std::ptrdiff_t>(_offset));
        _offset = 0;
    }
}

std::optional<ApiMessage> FrameBuffer::next_plaintext()
{
    const std::span<const std::uint8_t> data = pending();
    if (data.empty()) {
        return std::nullopt;
    }
    if (data[0] != PLAINTEXT_INDICATOR) {
        throw FrameError("bad indicator byte", data[0]);
    }
    const auto length = read_varint(data, 1);
    if (!length) {
        return std::nullopt;
    }
    // Checked before the payload has arrived, so an excessive length fails at once instead of
    // making the buffer grow.
    if (length->first > MAX_PLAINTEXT_PAYLOAD) {
        throw FrameError("plaintext frame too large");
    }
    const auto type = read_varint(data, length->second);
    if (!type) {
        return std::nullopt;
    }
    if (type->first > 0xffff) {
        throw FrameError("message type out of range");
    }
    const std::size_t start = type->second;
    const auto size = static_cast<std::size_t>(length->first);
    // Cannot wrap: read_varint never returns an offset beyond the end of the data.
    if (data.size() - start < size) {
        return std::nullopt;
    }
    const std::span<const std::uint8_t> payload = data.subspan(start, size);
    ApiMessage message {static_cast<std::uint16_t>(type->first), Bytes(payload.begin(), payload.end())};
    // Only a complete frame moves the offset; after an early return the next call parses again
    // from the indicator byte.
    _offset += start + size;
    return message;
}

std::optional<Bytes> FrameBuffer::next_noise()
{
    const std::span<const std::uint8_t> data = pending();
    if (data.empty()) {
        return std::nullopt;
    }
    if (data[0] != NOISE_INDICATOR) {
        throw FrameError("bad indicator byte", data[0]);
    }
    if (data.size() < 3) {
        return std::nullopt;
    }
    // High byte first: 0x01 0x2C means a body of 300 bytes. A length of 0 yields an empty body,
    // which is not the same as nothing.
    const std::size_t size = (std::size_t {data[1]} << 8) | data[2];
    if (data.size() - 3 < size) {
        return std::nullopt;
    }
    const std::span<const std::uint8_t> frame = data.subspan(3, size);
    Bytes body(frame.begin(), frame.end());
    _offset += 3 + size;
    return body;
}

} // namespace hygrowart::esphome
