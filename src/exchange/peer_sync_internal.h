#pragma once

// Helpers the parts of peer_sync share.

#include <QLoggingCategory>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

Q_DECLARE_LOGGING_CATEGORY(lcPeerSync)

namespace hygrowart {

// The first `characters` code points of UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t characters);

// A JSON value as text: a string as it is, anything else as compact JSON.
std::string json_value_text(const nlohmann::ordered_json& value);

// The deepest nesting of arrays and objects that JSON from another computer may have. The JSON
// library recurses once per level when it copies, compares or writes a value, and already while
// parsing when an object gets another key after a deep value, so a few hundred kilobytes of
// brackets would overflow the stack of the thread at hand; our own messages nest four deep.
inline constexpr std::size_t MAX_JSON_NESTING = 64;

// Whether JSON text nests arrays and objects at most `limit` levels deep; checked before parsing.
bool json_nesting_within(std::string_view text, std::size_t limit = MAX_JSON_NESTING);

} // namespace hygrowart
