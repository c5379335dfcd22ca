#include "identities/timestamp_text.h"

#include "platform/local_time.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace hygrowart {

namespace {

// Reads exactly `count` digits at `position`.
bool read_digits(std::string_view text, std::size_t& position, int count, int& value)
{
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
    if (position < text.size()) {
        const bool colon = expect(text, position, ':');
        if (!read_digits(text, position, 2, minutes)) {
            return false;
        }
        if (colon && expect(text, position, ':') && !read_digits(text, position, 2, seconds)) {
            return false;
        }
    }
    if (hours > 23 || minutes > 59 || seconds > 59) {
        return false;
    }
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
                    if (digits < 6) {
                        microseconds = microseconds * 10 + (text[position] - '0');
                    }
                    ++digits;
                    ++position;
                }
                if (digits == 0) {
                    return std::nullopt;
                }
                for (; digits < 6; ++digits) {
                    microseconds *= 10;
                }
            }
        }
        if (fields.hour > 23 || fields.minute > 59 || fields.second > 59) {
            return std::nullopt;
        }
        if (position < text.size()) {
            int offset_seconds = 0;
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
        seconds = day.time_since_epoch().count() * 86400LL + fields.hour * 3600LL + fields.minute * 60LL + fields.second
            - *offset;
    } else {
        seconds = seconds_since_epoch_from_local(fields);
    }
    const Timestamp instant = Timestamp {std::chrono::seconds(seconds)} + std::chrono::microseconds(microseconds);
    return ParsedTimestamp {instant, offset};
}

int effective_offset_seconds(const ParsedTimestamp& timestamp)
{
    if (timestamp.utc_offset_seconds) {
        return *timestamp.utc_offset_seconds;
    }
    const auto seconds = std::chrono::floor<std::chrono::seconds>(timestamp.instant).time_since_epoch().count();
    return local_time_fields(seconds).utc_offset_seconds;
}

std::string timestamp_text_with_offset(Timestamp instant, int utc_offset_seconds)
{
    using namespace std::chrono;
    const auto shifted = floor<seconds>(instant) + seconds(utc_offset_seconds);
    const auto day = floor<days>(shifted);
    const year_month_day date {day};
    const hh_mm_ss time {shifted - day};
    const int offset_minutes = std::abs(utc_offset_seconds) / 60;
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d%c%02d:%02d", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
        static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
        utc_offset_seconds < 0 ? '-' : '+', offset_minutes / 60, offset_minutes % 60);
    return text;
}

} // namespace hygrowart
