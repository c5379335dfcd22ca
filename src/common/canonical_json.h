#pragma once

// The canonical JSON text that identifiers are digests of: keys sorted, no blanks, every
// character outside printable ASCII escaped as \u with lower-case digits, doubles in their
// shortest round-trip form with at least one decimal (21.0), integers as digits. Byte for byte
// what the JSON writers of other installations produce for the same values.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hygrowart {

std::string canonical_json_text(const nlohmann::ordered_json& value);

// Appends one value's canonical form.
void append_canonical_string(std::string& out, std::string_view utf8);
void append_canonical_double(std::string& out, double value);
void append_canonical_integer(std::string& out, long long value);

} // namespace hygrowart
