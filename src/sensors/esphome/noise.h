#pragma once

// Noise_NNpsk0_25519_ChaChaPoly_SHA256, the encryption of the ESPHome native API, on libsodium
// primitives: the handshake of both roles (the client is the initiator, the proxy simulator the
// responder) and the cipher states of the transport phase.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hygrowart::esphome {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

// A message that fails authentication or does not fit the pattern. English text: callers turn
// it into a German sentence of their own.
class NoiseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The key as the user enters it: Base64 of exactly 32 bytes, blanks around it ignored. Absent
// when the text is not that.
std::optional<Key32> decode_noise_psk(std::string_view text);

// One direction of the transport phase: ChaCha20-Poly1305 with the nonce counting from 0.
class CipherState {
public:
    CipherState() = default;
    explicit CipherState(const Key32& key) : _key(key), _has_key(true) { }

    bool has_key() const { return _has_key; }
    // Plaintext followed by the 16-byte tag.
    Bytes encrypt(std::span<const std::uint8_t> associated, std::span<const std::uint8_t> plaintext);
    // Throws NoiseError when the tag does not match; the nonce then stays where it was.
    Bytes decrypt(std::span<const std::uint8_t> associated, std::span<const std::uint8_t> ciphertext);

private:
    Key32 _key {};
    bool _has_key = false;
    std::uint64_t _nonce = 0;
};

// The two transport directions after a finished handshake.
struct NoiseTransport {
    CipherState send;
    CipherState receive;
};

// One side of the two-message handshake "-> psk, e" / "<- e, ee" with empty payloads.
class NoiseHandshake {
public:
    static constexpr std::size_t MESSAGE_BYTES = 48;

    // `ephemeral_private` fixes the ephemeral key for tests; otherwise a fresh one is drawn.
    NoiseHandshake(bool initiator, const Key32& psk, std::span<const std::uint8_t> prologue,
        std::optional<Key32> ephemeral_private = std::nullopt);

    // Initiator: the first message. Responder: the second, after read_message.
    Bytes write_message();
    // Responder: the first message. Initiator: the second. Throws NoiseError on a wrong length
    // or a failed authentication (a different key or prologue on the other side).
    void read_message(std::span<const std::uint8_t> message);
    // Once both messages went through.
    bool finished() const { return _finished; }
    NoiseTransport split() const;

private:
    void mix_hash(std::span<const std::uint8_t> data);
    void mix_key(std::span<const std::uint8_t> input);
    void mix_key_and_hash(std::span<const std::uint8_t> input);
    Bytes encrypt_and_hash(std::span<const std::uint8_t> plaintext);
    Bytes decrypt_and_hash(std::span<const std::uint8_t> ciphertext);

    bool _initiator;
    Key32 _psk;
    Key32 _chaining {};
    Key32 _hash {};
    CipherState _cipher;
    Key32 _ephemeral_private {};
    Key32 _ephemeral_public {};
    Key32 _remote_ephemeral {};
    int _step = 0;
    bool _finished = false;
};

} // namespace hygrowart::esphome
