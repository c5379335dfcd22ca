#pragma once

// Whole numbers as German texts show them.

#include <cstdint>
#include <string>

namespace hygrowart {

// 1234567 → "1.234.567".
inline std::string thousands(std::int64_t number)
{
    std::string digits = std::to_string(number);
    const std::size_t sign = number < 0 ? 1 : 0;
    for (auto position = static_cast<std::ptrdiff_t>(digits.size()) - 3; position > static_cast<std::ptrdiff_t>(sign);
         position -= 3) {
        digits.insert(static_cast<std::size_t>(position), ".");
    }
    return digits;
}

} // namespace hygrowart
