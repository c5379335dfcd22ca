#pragma once

// Upper- and lower-casing of ASCII letters only: Bluetooth addresses, hexadecimal text and model names are
// ASCII, and a locale must never change how they compare. Also the one check of a sensor address.

#include <optional>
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

// Six hexadecimal pairs in upper case separated by colons ("A4:C1:38:12:34:56"): the only form a
// sensor's address takes in a store, a comparison or a topic.
inline bool is_sensor_address(std::string_view address)
{
    if (address.size() != 17) {
        return false;
    }
    for (std::size_t index = 0; index < address.size(); ++index) {
        const char c = address[index];
        const bool ok = index % 3 == 2 ? c == ':' : (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The text as a sensor address after upper-casing, or nothing when it is none.
inline std::optional<std::string> sensor_address(std::string_view text)
{
    std::string address = ascii_upper(text);
    if (!is_sensor_address(address)) {
        return std::nullopt;
    }
    return address;
}

} // namespace hygrowart
