#pragma once

// Helpers the parts of peer_sync share.

#include "common/json_nesting.h"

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

} // namespace hygrowart
