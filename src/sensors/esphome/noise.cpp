/*
 * Carries out the two-message key agreement and the per-direction encryption that follows it. A
 * handshake object threads two running values through both messages: _hash collects what went over
 * the wire, _chaining collects the key inputs, and the two sides arrive at equal keys only if they
 * mix the same data in the same order. _step counts the messages and makes write_message and
 * read_message alternate, with the initiator writing first. After the second message split() turns
 * _chaining into one CipherState per direction. Each of these counts its own nonces, so messages
 * must be decrypted in the order in which they were encrypted.
 */
#include "sensors/esphome/noise.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace hygrowart::esphome {

namespace {

constexpr std::string_view PROTOCOL_NAME = "Noise_NNpsk0_25519_ChaChaPoly_SHA256";
constexpr std::size_t TAG_BYTES = crypto_aead_chacha20poly1305_ietf_ABYTES;

// Called by decode_noise_psk and by the handshake constructor, so the library is set up before
// either uses it. CipherState does not call it itself.
void ensure_sodium()
{
    // Thread-safe and idempotent; a failure means no secure random source at all.
    if (sodium_init() < 0) {
        throw NoiseError("libsodium could not be initialised");
    }
}

Key32 hmac(const Key32& key, std::span<const std::uint8_t> data)
{
    Key32 out;
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, data.data(), data.size());
    crypto_auth_hmacsha256_final(&state, out.data());
    return out;
}

// The HKDF of the Noise protocol framework with two or three outputs.
std::array<Key32, 3> hkdf(const Key32& chaining, std::span<const std::uint8_t> input, int outputs)
{
    // Extract, then expand: the chaining key and the input are condensed into one temporary key,
    // and each output is an HMAC under that key.
    const Key32 temp = hmac(chaining, input);
    std::array<Key32, 3> result {};
    const std::uint8_t one = 1;
    result[0] = hmac(temp, std::span(&one, 1));
    // Holds the previous 32-byte output plus one counter byte: the second output is the HMAC of
    // the first followed by 2, the third that of the second followed by 3. With outputs = 2 the
    // third array stays zeroed and must not be used as a key.
    std::array<std::uint8_t, 33> chained {};
    for (int index = 1; index < outputs; ++index) {
        std::copy(result[index - 1].begin(), result[index - 1].end(), chained.begin());
        chained[32] = static_cast<std::uint8_t>(index + 1);
        result[index] = hmac(temp, chained);
    }
    sodium_memzero(chained.data(), chained.size());
    return result;
}

std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce_bytes(std::uint64_t nonce)
{
    // Four zero bytes, then the counter little-endian.
    std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> bytes {};
    // Nonce 0x0102, for example, gives byte 4 = 0x02 and byte 5 = 0x01, with the rest zero.
    for (int index = 0; index < 8; ++index) {
        bytes[4 + index] = static_cast<std::uint8_t>(nonce >> (8 * index));
    }
    return bytes;
}

} // namespace

std::optional<Key32> decode_noise_psk(std::string_view text)
{
    ensure_sodium();
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    // Larger than a key on purpose: a text that decodes to 33 to 64 bytes is turned down by the
    // length check, a longer one by the decoder.
    std::array<std::uint8_t, 64> decoded {};
    std::size_t length = 0;
    const char* end = nullptr;
    // Because an end pointer is passed, the decoder stops at the first foreign character without
    // reporting an error. Comparing end with the end of the text is what rejects a valid key
    // followed by something else.
    if (sodium_base642bin(decoded.data(), decoded.size(), text.data(), text.size(), nullptr, &length, &end,
            sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != text.data() + text.size() || length != 32) {
        return std::nullopt;
    }
    Key32 key;
    std::copy_n(decoded.begin(), 32, key.begin());
    sodium_memzero(decoded.data(), decoded.size());
    return key;
}

Bytes CipherState::encrypt(std::span<const std::uint8_t> associated, std::span<const std::uint8_t> plaintext)
{
    if (!_has_key) {
        return {plaintext.begin(), plaintext.end()};
    }
    // Stopping here keeps the counter from wrapping to 0, which would use a nonce twice under the
    // same key.
    if (_nonce == UINT64_MAX) {
        throw NoiseError("nonce exhausted");
    }
    Bytes out(plaintext.size() + TAG_BYTES);
    unsigned long long written = 0;
    const auto nonce = nonce_bytes(_nonce);
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(),
        associated.data(), associated.size(), nullptr, nonce.data(), _key.data());
    out.resize(written);
    ++_nonce;
    return out;
}

Bytes CipherState::decrypt(std::span<const std::uint8_t> associated, std::span<const std::uint8_t> ciphertext)
{
    if (!_has_key) {
        return {ciphertext.begin(), ciphertext.end()};
    }
    // Has to come before the subtraction below, which is unsigned: 10 bytes minus a 16-byte tag
    // would ask for an enormous buffer.
    if (ciphertext.size() < TAG_BYTES) {
        throw NoiseError("ciphertext shorter than its tag");
    }
    if (_nonce == UINT64_MAX) {
        throw NoiseError("nonce exhausted");
    }
    Bytes out(ciphertext.size() - TAG_BYTES);
    unsigned long long written = 0;
    const auto nonce = nonce_bytes(_nonce);
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertext.data(), ciphertext.size(),
            associated.data(), associated.size(), nonce.data(), _key.data())
        != 0) {
        throw NoiseError("authentication failed");
    }
    out.resize(written);
    ++_nonce;
    return out;
}

// Brings both sides to the same starting state. The prologue enters the hash but not the chaining
// key, and as the hash is the associated data of each handshake tag, a differing prologue shows up
// as a failed authentication at the first read.
NoiseHandshake::NoiseHandshake(
    bool initiator, const Key32& psk, std::span<const std::uint8_t> prologue, std::optional<Key32> ephemeral_private)
    : _initiator(initiator), _psk(psk)
{
    ensure_sodium();
    // The name is longer than the hash, so it enters hashed.
    crypto_hash_sha256(
        _hash.data(), reinterpret_cast<const unsigned char*>(PROTOCOL_NAME.data()), PROTOCOL_NAME.size());
    // Copied before the prologue is mixed in; the other order would give keys the peer does not
    // have.
    _chaining = _hash;
    mix_hash(prologue);
    if (ephemeral_private) {
        _ephemeral_private = *ephemeral_private;
    } else {
        // Any 32 random bytes will do as a private key, since X25519 clamps the scalar itself.
        randombytes_buf(_ephemeral_private.data(), _ephemeral_private.size());
    }
    crypto_scalarmult_base(_ephemeral_public.data(), _ephemeral_private.data());
}

void NoiseHandshake::mix_hash(std::span<const std::uint8_t> data)
{
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, _hash.data(), _hash.size());
    crypto_hash_sha256_update(&state, data.data(), data.size());
    crypto_hash_sha256_final(&state, _hash.data());
}

// The new CipherState starts again at nonce 0, which is sound because its key is new as well.
void NoiseHandshake::mix_key(std::span<const std::uint8_t> input)
{
    const auto keys = hkdf(_chaining, input, 2);
    _chaining = keys[0];
    _cipher = CipherState(keys[1]);
}

void NoiseHandshake::mix_key_and_hash(std::span<const std::uint8_t> input)
{
    const auto keys = hkdf(_chaining, input, 3);
    _chaining = keys[0];
    // The middle output ties the pre-shared key into the hash, and so into the associated data of
    // later tags.
    mix_hash(keys[1]);
    _cipher = CipherState(keys[2]);
}

Bytes NoiseHandshake::encrypt_and_hash(std::span<const std::uint8_t> plaintext)
{
    Bytes ciphertext = _cipher.encrypt(_hash, plaintext);
    mix_hash(ciphertext);
    return ciphertext;
}

// Mirrors encrypt_and_hash: the tag is checked against the hash as it was before this message,
// then the ciphertext, not the plaintext, is mixed in. A failed tag throws before that mixing.
Bytes NoiseHandshake::decrypt_and_hash(std::span<const std::uint8_t> ciphertext)
{
    Bytes plaintext = _cipher.decrypt(_hash, ciphertext);
    mix_hash(ciphertext);
    return plaintext;
}

Bytes NoiseHandshake::write_message()
{
    // The initiator writes at step 0 and reads at step 1; the responder does the reverse.
    if (_initiator ? _step != 0 : _step != 1) {
        throw NoiseError("handshake message written out of turn");
    }
    Bytes message(_ephemeral_public.begin(), _ephemeral_public.end());
    if (_initiator) {
        mix_key_and_hash(_psk); // "psk"
        mix_hash(_ephemeral_public); // "e", and with a psk also into the key
        mix_key(_ephemeral_public);
    } else {
        mix_hash(_ephemeral_public); // "e"
        mix_key(_ephemeral_public);
        Key32 shared; // "ee"
        // A non-zero result means that the peer's public key led to an all-zero shared secret,
        // which must not become key material.
        if (crypto_scalarmult(shared.data(), _ephemeral_private.data(), _remote_ephemeral.data()) != 0) {
            throw NoiseError("invalid ephemeral key");
        }
        mix_key(shared);
        sodium_memzero(shared.data(), shared.size());
    }
    // Encrypting nothing yields just the 16-byte tag, so the message is 32 + 16 = 48 bytes, the
    // MESSAGE_BYTES the reader insists on.
    const Bytes tag = encrypt_and_hash({});
    message.insert(message.end(), tag.begin(), tag.end());
    ++_step;
    _finished = _step == 2;
    return message;
}

void NoiseHandshake::read_message(std::span<const std::uint8_t> message)
{
    if (_initiator ? _step != 1 : _step != 0) {
        throw NoiseError("handshake message read out of turn");
    }
    if (message.size() != MESSAGE_BYTES) {
        throw NoiseError("handshake message of " + std::to_string(message.size()) + " bytes");
    }
    // From here on the state changes before the tag is checked. After a failed read this object
    // cannot resume the handshake; a new one is needed.
    std::copy_n(message.begin(), 32, _remote_ephemeral.begin());
    if (_initiator) {
        mix_hash(_remote_ephemeral); // "e"
        mix_key(_remote_ephemeral);
        Key32 shared; // "ee"
        if (crypto_scalarmult(shared.data(), _ephemeral_private.data(), _remote_ephemeral.data()) != 0) {
            throw NoiseError("invalid ephemeral key");
        }
        mix_key(shared);
        sodium_memzero(shared.data(), shared.size());
    } else {
        mix_key_and_hash(_psk); // "psk"
        mix_hash(_remote_ephemeral); // "e"
        mix_key(_remote_ephemeral);
    }
    if (!decrypt_and_hash(message.subspan(32)).empty()) {
        throw NoiseError("unexpected handshake payload");
    }
    ++_step;
    _finished = _step == 2;
}

// Both returned states count from nonce 0 on each call, so take the result once: encrypting with
// two copies would repeat nonces under one key.
NoiseTransport NoiseHandshake::split() const
{
    if (!_finished) {
        throw NoiseError("handshake not finished");
    }
    const auto keys = hkdf(_chaining, {}, 2);
    // The initiator sends with the first key.
    return _initiator ? NoiseTransport {CipherState(keys[0]), CipherState(keys[1])}
                      : NoiseTransport {CipherState(keys[1]), CipherState(keys[0])};
}

} // namespace hygrowart::esphome
