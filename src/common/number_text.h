#pragma once

// Numbers as the program's texts show them: a decimal point and a point between thousands, whatever
// the process locale says (Qt sets the user's locale on Linux, where printf then writes "9,3").

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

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

// 9.25 with one decimal → "9.2": rounded to nearest with ties to even, as printf's "%.1f" does in
// the C locale. `plus_sign` writes "+" before a value that is not negative ("+0.0" for zero).
inline std::string fixed_decimals(double value, int decimals, bool plus_sign = false)
{
    char digits[400];
    const auto [end, error] = std::to_chars(
        std::begin(digits), std::end(digits), value, std::chars_format::fixed, decimals < 0 ? 0 : decimals);
    if (error != std::errc()) {
        return "nan";
    }
    std::string text(digits, end);
    if (plus_sign && text.front() != '-') {
        text.insert(text.begin(), '+');
    }
    return text;
}

} // namespace hygrowart
