#pragma once

// Whole numbers as German texts show them.

#include <cstdint>
#include <string>

namespace hygrowart {

// 1234567 → "1.234.567".
inline std::string thousands(std::int64_t number)
{
    const std::string digits = std::to_string(number);
    const std::size_t sign = number < 0 ? 1 : 0;
    std::string grouped = digits.substr(0, sign);
    for (std::size_t index = sign; index < digits.size(); ++index) {
        // A point before every group of three digits counted from the right.
        if (index > sign && (digits.size() - index) % 3 == 0) {
            grouped += '.';
        }
        grouped += digits[index];
    }
    return grouped;
}

} // namespace hygrowart
