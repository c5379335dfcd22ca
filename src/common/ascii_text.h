#pragma once

// Upper-casing of ASCII letters only: Bluetooth addresses, hexadecimal text and model names are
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

} // namespace hygrowart
