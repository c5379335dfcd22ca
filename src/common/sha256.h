#pragma once

// SHA-256 digests (measurement identifiers, source keys, file digests, stable chart colours).

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace hygrowart {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
std::string hex_text(const Sha256Digest& digest); // 64 lower-case hexadecimal digits

// A digest over bytes that arrive in pieces, for files read block by block.
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    void add(std::string_view bytes);
    // The digest of everything added; the hasher is used up afterwards.
    Sha256Digest finish();

private:
    struct Context;
    std::unique_ptr<Context> _context;
};

} // namespace hygrowart
