#include "platform/local_time.h"

#include <ctime>

namespace hygrowart {

LocalTimeFields local_time_fields(std::int64_t seconds_since_epoch)
{
    const auto moment = static_cast<std::time_t>(seconds_since_epoch);
    std::tm local {};
    if (localtime_r(&moment, &local) == nullptr) {
        // Only for moments beyond any calendar the C library can hold.
        gmtime_r(&moment, &local);
        local.tm_gmtoff = 0;
    }
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
        static_cast<int>(local.tm_gmtoff)};
}

} // namespace hygrowart

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

namespace hygrowart {

namespace {

// The C library's answer: mktime, summer time tried first.
std::int64_t moment_of_local(const LocalTimeFields& fields)
{
    std::tm local {};
    local.tm_year = fields.year - 1900;
    local.tm_mon = fields.month - 1;
    local.tm_mday = fields.day;
    local.tm_hour = fields.hour;
    local.tm_min = fields.minute;
    local.tm_sec = fields.second;
    local.tm_isdst = 1; // try summer time first: the earlier of two equal clock readings
    std::tm probe = local;
    const std::time_t summer = std::mktime(&probe);
    if (summer != -1 && probe.tm_isdst > 0 && probe.tm_hour == fields.hour && probe.tm_min == fields.minute) {
        return summer;
    }
    local.tm_isdst = 0;
    return std::mktime(&local);
}

// The clock reading as if it were UTC: seconds since 1970 of the proleptic Gregorian calendar.
std::int64_t clock_seconds(const LocalTimeFields& fields)
{
    const std::int64_t year = fields.year - (fields.month <= 2 ? 1 : 0);
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    const std::int64_t day_of_year = (153 * (fields.month + (fields.month > 2 ? -3 : 9)) + 2) / 5 + fields.day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    const std::int64_t days = era * 146097 + day_of_era - 719468;
    return days * 86400 + std::int64_t {fields.hour} * 3600 + std::int64_t {fields.minute} * 60 + fields.second;
}

// One hour of the local clock and how far its readings lie from the moments they name. The
// rows of a CSV export or a journal come minute after minute, so nearly every conversion falls
// into the hour before; mktime costs about as much as reading the whole row. An hour is only
// remembered when its first and its last second lie the same distance away, so an hour in which
// the clock changes is always converted second by second. The zone setting is part of the key:
// a process that changes TZ gets answers of the new zone. Kept trivially destructible, as every
// thread_local of the program (MinGW's emulated TLS frees the storage before destructors run); a
// zone setting longer than the key holds is never remembered.
struct RememberedHour {
    bool valid = false;
    std::array<char, 128> zone {};
    bool zone_set = false;
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    std::int64_t offset = 0; // clock reading minus moment
};

thread_local RememberedHour remembered;

bool same_zone(const RememberedHour& hour, const char* zone)
{
    return hour.zone_set == (zone != nullptr) && (zone == nullptr || std::strcmp(hour.zone.data(), zone) == 0);
}

} // namespace

std::int64_t seconds_since_epoch_from_local(const LocalTimeFields& fields)
{
    // Fields that mktime would first normalise are passed to it as they are.
    if (fields.month < 1 || fields.month > 12 || fields.day < 1 || fields.day > 31 || fields.hour < 0
        || fields.hour > 23 || fields.minute < 0 || fields.minute > 59 || fields.second < 0 || fields.second > 59) {
        return moment_of_local(fields);
    }
    const char* zone = std::getenv("TZ");
    if (remembered.valid && remembered.year == fields.year && remembered.month == fields.month
        && remembered.day == fields.day && remembered.hour == fields.hour && same_zone(remembered, zone)) {
        return clock_seconds(fields) - remembered.offset;
    }
    LocalTimeFields first = fields;
    first.minute = 0;
    first.second = 0;
    LocalTimeFields last = fields;
    last.minute = 59;
    last.second = 59;
    const std::int64_t first_moment = moment_of_local(first);
    const std::int64_t last_moment = moment_of_local(last);
    const std::int64_t offset = clock_seconds(first) - first_moment;
    const std::size_t zone_length = zone != nullptr ? std::strlen(zone) : 0;
    remembered.valid = first_moment != -1 && last_moment != -1 && clock_seconds(last) - last_moment == offset
        && zone_length < remembered.zone.size();
    if (!remembered.valid) {
        return moment_of_local(fields);
    }
    remembered.zone_set = zone != nullptr;
    std::memcpy(remembered.zone.data(), zone != nullptr ? zone : "", zone_length + 1);
    remembered.year = fields.year;
    remembered.month = fields.month;
    remembered.day = fields.day;
    remembered.hour = fields.hour;
    remembered.offset = offset;
    return clock_seconds(fields) - offset;
}

} // namespace hygrowart

namespace hygrowart {

std::string local_zone_name(std::int64_t seconds_since_epoch)
{
    const auto moment = static_cast<std::time_t>(seconds_since_epoch);
    std::tm local {};
    if (localtime_r(&moment, &local) == nullptr || local.tm_zone == nullptr) {
        return {};
    }
    return local.tm_zone;
}

} // namespace hygrowart
