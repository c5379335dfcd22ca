/*
 * Walks a JSON value recursively and appends its text to one string handed down through the calls,
 * so the order in which object keys were inserted leaves no trace in the result. append_value()
 * picks a writer by the value's type and calls itself for array elements and object members.
 * Strings and object keys share one path: a UTF-8 decoder turns bytes into code points, and
 * whatever is not printable ASCII leaves as an escape. The output is therefore pure ASCII, even
 * when the input bytes are malformed.
 */
#include "common/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace hygrowart {

namespace {

void append_escape(std::string& out, unsigned code_unit)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    out += "\\u";
    out.push_back(DIGITS[(code_unit >> 12) & 0xf]);
    out.push_back(DIGITS[(code_unit >> 8) & 0xf]);
    out.push_back(DIGITS[(code_unit >> 4) & 0xf]);
    out.push_back(DIGITS[code_unit & 0xf]);
}

// Decodes one UTF-8 sequence at `position`; a malformed one yields U+FFFD and one byte.
char32_t next_code_point(std::string_view text, std::size_t& position)
{
    // Where char is signed, a byte such as 0xc3 would be negative and pass the ASCII test below;
    // the cast prevents that.
    const auto lead = static_cast<unsigned char>(text[position]);
    int length = 0;
    char32_t code_point = 0;
    if (lead < 0x80) {
        ++position;
        return lead;
    }
    // The lead byte's high bits give the sequence length, its low bits the first part of the code
    // point. 0xc3 0xa4 starts with 0x03, and the loop below makes (0x03 << 6) | 0x24 = 0xe4 of it.
    if ((lead & 0xe0) == 0xc0) {
        length = 2;
        code_point = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3;
        code_point = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4;
        code_point = lead & 0x07;
    } else {
        ++position;
        return 0xfffd;
    }
    // A sequence cut off by the end of the text must not be read past it. 0xe2 0x82 at the end
    // yields U+FFFD twice, once for each byte.
    if (position + static_cast<std::size_t>(length) > text.size()) {
        ++position;
        return 0xfffd;
    }
    for (int index = 1; index < length; ++index) {
        const auto continuation = static_cast<unsigned char>(text[position + static_cast<std::size_t>(index)]);
        if ((continuation & 0xc0) != 0x80) {
            // Only the lead byte is skipped, so the byte that broke the sequence is decoded
            // afresh: 0xc3 followed by 'A' gives U+FFFD and then 'A'.
            ++position;
            return 0xfffd;
        }
        code_point = (code_point << 6) | (continuation & 0x3f);
    }
    // Indexed by length: the smallest code point that needs that many bytes. Overlong forms such
    // as 0xc0 0x80 for zero are refused by it, and so are surrogates and values above U+10FFFF.
    static constexpr char32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code_point < SMALLEST[length] || code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff)) {
        ++position;
        return 0xfffd;
    }
    position += static_cast<std::size_t>(length);
    return code_point;
}

} // namespace

void append_canonical_string(std::string& out, std::string_view utf8)
{
    out.push_back('"');
    std::size_t position = 0;
    while (position < utf8.size()) {
        // Runs of printable ASCII other than the quote and the backslash go through as they are.
        std::size_t run_end = position;
        // Bytes from 0x80 up end the run whether char is signed or not: they are either negative
        // or above 0x7e.
        while (run_end < utf8.size() && utf8[run_end] >= 0x20 && utf8[run_end] < 0x7f && utf8[run_end] != '"'
            && utf8[run_end] != '\\') {
            ++run_end;
        }
        out.append(utf8.data() + position, run_end - position);
        position = run_end;
        if (position == utf8.size()) {
            break;
        }
        const char32_t code_point = next_code_point(utf8, position);
        switch (code_point) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (code_point >= 0x20 && code_point < 0x7f) {
                out.push_back(static_cast<char>(code_point));
            } else if (code_point < 0x10000) {
                append_escape(out, code_point);
            } else {
                const char32_t offset = code_point - 0x10000;
                append_escape(out, 0xd800 + (offset >> 10));
                append_escape(out, 0xdc00 + (offset & 0x3ff));
            }
        }
    }
    out.push_back('"');
}

void append_canonical_double(std::string& out, double value)
{
    // Handled first because to_chars() writes these as words without an exponent, which the
    // splitting below relies on.
    if (!std::isfinite(value)) {
        out += std::isnan(value) ? "NaN" : (value > 0 ? "Infinity" : "-Infinity");
        return;
    }
    // The shortest digits that read back to the same double, laid out the way other
    // installations write doubles: plain notation for exponents -4 … 15, with ".0" on whole
    // numbers, else d.ddde±XX.
    char scientific[32];
    // The longest result has a sign, 17 digits, a point and an exponent like e-308, 24 characters
    // in all, so the buffer suffices.
    const auto [end, error]
        = std::to_chars(std::begin(scientific), std::end(scientific), value, std::chars_format::scientific);
    const std::string_view text(scientific, static_cast<std::size_t>(end - scientific));
    const std::size_t exponent_mark = text.find('e');
    std::string_view mantissa = text.substr(0, exponent_mark);
    int exponent = 0;
    // from_chars() accepts a minus but no plus, so a plus is stepped over.
    std::from_chars(text.data() + exponent_mark + 1 + (text[exponent_mark + 1] == '+' ? 1 : 0), end, exponent);
    if (mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    // The significant digits without the point; the exponent alone decides where it goes again.
    // 1234.5 arrives as 1.2345e+03 and leaves "12345" and 3.
    std::string digits;
    for (const char c : mantissa) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    if (exponent < -4 || exponent >= 16) {
        out.push_back(digits.front());
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        char exponent_text[16];
        std::snprintf(exponent_text, sizeof exponent_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += exponent_text;
    } else if (exponent < 0) {
        out += "0.";
        // 0.00021 is 2.1e-04: three zeros follow "0.", then "21".
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else {
        // A number below ten has exponent 0 and one whole digit, hence the one added. 1200 has
        // digits "12" and exponent 3, so two zeros fill up the four whole digits before ".0";
        // 1234.5 has more than four digits and is cut after the fourth.
        const auto whole_digits = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= whole_digits) {
            out += digits;
            out.append(whole_digits - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, whole_digits);
            out.push_back('.');
            out.append(digits, whole_digits);
        }
    }
}

void append_canonical_integer(std::string& out, long long value)
{
    char digits[24];
    const auto [end, error] = std::to_chars(std::begin(digits), std::end(digits), value);
    out.append(digits, end);
}

namespace {

void append_value(std::string& out, const nlohmann::ordered_json& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
        out += "null";
        break;
    case nlohmann::json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        break;
    case nlohmann::json::value_t::number_integer:
        append_canonical_integer(out, value.get<long long>());
        break;
    case nlohmann::json::value_t::number_unsigned:
        // Kept apart from the signed case because values above the largest long long would not fit
        // there.
        out += value.dump();
        break;
    case nlohmann::json::value_t::number_float:
        append_canonical_double(out, value.get<double>());
        break;
    case nlohmann::json::value_t::string:
        append_canonical_string(out, value.get_ref<const std::string&>());
        break;
    case nlohmann::json::value_t::binary:
        out += "null";
        break;
    case nlohmann::json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            append_value(out, element);
        }
        out.push_back(']');
        break;
    }
    case nlohmann::json::value_t::object: {
        // Pointers to the keys held by `value` itself, which does not change here, so sorting
        // copies no strings.
        std::vector<const std::string*> keys;
        for (const auto& item : value.items()) {
            keys.push_back(&item.key());
        }
        // Keys sort by their characters; for UTF-8 text byte order is code point order.
        std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
        out.push_back('{');
        bool first = true;
        for (const std::string* key : keys) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            append_canonical_string(out, *key);
            out.push_back(':');
            append_value(out, value.at(*key));
        }
        out.push_back('}');
        break;
    }
    }
}

} // namespace

std::string canonical_json_text(const nlohmann::ordered_json& value)
{
    std::string out;
    append_value(out, value);
    return out;
}

} // namespace hygrowart
