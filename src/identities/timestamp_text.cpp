/*
 * Converts between ISO 8601 text and moments on the program's clock. The tolerant parser walks one
 * position through the text with small readers that report failure by returning false, and the
 * first failure rejects the whole text. A text with its own offset is computed directly as UTC;
 * one without goes through the platform's local time rules. A second, strict parser takes only the
 * fixed 25-character form and yields plain numbers, while the writer shifts a moment by an offset
 * and fills in that same form.
 */
#include "identities/timestamp_text.h"

#include "platform/local_time.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace hygrowart {

namespace {

// Nine billion seconds are about 285 years either side of 1970. As nanoseconds that is 9.0e18,
// under the 64-bit limit of about 9.22e18, which leaves room for the fraction added afterwards.
constexpr std::int64_t MAXIMUM_SECONDS = 9'000'000'000;

// Reads exactly `count` digits at `position`.
bool read_digits(std::string_view text, std::size_t& position, int count, int& value)
{
    // The length is tested once for all digits, so the loop needs no bounds check. A non-digit
    // still moves the position, so after false the position is no longer usable and callers give
    // up on the text.
    if (position + static_cast<std::size_t>(count) > text.size()) {
        return false;
    }
    value = 0;
    for (int index = 0; index < count; ++index) {
        const char c = text[position++];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return true;
}

// Moves the position only on a match, which lets callers try alternatives one after another at the
// same place.
bool expect(std::string_view text, std::size_t& position, char wanted)
{
    if (position < text.size() && text[position] == wanted) {
        ++position;
        return true;
    }
    return false;
}

bool is_leap_year(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must already lie in 1 to 12, since it indexes the table; both callers test that
// earlier in the same condition.
int days_in_month(int year, int month)
{
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : DAYS[month - 1];
}

// Reads "Z", "+HH:MM", "+HHMM", "+HH" or "+HH:MM:SS" into seconds east of UTC.
bool read_offset(std::string_view text, std::size_t& position, int& offset_seconds)
{
    if (expect(text, position, 'Z') || expect(text, position, 'z')) {
        offset_seconds = 0;
        return true;
    }
    int sign = 0;
    if (expect(text, position, '+')) {
        sign = 1;
    } else if (expect(text, position, '-')) {
        sign = -1;
    } else {
        return false;
    }
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    if (!read_digits(text, position, 2, hours)) {
        return false;
    }
    // With "+02" the text ends here and the minutes stay 0; anything after the hours must begin
    // with two minute digits, after an optional colon.
    if (position < text.size()) {
        const bool colon = expect(text, position, ':');
        if (!read_digits(text, position, 2, minutes)) {
            return false;
        }
        // Seconds are read only in the colon form. In "+023015" the last "15" stays unread, and
        // parse_timestamp then rejects the text for its remainder.
        if (colon && expect(text, position, ':') && !read_digits(text, position, 2, seconds)) {
            return false;
        }
    }
    if (hours > 23 || minutes > 59 || seconds > 59) {
        return false;
    }
    // The sign covers the whole sum: "-03:30" gives -(10800 + 1800) = -12600.
    offset_seconds = sign * (hours * 3600 + minutes * 60 + seconds);
    return true;
}

} // namespace

std::optional<ParsedTimestamp> parse_timestamp(std::string_view text)
{
    std::size_t position = 0;
    LocalTimeFields fields;
    if (!read_digits(text, position, 4, fields.year) || !expect(text, position, '-')
        || !read_digits(text, position, 2, fields.month) || !expect(text, position, '-')
        || !read_digits(text, position, 2, fields.day)) {
        return std::nullopt;
    }
    if (fields.year < 1 || fields.month < 1 || fields.month > 12 || fields.day < 1
        || fields.day > days_in_month(fields.year, fields.month)) {
        return std::nullopt;
    }
    long long microseconds = 0;
    std::optional<int> offset;
    if (position < text.size()) {
        if (text[position] != 'T' && text[position] != 't' && text[position] != ' ') {
            return std::nullopt;
        }
        ++position;
        if (!read_digits(text, position, 2, fields.hour) || !expect(text, position, ':')
            || !read_digits(text, position, 2, fields.minute)) {
            return std::nullopt;
        }
        if (expect(text, position, ':')) {
            if (!read_digits(text, position, 2, fields.second)) {
                return std::nullopt;
            }
            if (expect(text, position, '.') || expect(text, position, ',')) {
                int digits = 0;
                while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
                    // Digits past the sixth are consumed but dropped, so ".1234567" gives 123456
                    // microseconds, cut and not rounded.
                    if (digits < 6) {
                        microseconds = microseconds * 10 + (text[position] - '0');
                    }
                    ++digits;
                    ++position;
                }
                if (digits == 0) {
                    return std::nullopt;
                }
                // Short fractions are scaled up to microseconds: ".5" reads as 5 with one digit,
                // and five more steps make it 500000.
                for (; digits < 6; ++digits) {
                    microseconds *= 10;
                }
            }
        }
        // A leap second written as 60 and the hour 24 are both refused.
        if (fields.hour > 23 || fields.minute > 59 || fields.second > 59) {
            return std::nullopt;
        }
        if (position < text.size()) {
            int offset_seconds = 0;
            // The offset must use up the rest of the text; a single trailing character makes it
            // invalid.
            if (!read_offset(text, position, offset_seconds) || position != text.size()) {
                return std::nullopt;
            }
            offset = offset_seconds;
        }
    }

    std::int64_t seconds = 0;
    if (offset) {
        using namespace std::chrono;
        const sys_days day = year_month_day {year {fields.year}, month {static_cast<unsigned>(fields.month)},
            std::chrono::day {static_cast<unsigned>(fields.day)}};
        // Subtracting the offset turns the clock reading into UTC: 14:03:12+02:00 becomes
        // 12:03:12.
        seconds = day.time_since_epoch().count() * 86400LL + fields.hour * 3600LL + fields.minute * 60LL + fields.second
            - *offset;
    } else {
        seconds = seconds_since_epoch_from_local(fields);
    }
    // The clock counts nanoseconds: moments beyond about 1678 … 2262 cannot be held.
    if (seconds < -MAXIMUM_SECONDS || seconds > MAXIMUM_SECONDS) {
        return std::nullopt;
    }
    const Timestamp instant = Timestamp {std::chrono::seconds(seconds)} + std::chrono::microseconds(microseconds);
    return ParsedTimestamp {instant, offset};
}

bool parse_own_timestamp(std::string_view text, std::int64_t& epoch_seconds, int& utc_offset_minutes)
{
    // Here 'd' stands for a digit and '+' for either sign; every other character must match
    // itself.
    static constexpr std::string_view PATTERN = "dddd-dd-ddTdd:dd:dd+dd:dd";
    if (text.size() != PATTERN.size()) {
        return false;
    }
    for (std::size_t index = 0; index < PATTERN.size(); ++index) {
        const char c = text[index];
        const bool ok = PATTERN[index] == 'd' ? (c >= '0' && c <= '9')
            : PATTERN[index] == '+'           ? (c == '+' || c == '-')
                                              : c == PATTERN[index];
        if (!ok) {
            return false;
        }
    }
    // Needs no checks of its own, because the pattern loop has already proved that these places
    // hold digits.
    const auto number = [&text](std::size_t position, std::size_t width) {
        int value = 0;
        for (std::size_t index = position; index < position + width; ++index) {
            value = value * 10 + (text[index] - '0');
        }
        return value;
    };
    const int year = number(0, 4);
    const int month = number(5, 2);
    const int day = number(8, 2);
    const int hour = number(11, 2);
    const int minute = number(14, 2);
    const int second = number(17, 2);
    const int offset_hours = number(20, 2);
    const int offset_rest = number(23, 2);
    const bool negative = text[19] == '-';
    // Only years the clock can hold take the compact road.
    if (year < 1700 || year > 2200 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)
        || hour > 23 || minute > 59 || second > 59 || offset_hours > 23 || offset_rest > 59
        || (negative && offset_hours == 0 && offset_rest == 0)) {
        // "-00:00" ends here too: the writer gives an offset of 0 a plus sign, so that text could
        // not be reproduced.
        return false;
    }
    // The results are assigned only after all checks, so a false return leaves the caller's
    // variables untouched. "-03:30" gives -210.
    utc_offset_minutes = (negative ? -1 : 1) * (offset_hours * 60 + offset_rest);
    using namespace std::chrono;
    const sys_days date = year_month_day {std::chrono::year {year}, std::chrono::month {static_cast<unsigned>(month)},
        std::chrono::day {static_cast<unsigned>(day)}};
    epoch_seconds = date.time_since_epoch().count() * 86400LL + hour * 3600LL + minute * 60LL + second
        - utc_offset_minutes * 60LL;
    return true;
}

int effective_offset_seconds(const ParsedTimestamp& timestamp)
{
    if (timestamp.utc_offset_seconds) {
        return *timestamp.utc_offset_seconds;
    }
    // Rounds towards the earlier second, also before 1970, where half a second before the epoch
    // becomes -1 and not 0.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(timestamp.instant).time_since_epoch().count();
    return local_time_fields(seconds).utc_offset_seconds;
}

std::string timestamp_text_with_offset(Timestamp instant, int utc_offset_seconds)
{
    using namespace std::chrono;
    // Adding the offset first makes the UTC calendar split below yield the local date and time.
    // Flooring to days keeps the time of day non-negative for moments before 1970.
    const auto shifted = floor<seconds>(instant) + seconds(utc_offset_seconds);
    const auto day = floor<days>(shifted);
    const year_month_day date {day};
    const hh_mm_ss time {shifted - day};
    const int offset_minutes = std::abs(utc_offset_seconds) / 60;
    // Written by hand: this runs for every row the program writes or identifies.
    std::string text = "0000-00-00T00:00:00+00:00";
    // Fills digits from right to left over the template's zeros, leaving the separators alone; 7
    // in width 2 becomes "07".
    const auto put = [&text](std::size_t position, int value, int width) {
        for (int digit = width - 1; digit >= 0; --digit) {
            text[position + static_cast<std::size_t>(digit)] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
    };
    put(0, static_cast<int>(date.year()), 4);
    put(5, static_cast<int>(static_cast<unsigned>(date.month())), 2);
    put(8, static_cast<int>(static_cast<unsigned>(date.day())), 2);
    put(11, static_cast<int>(time.hours().count()), 2);
    put(14, static_cast<int>(time.minutes().count()), 2);
    put(17, static_cast<int>(time.seconds().count()), 2);
    // The sign is taken from the original offset because the minutes were computed from its
    // absolute value: -12600 gives 210 minutes and "-03:30".
    text[19] = utc_offset_seconds < 0 ? '-' : '+';
    put(20, offset_minutes / 60, 2);
    put(23, offset_minutes % 60, 2);
    return text;
}

} // namespace hygrowart
