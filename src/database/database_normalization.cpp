/*
 * Brings loosely written device addresses, names, numbers, times and file paths into one fixed
 * form, so that different spellings of the same thing compare equal, and builds keys from the
 * results. The functions keep no state and share only a constant table of case foldings. Text that
 * cannot be read comes back as an empty string or an empty optional, while an unreadable file or
 * an unknown source bit throws DatabaseError. Because keys are made from the normalized text, a
 * change to a normalization step also changes the keys computed for the same input, which then no
 * longer match keys made before.
 */
#include "database/database_normalization.h"

#include "common/sha256.h"
#include "database/sqlite_connection.h"
#include "identities/timestamp_text.h"

#include <QString>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>
#include <type_traits>

namespace hygrowart {

namespace {

// `code` is the sort key of the table below; `folded` is UTF-16 text ended by a zero, since no
// length is kept with it.
struct FullFolding {
    char16_t code;
    const char16_t* folded;
};

// The characters whose full case folding is more than one character (status F of the Unicode
// case folding data, Turkic forms left out). QString::toCaseFolded only applies the one-to-one
// (simple) folding, which would keep "ß" apart from "ss". All of them lie in the Basic
// Multilingual Plane, as do their foldings. Sorted by code.
// clang-format off
constexpr FullFolding FULL_FOLDINGS[] = {
    {0x00DF, u"\u0073\u0073"},
    {0x0130, u"\u0069\u0307"},
    {0x0149, u"\u02BC\u006E"},
    {0x01F0, u"\u006A\u030C"},
    {0x0390, u"\u03B9\u0308\u0301"},
    {0x03B0, u"\u03C5\u0308\u0301"},
    {0x0587, u"\u0565\u0582"},
    {0x1E96, u"\u0068\u0331"},
    {0x1E97, u"\u0074\u0308"},
    {0x1E98, u"\u0077\u030A"},
    {0x1E99, u"\u0079\u030A"},
    {0x1E9A, u"\u0061\u02BE"},
    {0x1E9E, u"\u0073\u0073"},
    {0x1F50, u"\u03C5\u0313"},
    {0x1F52, u"\u03C5\u0313\u0300"},
    {0x1F54, u"\u03C5\u0313\u0301"},
    {0x1F56, u"\u03C5\u0313\u0342"},
    {0x1F80, u"\u1F00\u03B9"},
    {0x1F81, u"\u1F01\u03B9"},
    {0x1F82, u"\u1F02\u03B9"},
    {0x1F83, u"\u1F03\u03B9"},
    {0x1F84, u"\u1F04\u03B9"},
    {0x1F85, u"\u1F05\u03B9"},
    {0x1F86, u"\u1F06\u03B9"},
    {0x1F87, u"\u1F07\u03B9"},
    {0x1F88, u"\u1F00\u03B9"},
    {0x1F89, u"\u1F01\u03B9"},
    {0x1F8A, u"\u1F02\u03B9"},
    {0x1F8B, u"\u1F03\u03B9"},
    {0x1F8C, u"\u1F04\u03B9"},
    {0x1F8D, u"\u1F05\u03B9"},
    {0x1F8E, u"\u1F06\u03B9"},
    {0x1F8F, u"\u1F07\u03B9"},
    {0x1F90, u"\u1F20\u03B9"},
    {0x1F91, u"\u1F21\u03B9"},
    {0x1F92, u"\u1F22\u03B9"},
    {0x1F93, u"\u1F23\u03B9"},
    {0x1F94, u"\u1F24\u03B9"},
    {0x1F95, u"\u1F25\u03B9"},
    {0x1F96, u"\u1F26\u03B9"},
    {0x1F97, u"\u1F27\u03B9"},
    {0x1F98, u"\u1F20\u03B9"},
    {0x1F99, u"\u1F21\u03B9"},
    {0x1F9A, u"\u1F22\u03B9"},
    {0x1F9B, u"\u1F23\u03B9"},
    {0x1F9C, u"\u1F24\u03B9"},
    {0x1F9D, u"\u1F25\u03B9"},
    {0x1F9E, u"\u1F26\u03B9"},
    {0x1F9F, u"\u1F27\u03B9"},
    {0x1FA0, u"\u1F60\u03B9"},
    {0x1FA1, u"\u1F61\u03B9"},
    {0x1FA2, u"\u1F62\u03B9"},
    {0x1FA3, u"\u1F63\u03B9"},
    {0x1FA4, u"\u1F64\u03B9"},
    {0x1FA5, u"\u1F65\u03B9"},
    {0x1FA6, u"\u1F66\u03B9"},
    {0x1FA7, u"\u1F67\u03B9"},
    {0x1FA8, u"\u1F60\u03B9"},
    {0x1FA9, u"\u1F61\u03B9"},
    {0x1FAA, u"\u1F62\u03B9"},
    {0x1FAB, u"\u1F63\u03B9"},
    {0x1FAC, u"\u1F64\u03B9"},
    {0x1FAD, u"\u1F65\u03B9"},
    {0x1FAE, u"\u1F66\u03B9"},
    {0x1FAF, u"\u1F67\u03B9"},
    {0x1FB2, u"\u1F70\u03B9"},
    {0x1FB3, u"\u03B1\u03B9"},
    {0x1FB4, u"\u03AC\u03B9"},
    {0x1FB6, u"\u03B1\u0342"},
    {0x1FB7, u"\u03B1\u0342\u03B9"},
    {0x1FBC, u"\u03B1\u03B9"},
    {0x1FC2, u"\u1F74\u03B9"},
    {0x1FC3, u"\u03B7\u03B9"},
    {0x1FC4, u"\u03AE\u03B9"},
    {0x1FC6, u"\u03B7\u0342"},
    {0x1FC7, u"\u03B7\u0342\u03B9"},
    {0x1FCC, u"\u03B7\u03B9"},
    {0x1FD2, u"\u03B9\u0308\u0300"},
    {0x1FD3, u"\u03B9\u0308\u0301"},
    {0x1FD6, u"\u03B9\u0342"},
    {0x1FD7, u"\u03B9\u0308\u0342"},
    {0x1FE2, u"\u03C5\u0308\u0300"},
    {0x1FE3, u"\u03C5\u0308\u0301"},
    {0x1FE4, u"\u03C1\u0313"},
    {0x1FE6, u"\u03C5\u0342"},
    {0x1FE7, u"\u03C5\u0308\u0342"},
    {0x1FF2, u"\u1F7C\u03B9"},
    {0x1FF3, u"\u03C9\u03B9"},
    {0x1FF4, u"\u03CE\u03B9"},
    {0x1FF6, u"\u03C9\u0342"},
    {0x1FF7, u"\u03C9\u0342\u03B9"},
    {0x1FFC, u"\u03C9\u03B9"},
    {0xFB00, u"\u0066\u0066"},
    {0xFB01, u"\u0066\u0069"},
    {0xFB02, u"\u0066\u006C"},
    {0xFB03, u"\u0066\u0066\u0069"},
    {0xFB04, u"\u0066\u0066\u006C"},
    {0xFB05, u"\u0073\u0074"},
    {0xFB06, u"\u0073\u0074"},
    {0xFB13, u"\u0574\u0576"},
    {0xFB14, u"\u0574\u0565"},
    {0xFB15, u"\u0574\u056B"},
    {0xFB16, u"\u057E\u0576"},
    {0xFB17, u"\u0574\u056D"},
};
// clang-format on

const char16_t* full_folding(char16_t code)
{
    // The binary search relies on the table's order; an entry added out of place could make others
    // unfindable. It yields the first entry not below `code`, which need not be a match: 0x00E0
    // lands on 0x0130, and the comparison that follows turns that into nullptr.
    const auto found = std::lower_bound(std::begin(FULL_FOLDINGS), std::end(FULL_FOLDINGS), code,
        [](const FullFolding& entry, char16_t wanted) { return entry.code < wanted; });
    return found != std::end(FULL_FOLDINGS) && found->code == code ? found->folded : nullptr;
}

// Only the ASCII blanks count, whatever the locale; a no-break space in UTF-8 is not trimmed.
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the caller's text, so it must not outlive that text. Text of nothing
// but blanks becomes empty.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Writes one to four bytes depending on the size of the code: 0xFC becomes C3 BC. Surrogate codes
// are not rejected but take the three-byte branch, which utf8_from_native relies on. The attribute
// is there because that template, the only caller, drops the call where paths are not made of
// wchar_t.
[[maybe_unused]] void append_utf8(std::string& text, std::uint32_t code)
{
    if (code < 0x80) {
        text += static_cast<char>(code);
    } else if (code < 0x800) {
        text += static_cast<char>(0xC0 | (code >> 6));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        text += static_cast<char>(0xE0 | (code >> 12));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (code >> 18));
        text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// A path's native text as UTF-8. A template, so the branch of the other platform's character
// type is discarded instead of compiled: UTF-16 (Windows) may hold unpaired surrogates, which are
// written in their three-byte form instead of being rejected; elsewhere a path is already bytes.
template <typename Native> std::string utf8_from_native(const Native& native)
{
    if constexpr (std::is_same_v<typename Native::value_type, wchar_t>) {
        std::string text;
        for (std::size_t index = 0; index < native.size(); ++index) {
            std::uint32_t code = static_cast<std::uint16_t>(native[index]);
            // A high surrogate is joined only with a low one directly after it; the size check
            // keeps the look-ahead inside the text. Otherwise the unit goes out alone and the next
            // one is examined afresh.
            if (code >= 0xD800 && code < 0xDC00 && index + 1 < native.size()) {
                const std::uint32_t low = static_cast<std::uint16_t>(native[index + 1]);
                if (low >= 0xDC00 && low < 0xE000) {
                    // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                    // 0x1F600. The extra step of `index` keeps the low half from being written a
                    // second time.
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    ++index;
                }
            }
            append_utf8(text, code);
        }
        return text;
    } else {
        return native;
    }
}

} // namespace

std::string utf8_path_text(const std::filesystem::path& path)
{
    return utf8_from_native(path.native());
}

// Expects a single source bit; a combination of several has no label and gives an empty view, as
// does an unknown value.
std::string_view source_label(int bit)
{
    switch (bit) {
    case SOURCE_LIVE:
        return "Live";
    case SOURCE_SMARTPHONE:
        return "Smartphone";
    case SOURCE_EMAIL:
        return "E-Mail";
    default:
        return {};
    }
}

// Separators do not matter, as only hexadecimal digits are collected, in upper case:
// "aa-bb-cc-dd-ee-ff" becomes "AA:BB:CC:DD:EE:FF". Fewer than twelve digits give an empty string,
// which _device_key takes as "no address".
std::string normalize_address(std::string_view value)
{
    std::string digits;
    for (const char c : value) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
            digits += c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c;
        }
    }
    if (digits.size() < 12) {
        return {};
    }
    // Of more than twelve digits the last twelve count, so letters from a to f picked up from a
    // word in front of the address fall away.
    const std::string_view last = std::string_view(digits).substr(digits.size() - 12);
    std::string address;
    for (std::size_t pair = 0; pair < 6; ++pair) {
        if (pair > 0) {
            address += ':';
        }
        address += last.substr(pair * 2, 2);
    }
    return address;
}

// Makes names comparable regardless of case and spacing: " Große  Küche" becomes "grosse küche".
// The table replaces "ß" first, then the remaining letters are folded, and simplified() trims the
// ends and reduces inner runs of whitespace to one space.
std::string normalize_name(std::string_view value)
{
    const QString text = QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
    QString expanded;
    expanded.reserve(text.size());
    for (const QChar c : text) {
        // Surrogates never appear in the table, so pairs pass through whole.
        if (const char16_t* folded = full_folding(c.unicode())) {
            expanded += QString::fromUtf16(folded);
        } else {
            expanded += c;
        }
    }
    // The expansions are already folded; the rest takes the one-to-one folding.
    return expanded.toCaseFolded().simplified().toStdString();
}

// A usable address decides alone and the name is then ignored. The prefix keeps the two kinds of
// key apart, since an address key has its first colon after two digits.
std::string _device_key(std::string_view address, std::string_view name)
{
    std::string key = normalize_address(address);
    if (!key.empty()) {
        return key;
    }
    return "NAME:" + normalize_name(name);
}

// Identifies a file by its resolved path, size and modification time plus the caller's suffix, so
// the key changes when the file is moved or rewritten, even if its content stays the same. The
// content itself is not read.
std::string _source_key(const std::filesystem::path& path, std::string_view suffix)
{
    std::error_code error;
    // canonical() resolves links and dot segments, so several spellings of one path share a key;
    // it fails when the file does not exist.
    const std::filesystem::path resolved = std::filesystem::canonical(std::filesystem::absolute(path, error), error);
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified;
    // Each call resets `error` when it succeeds, so the next one may run only after a success;
    // otherwise an earlier failure would be wiped out before the common check below.
    if (!error) {
        size = std::filesystem::file_size(resolved, error);
    }
    if (!error) {
        modified = std::filesystem::last_write_time(resolved, error);
    }
    if (error) {
        throw DatabaseError("Die Datei „" + utf8_path_text(path) + "“ kann nicht gelesen werden.");
    }
    // The file clock's epoch depends on the platform; to_sys converts to the system clock, which
    // counts from 1970.
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::file_clock::to_sys(modified).time_since_epoch())
                                 .count();
    // The order of the fields, the separators and the unit of time are all part of the digest.
    const std::string text = utf8_path_text(resolved) + "|" + std::to_string(size) + "|" + std::to_string(nanoseconds)
        + "|" + std::string(suffix);
    return hex_text(sha256(text));
}

// Lists, in ascending order, the masks of three source bits that contain `bit`; for a bit of value
// 2 these are 2, 3, 6 and 7.
std::array<int, 4> _source_mask_values(int bit)
{
    // The check also protects the array: a single bit occurs in exactly four of the masks 1 to 7,
    // but a value such as 3 would match six and write past the end.
    if (bit != SOURCE_LIVE && bit != SOURCE_SMARTPHONE && bit != SOURCE_EMAIL) {
        throw DatabaseError("Unbekannte Datenquelle: " + std::to_string(bit));
    }
    std::array<int, 4> values {};
    std::size_t count = 0;
    for (int mask = 1; mask <= 7; ++mask) {
        if ((mask & bit) != 0) {
            values[count++] = mask;
        }
    }
    return values;
}

// Accepts a decimal comma as well as a point: " 21,5 " gives 21.5. Thousands separators are
// refused, because "1.234,5" turns into "1.234.5" and reading stops at the second point.
std::optional<double> _safe_float(std::string_view value)
{
    std::string text(trimmed(value));
    std::replace(text.begin(), text.end(), ',', '.');
    std::string_view number = text;
    bool negative = false;
    // The sign is taken off by hand because from_chars does not accept a leading plus.
    if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
        negative = number.front() == '-';
        number.remove_prefix(1);
    }
    // from_chars also reads "inf" and "nan", which are refused below, and never a second sign.
    if (number.empty() || number.front() == '+' || number.front() == '-') {
        return std::nullopt;
    }
    double result = 0.0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), result);
    // The whole text must be used up, so "21.5 C" is refused instead of being read as 21.5; a
    // value too large for a double is reported through `error`.
    if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(result)) {
        return std::nullopt;
    }
    return negative ? -result : result;
}

std::optional<std::int64_t> _local_naive_to_epoch_minute(std::string_view value)
{
    const auto parsed = parse_timestamp(trimmed(value));
    if (!parsed) {
        return std::nullopt;
    }
    return minute_epoch_of(parsed->instant);
}

std::int64_t minute_epoch_of(Timestamp instant)
{
    const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(instant.time_since_epoch()).count();
    // Integer division cuts towards zero, so negative seconds are rounded away from it to land on
    // the minute's start: -1 and -60 both give -1, -61 gives -2.
    return seconds >= 0 ? seconds / 60 : -((-seconds + 59) / 60);
}

std::optional<std::int64_t> scaled_integer(double value, double factor)
{
    // Far beyond any measurement, and within the doubles that hold every integer exactly.
    constexpr double LIMIT = 9.0e15;
    const double scaled = value * factor;
    // Must come before the cast, since converting a double outside the integer's range is
    // undefined. NaN needs the isfinite test, as its comparison with the limit is false.
    if (!std::isfinite(scaled) || std::fabs(scaled) > LIMIT) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(std::nearbyint(scaled)); // rounding mode: to nearest, ties to even
}

} // namespace hygrowart
