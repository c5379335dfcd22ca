#pragma once

// The byte framing of the ESPHome native API: plaintext frames (0x00, varint length, varint
// type, payload), the outer Noise frames (0x01, 16-bit length, body) and the message inside an
// encrypted frame (16-bit type, 16-bit length, payload). FrameBuffer collects the bytes of a
// stream and hands out whole frames.

#include "sensors/esphome/api_messages.h"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>

namespace hygrowart::esphome {

// Bytes that cannot be a frame of the expected kind. `indicator` is the first byte of the frame
// when it was the wrong one, which tells a plaintext peer from an encrypted one.
class FrameError : public std::runtime_error {
public:
    FrameError(const std::string& text, std::optional<std::uint8_t> indicator = std::nullopt)
        : std::runtime_error(text), indicator(indicator)
    {
    }
    std::optional<std::uint8_t> indicator;
};

inline constexpr std::uint8_t PLAINTEXT_INDICATOR = 0x00;
inline constexpr std::uint8_t NOISE_INDICATOR = 0x01;
// No message we handle comes near this; a larger length is a broken or hostile stream.
inline constexpr std::size_t MAX_PLAINTEXT_PAYLOAD = 1 << 20;

struct ApiMessage {
    std::uint16_t type = 0;
    Bytes payload;
};

Bytes plaintext_frame(std::uint16_t type, std::span<const std::uint8_t> payload);
// Throws FrameError for a body over 65535 bytes.
Bytes noise_frame(std::span<const std::uint8_t> body);
// The plaintext of an encrypted data frame; throws FrameError for a payload over 65535 bytes.
Bytes noise_message_plaintext(std::uint16_t type, std::span<const std::uint8_t> payload);
// Throws FrameError when the header is short or its length disagrees with the bytes.
ApiMessage parse_noise_message(std::span<const std::uint8_t> plaintext);

class FrameBuffer {
public:
    void append(std::span<const std::uint8_t> bytes);
    // The next complete plaintext frame, or nothing while it is incomplete; throws FrameError.
    std::optional<ApiMessage> next_plaintext();
    // The body of the next complete Noise frame, or nothing while it is incomplete.
    std::optional<Bytes> next_noise();
    bool empty() const { return _offset >= _bytes.size(); }
    // The bytes not yet handed out, for an error text that the peer sent unframed.
    std::span<const std::uint8_t> pending() const { return std::span(_bytes).subspan(_offset); }

private:
    void compact();

    Bytes _bytes;
    std::size_t _offset = 0;
};

} // namespace hygrowart::esphome
