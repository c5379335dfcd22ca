#pragma once

// Texts the importers write: run details in the store's JSON form and counts in progress messages.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace hygrowart {

// A JSON value as the run details write it: non-ASCII characters as they are.
inline std::string json_text(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// 25000 as "25,000".
inline std::string count_with_commas(std::int64_t count)
{
    std::string digits = std::to_string(count < 0 ? -count : count);
    for (auto position = static_cast<std::ptrdiff_t>(digits.size()) - 3; position > 0; position -= 3) {
        digits.insert(static_cast<std::size_t>(position), ",");
    }
    return count < 0 ? "-" + digits : digits;
}

} // namespace hygrowart
