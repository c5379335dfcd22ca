#pragma once

// Upper- and lower-casing of ASCII letters only: Bluetooth addresses, hexadecimal text and model names are
// ASCII, and a locale must never change how they compare.

#include <string>
#include <string_view>

namespace hygrowart {

inline std::string ascii_upper(std::string_view text)
{
    std::string result(text);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return result;
}

inline std::string ascii_lower(std::string_view text)
{
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return result;
}

} // namespace hygrowart
