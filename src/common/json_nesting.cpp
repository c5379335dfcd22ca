#include "common/json_nesting.h"

namespace hygrowart {

bool json_nesting_within(std::string_view text, std::size_t limit)
{
    // Exact for JSON text; for anything else it may refuse more, never less, than the parser
    // would nest (the parser stops at a zero byte, this count goes on).
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

} // namespace hygrowart
