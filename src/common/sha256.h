#pragma once

// SHA-256 digests (measurement identifiers, source keys, file digests, stable chart colours).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace hygrowart {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
std::string hex_text(const Sha256Digest& digest); // 64 lower-case hexadecimal digits

} // namespace hygrowart
