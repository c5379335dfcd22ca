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

// The text without ASCII control characters (below a blank, and DEL): a name that came over the
// air or from another computer must not move a terminal's cursor or break a line. UTF-8 stays
// whole, since these bytes never occur inside a multi-byte character.
inline std::string without_control_characters(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            result.push_back(c);
        }
    }
    return result;
}

} // namespace hygrowart
