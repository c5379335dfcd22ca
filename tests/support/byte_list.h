#pragma once

// Bytes written out in a test as a list of numbers: bytes({0x33, 0x01, 0x05, 0xa0}).

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace hygrowart::testing {

inline std::vector<std::uint8_t> bytes(std::initializer_list<int> values)
{
    std::vector<std::uint8_t> result;
    for (const int value : values) {
        result.push_back(static_cast<std::uint8_t>(value));
    }
    return result;
}

} // namespace hygrowart::testing
