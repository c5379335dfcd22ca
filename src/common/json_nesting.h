#pragma once

// A guard for JSON from outside (another computer, a phone backup): the JSON library recurses once
// per level when it copies, compares or writes a value, and already while parsing when an object
// gets another key after a deep value, and it spends memory on every level. A few hundred
// kilobytes of brackets would overflow the stack of the thread at hand, and a few megabytes take
// gigabytes; the program's own files and messages nest a few levels deep.

#include <cstddef>
#include <string_view>

namespace hygrowart {

// The deepest nesting of arrays and objects that JSON from outside may have.
inline constexpr std::size_t MAX_JSON_NESTING = 64;

// Whether JSON text nests arrays and objects at most `limit` levels deep; checked before parsing.
bool json_nesting_within(std::string_view text, std::size_t limit = MAX_JSON_NESTING);

} // namespace hygrowart
