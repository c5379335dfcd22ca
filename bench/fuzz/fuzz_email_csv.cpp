// Any bytes as a CSV export from the vendor's e-mails, through the reader the e-mail import uses:
// the delimiter is the one the first line asks for, records keep their shape and stay bounded,
// and every accepted record has a finite temperature and humidity in range, read as the field's
// text says (decimal point or comma), and a minute within the offsets of a real zone from its
// local time. The first byte chooses whether the rest is the whole file or is spliced into the
// value fields or the time of a valid export.

#include "database/email_csv.h"

#include "fuzz_checks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>

namespace {

using namespace hygrowart;
using fuzz::require;

const fuzz::Splice SPLICES[] = {
    {"", ""},
    {"Timestamp for sample frequency every 1 min min,Temperature_Celsius,Relative_Humidity\n", ""},
    {"Zeit;Temperatur;Luftfeuchte\r\n2024-03-31 02:30:00;", ";55,2\r\n2024-03-31 03:01:00;21,5;55,3\r\n"},
    {"\xEF\xBB\xBFTimestamp,Temperature_Celsius,Relative_Humidity\n2024-10-27 02:30:00,21.5,", "\n"},
    {"Timestamp,Temperature_Celsius,Relative_Humidity\n", ",21.5,55.2\n2024-08-14 12:31:00,\"21.5\",\"55.2\"\n"},
};

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Minutes of the years 1 to 9999, a day either side for the zone.
constexpr std::int64_t EARLIEST_MINUTE = -62'135'596'800 / 60 - 1440;
constexpr std::int64_t LATEST_MINUTE = 253'402'300'799 / 60 + 1440;

// The delimiter the first line asks for: ";" when it holds more semicolons than commas.
char expected_delimiter(std::string_view text)
{
    if (text.starts_with(BYTE_ORDER_MARK)) {
        text.remove_prefix(BYTE_ORDER_MARK.size());
    }
    const std::string_view first_line = text.substr(0, text.find_first_of("\r\n"));
    const auto semicolons = std::count(first_line.begin(), first_line.end(), ';');
    const auto commas = std::count(first_line.begin(), first_line.end(), ',');
    return semicolons > commas ? ';' : ',';
}

std::string_view trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// An accepted value in thousandths is the field's number, with a decimal comma read as a point.
void check_value(const std::string& field, std::int64_t milli, std::int64_t lowest, std::int64_t highest)
{
    require(milli >= lowest && milli <= highest, "an accepted value lies in its range");
    std::string text(trimmed(field));
    std::replace(text.begin(), text.end(), ',', '.');
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    require(!text.empty() && end == text.c_str() + text.size() && std::isfinite(value),
        "an accepted value is a number text");
    require(std::fabs(value * 1000.0 - static_cast<double>(milli)) <= 0.5 + 1e-9 * std::fabs(value * 1000.0),
        "an accepted value is the field's number in thousandths");
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day)
{
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// For a plain "YYYY-MM-DD HH:MM:SS" time (blank or "T"), the minute lies within the offsets a zone
// can have from the written wall-clock time.
void check_minute(const std::string& field, std::int64_t minute)
{
    require(minute >= EARLIEST_MINUTE && minute <= LATEST_MINUTE, "an accepted minute lies in the years 1 to 9999");
    const std::string_view text = trimmed(field);
    if (text.size() != 19) {
        return;
    }
    std::array<int, 6> parts {};
    const std::array<std::size_t, 6> at {0, 5, 8, 11, 14, 17};
    const std::array<std::size_t, 6> width {4, 2, 2, 2, 2, 2};
    for (std::size_t index = 0; index < parts.size(); ++index) {
        for (std::size_t digit = 0; digit < width[index]; ++digit) {
            const char c = text[at[index] + digit];
            if (c < '0' || c > '9') {
                return;
            }
            parts[index] = parts[index] * 10 + (c - '0');
        }
    }
    if (text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T') || text[13] != ':'
        || text[16] != ':') {
        return;
    }
    const std::int64_t wall
        = days_from_civil(parts[0], static_cast<unsigned>(parts[1]), static_cast<unsigned>(parts[2])) * 86400
        + parts[3] * 3600 + parts[4] * 60 + parts[5];
    const std::int64_t offset = wall - minute * 60;
    require(offset >= -14 * 3600 && offset <= 14 * 3600 + 59, "an accepted minute is the wall-clock time in a zone");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The zone whose summer-time rule the vendor's files follow.
    setenv("TZ", "Europe/Berlin", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::string content = fuzz::spliced(data, size, SPLICES);

    std::istringstream input(content);
    CsvRecordReader reader(input, 3);
    require(reader.delimiter() == expected_delimiter(content), "the delimiter the first line asks for");
    const auto line_breaks
        = std::count_if(content.begin(), content.end(), [](char c) { return c == '\n' || c == '\r'; });
    CsvRecord record;
    std::int64_t records = 0;
    while (reader.next(record)) {
        ++records;
        require(records <= line_breaks + 1, "at most one record per line break and one after the last");
        require(
            record.fields.size() == std::min<std::size_t>(record.field_count, 3), "the first three fields are kept");
        for (const std::string& field : record.fields) {
            require(field.size() <= CsvRecordReader::MAX_FIELD_BYTES, "a kept field stays bounded");
        }
        if (const std::optional<EmailMeasurement> measurement = email_measurement(record)) {
            require(record.field_count >= 3 && !record.truncated, "only whole records of three fields are taken");
            check_value(record.fields[1], measurement->temperature_milli, -60'000, 100'000);
            check_value(record.fields[2], measurement->humidity_milli, 0, 100'000);
            check_minute(record.fields[0], measurement->minute_epoch);
        }
    }
    return 0;
}
