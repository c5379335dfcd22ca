#pragma once

// Small helpers the fuzzers share: a check that stops the run with its reason, the splicing of
// the input into text that gets it past the outer syntax, and the text measures the invariants
// are stated in.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

inline void require(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Text a fuzzer wraps its input in, so that most inputs reach past the outer syntax.
struct Splice {
    const char* before;
    const char* after;
};

// The input without its first byte, wrapped in the splice that first byte picks. Needs `size` > 0.
template <std::size_t Count>
std::string spliced(const std::uint8_t* data, std::size_t size, const Splice (&splices)[Count])
{
    const Splice& splice = splices[data[0] % Count];
    std::string text = splice.before;
    text.append(reinterpret_cast<const char*>(data + 1), size - 1);
    return text + splice.after;
}

// Code points of UTF-8 text: every byte that does not continue a sequence.
inline std::size_t code_points(std::string_view text)
{
    std::size_t count = 0;
    for (const char c : text) {
        count += (static_cast<unsigned char>(c) & 0xC0U) != 0x80U ? 1 : 0;
    }
    return count;
}

// The first `characters` code points of valid UTF-8 text.
inline std::string first_code_points(std::string_view text, std::size_t characters)
{
    std::size_t end = 0;
    std::size_t seen = 0;
    while (end < text.size()) {
        if ((static_cast<unsigned char>(text[end]) & 0xC0U) != 0x80U && seen++ == characters) {
            break;
        }
        ++end;
    }
    return std::string(text.substr(0, end));
}

// How deep arrays and objects nest in JSON text as the JSON library's own reader sees it, every
// duplicate key included; 0 for text that is no JSON.
inline std::size_t nesting_depth(std::string_view text)
{
    struct Depth : nlohmann::json_sax<nlohmann::ordered_json> {
        std::size_t depth = 0;
        std::size_t deepest = 0;
        bool open()
        {
            deepest = std::max(deepest, ++depth);
            return true;
        }
        bool close()
        {
            --depth;
            return true;
        }
        bool null() override { return true; }
        bool boolean(bool) override { return true; }
        bool number_integer(number_integer_t) override { return true; }
        bool number_unsigned(number_unsigned_t) override { return true; }
        bool number_float(number_float_t, const string_t&) override { return true; }
        bool string(string_t&) override { return true; }
        bool binary(binary_t&) override { return true; }
        bool start_object(std::size_t) override { return open(); }
        bool key(string_t&) override { return true; }
        bool end_object() override { return close(); }
        bool start_array(std::size_t) override { return open(); }
        bool end_array() override { return close(); }
        bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
    } sax;
    return nlohmann::ordered_json::sax_parse(text, &sax) ? sax.deepest : 0;
}

// Whether the exchange must take text of this nesting: at most 64 levels. The reader stops at a
// zero byte, while the exchange also refuses deep nesting after one, so text with a zero byte
// may be refused either way.
inline bool must_take_nesting(std::string_view text)
{
    return nesting_depth(text) <= 64 && text.find('\0') == std::string_view::npos;
}

// The bytes as JSON, or a discarded value; also for text nested more than 64 levels deep, which
// the JSON library cannot even read into a value without deep recursion.
inline nlohmann::ordered_json parse_or_discard(std::string_view text)
{
    if (nesting_depth(text) > 64) {
        return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
    }
    return nlohmann::ordered_json::parse(text, nullptr, false);
}

} // namespace fuzz
